"""The type stub stubs/qorvel.pyi against the module: the same names, and for
every function, method and constructor the parameter names and defaults of
its text signature; every annotation resolves; and the stub is the one
stubs/make_stub.py writes from the current glue."""
import ast
import importlib.util
import inspect
import pathlib
import shutil
import subprocess
import typing

import pytest

import qorvel

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "stubs" / "qorvel.pyi"
TREE = ast.parse(STUB.read_text())
TOP = {node.name: node for node in TREE.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def stub_params(fn):
    """[(name, default)] of a stub def, without self; defaults as values
    (Ellipsis for `...`), inspect's empty marker when there is none."""
    args = fn.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), fn.name
    names = [a.arg for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(names) - len(args.defaults)) + \
               [ast.literal_eval(d) for d in args.defaults]
    pairs = list(zip(names, defaults))
    return pairs[1:] if pairs and pairs[0][0] == "self" else pairs


def text_params(obj):
    return [(p.name, p.default) for p in inspect.signature(obj).parameters.values()
            if p.name not in ("self", "$self")]


def same_params(stub, runtime):
    """Names equal, and defaults equal in value and type (1 is not 1.0)."""
    return [n for n, _ in stub] == [n for n, _ in runtime] and all(
        a is b or (type(a) is type(b) and a == b) for (_, a), (_, b) in zip(stub, runtime))


def test_names_equal_all():
    assert list(TOP) == list(qorvel.__all__)
    listed = next(node for node in TREE.body if isinstance(node, ast.Assign)
                  and node.targets[0].id == "__all__")
    assert ast.literal_eval(listed.value) == list(qorvel.__all__)


@pytest.mark.parametrize("name", [n for n in qorvel.__all__ if not isinstance(getattr(qorvel, n), type)])
def test_function_parameters(name):
    node = TOP[name]
    assert isinstance(node, ast.FunctionDef)
    assert same_params(stub_params(node), text_params(getattr(qorvel, name))), name


@pytest.mark.parametrize("name", [n for n in qorvel.__all__ if isinstance(getattr(qorvel, n), type)])
def test_class_members(name):
    cls, node = getattr(qorvel, name), TOP[name]
    assert isinstance(node, ast.ClassDef)
    members = {d.name: d for d in node.body if isinstance(d, ast.FunctionDef)}
    if cls.__text_signature__ is None:
        assert "__init__" not in members          # not creatable from Python
    else:
        assert same_params(stub_params(members.pop("__init__")), text_params(cls))
    runtime = {k: v for k, v in vars(cls).items() if not k.startswith("__")}
    assert set(members) == set(runtime)
    for member, obj in runtime.items():
        decorators = [d.id for d in members[member].decorator_list]
        if inspect.isdatadescriptor(obj):
            assert decorators == ["property"], member
            assert stub_params(members[member]) == []
        else:
            assert decorators == [], member
            assert same_params(stub_params(members[member]), text_params(obj)), member


def test_annotations_resolve():
    # Executed as a module with postponed annotations, then every annotation
    # evaluated: a misspelt name or an invalid subscript fails here.
    namespace = {"__name__": "qorvel_stub"}
    exec(compile(STUB.read_text(), str(STUB), "exec", flags=annotations_flag()), namespace)
    checked = 0
    for name in qorvel.__all__:
        obj = namespace[name]
        targets = [obj] if not isinstance(obj, type) else \
            [v.fget if isinstance(v, property) else v for k, v in vars(obj).items()
             if callable(v) or isinstance(v, property)]
        for fn in targets:
            hints = typing.get_type_hints(fn, globalns=namespace)
            assert "return" in hints, fn
            checked += 1
    assert checked > len(qorvel.__all__)


def annotations_flag():
    import __future__
    return __future__.annotations.compiler_flag


def test_stub_is_current():
    spec = importlib.util.spec_from_file_location("make_stub", ROOT / "stubs" / "make_stub.py")
    make_stub = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_stub)
    make_stub.SOURCE = make_stub.Source()
    assert make_stub.build(qorvel) == STUB.read_text(), \
        "stubs/qorvel.pyi differs from the glue: run stubs/make_stub.py"


def test_install_puts_the_stub_in_a_stub_only_package(tmp_path):
    """The build installs the module and qorvel-stubs/__init__.pyi (the stub,
    where type checkers look for a module's types), and nothing else: no
    marker at the root of site-packages, where it would mark nothing."""
    build = pathlib.Path(qorvel.__file__).resolve().parent
    if not (build / "cmake_install.cmake").exists() or shutil.which("cmake") is None:
        pytest.skip("the module was not loaded from a CMake build folder")
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path)], check=True, capture_output=True)
    files = sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*") if p.is_file())
    assert files == sorted([pathlib.Path(qorvel.__file__).name, "qorvel-stubs/__init__.pyi"])
    assert (tmp_path / "qorvel-stubs" / "__init__.pyi").read_text() == STUB.read_text()
