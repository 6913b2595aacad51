"""The reference in docs/ has an entry for every registered name and every
public class member, and its parameter tables match the text signatures."""
import inspect
import pathlib
import re

import pytest

import qorvel

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
HEADING = re.compile(r"^#{2,3} `([A-Za-z_][A-Za-z0-9_.]*)`\s*$")
PARAM_HEADER = re.compile(r"^\|\s*parameter\s*\|")
PARAM_ROW = re.compile(r"^\|\s*`([A-Za-z_][A-Za-z0-9_]*)`\s*\|")


def _entries():
    """{name: [parameter names of its table]} over every page."""
    entries = {}
    for page in sorted(DOCS.glob("[0-9][0-9]-*.md")):
        current = None
        in_params = False  # inside a table whose header starts "| parameter"
        for line in page.read_text(encoding="utf-8").splitlines():
            m = HEADING.match(line)
            if m:
                current = m.group(1)
                assert current not in entries, f"{page.name}: {current} documented twice"
                entries[current] = []
                in_params = False
                continue
            if not line.startswith("|"):
                in_params = False
                continue
            if PARAM_HEADER.match(line):
                in_params = True
                continue
            m = PARAM_ROW.match(line)
            if m and in_params and current is not None:
                entries[current].append(m.group(1))
    return entries


def _signature_params(obj):
    text = getattr(obj, "__text_signature__", None)
    if not text:
        return None
    names = []
    for part in text.strip("()").split(","):
        name = part.strip().split("=")[0].strip()
        if name and name not in ("$self", "$type", "/", "*"):
            names.append(name.lstrip("*"))
    return names


def _documented_objects():
    """(name, object) for every function, class and public class member."""
    for name in qorvel.__all__:
        obj = getattr(qorvel, name)
        yield name, obj
        if inspect.isclass(obj):
            for member in sorted(vars(obj)):
                if not member.startswith("_"):
                    yield f"{name}.{member}", getattr(obj, member)


ENTRIES = _entries() if DOCS.is_dir() else {}


def test_seventeen_pages():
    pages = sorted(p.name for p in DOCS.glob("[0-9][0-9]-*.md"))
    assert [p[:2] for p in pages] == [f"{i:02d}" for i in range(1, 18)]
    assert (DOCS / "README.md").is_file()


@pytest.mark.parametrize("name,obj", list(_documented_objects()), ids=lambda v: v if isinstance(v, str) else "")
def test_entry_matches_signature(name, obj):
    assert name in ENTRIES, f"{name} has no entry in docs/"
    params = _signature_params(obj)
    if params is None:
        assert not ENTRIES[name], f"{name}: documents parameters but takes none"
        return
    documented = ENTRIES[name]
    unknown = [p for p in documented if p not in params]
    assert not unknown, f"{name}: documents parameters the signature lacks: {unknown}"
    missing = [p for p in params if p not in documented]
    assert not missing, f"{name}: parameters without an entry: {missing}"


def test_no_entry_for_unknown_names():
    known = {name for name, _ in _documented_objects()}
    stray = sorted(set(ENTRIES) - known)
    assert not stray, f"entries for names the module does not have: {stray}"
