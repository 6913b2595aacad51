"""Writes stubs/qorvel.pyi, the type stub of the module.

Names, parameter names and defaults come from the built module (its
__all__ and text signatures); the types come from the glue functions in
src/py/: each C++ parameter and result type is translated by the binding
layer's conversion rules (src/binding.h). Results the glue builds by hand
(PyObj) and the few parameters whose Python form the glue type does not
tell are listed in OVERRIDES below.

    PYTHONPATH=build/dev python stubs/make_stub.py          # rewrite the stub
    PYTHONPATH=build/dev python stubs/make_stub.py --check  # exit 1 when it differs
"""
import inspect
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "stubs" / "qorvel.pyi"

# ---------------------------------------------------------------------------
# Types that the glue signature does not tell.

_F32, _F64, _U8, _BOOL, _I8 = ("NDArray[np.float32]", "NDArray[np.float64]", "NDArray[np.uint8]",
                               "NDArray[np.bool_]", "NDArray[np.int8]")
_CHUNK = f"tuple[{_F32}, list[SiteInfo]] | None"
_RECORDS = "list[dict[str, Any]]"

# Results built as Python objects by the glue ("PyObj", at any depth: the
# list replaces the PyObj members of a tuple in order), and parameter types.
OVERRIDES = {
    "load_bed_2bit_packed": [_U8],
    "prepare_bed_2bit_packed": [_U8, _BOOL, _BOOL],
    "scan_bed_2bit_packed_stats": [_BOOL],
    "bed_packed_row_flip_mask": [_BOOL],
    "bed_packed_decode_rows_f32": [_F32],
    "bed_packed_ld_prune_maf_priority": [_BOOL],
    "rsvd_packed_subset": [_BOOL],
    "farmcpu_super_dense": [_BOOL],
    "farmcpu_super_packed": [_BOOL],
    "load_gwas_triplet_fast": ["tuple[list[str], list[float], list[float], str, str, str]"],
    "load_site_info": ["list[SiteInfo]"],
    "merge_genotypes": ["PyMergeStats"],
    "convert_genotypes": ["PyConvertStats"],
    "gwas_packed_unified_to_tsv": [_RECORDS],
    "gwas_trait_model_schedule": [_RECORDS],
    "gwas_trait_model_dispatch_v2": [_RECORDS],
    "top_fit_model": ["dict[str, Any]"],
    "top_rank_to_target_sample": ["dict[str, Any]"],
    "top_rank_to_target_values": ["dict[str, Any]"],
    "tulvane_eval_rule_bin": ["bytes"],
    "BedChunkReader.next_chunk": [_CHUNK],
    "BedChunkReader.next_chunk_prepared": [f"tuple[{_F32}, list[SiteInfo], {_F32}] | None"],
    "VcfChunkReader.next_chunk": [_CHUNK],
    "HmpChunkReader.next_chunk": [_CHUNK],
    "TxtChunkReader.next_chunk": [_CHUNK],
    "SimChunkGenerator.next_chunk": [f"tuple[{_I8}, list[SiteInfo]] | None"],
    "SimEngine.next_chunk": [f"tuple[{_I8}, list[SiteInfo]] | None"],
}
PARAM_OVERRIDES = {
    # A list (not another sequence) of job dicts, each with its model's keys.
    ("gwas_packed_unified_to_tsv", "jobs"): "list[dict[str, Any]]",
    # Job events: (event, position, n_jobs, model, trait, 0, 0).
    ("gwas_packed_unified_to_tsv", "progress_callback"):
        "Callable[[str, int, int, str, str, int, int], object] | None",
    # Called as (done, total, relative residual); as (done, total) when
    # that raises TypeError.
    ("rrblup_pcg_bed", "progress_callback"):
        "Callable[[int, int, float], object] | Callable[[int, int], object] | None",
}

# ---------------------------------------------------------------------------
# C++ source scanning.

_KEYWORDS = {"return", "else", "new", "delete", "case", "throw", "co_return", "sizeof", "if", "while",
             "for", "switch", "decltype", "alignof", "static_assert", "catch"}
_QUALIFIERS = {"const", "inline", "static", "constexpr", "explicit", "virtual", "typename", "volatile"}


def strip_comments(text):
    """Comments and preprocessor lines blanked out; strings kept."""
    out, i, n = [], 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        # A preprocessor line or a line comment: blanked to the line's end.
        if (at_line_start and text[i:].lstrip(" \t").startswith("#")) or text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
            at_line_start = False
            continue
        out.append(c)
        at_line_start = c == "\n" or (at_line_start and c in " \t")
        i += 1
    return "".join(out)


def matching(text, i, open_ch, close_ch):
    """Index of the bracket closing the one at text[i]."""
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_ch:
            depth += 1
        elif text[j] == close_ch:
            depth -= 1
            if depth == 0:
                return j
    raise ValueError(f"unbalanced {open_ch} at {i}")


def split_top(text, sep=","):
    """Splits at separators outside of <>, (), [] and {}."""
    parts, depth, cur = [], 0, []
    for c in text:
        if c in "<([{":
            depth += 1
        elif c in ">)]}":
            depth -= 1
        if c == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(c)
    if "".join(cur).strip():
        parts.append("".join(cur))
    return [p.strip() for p in parts]


class Source:
    def __init__(self):
        self.files = {p: strip_comments(p.read_text()) for p in sorted((ROOT / "src").rglob("*"))
                      if p.suffix in (".h", ".cpp")}
        self.glue = {p: t for p, t in self.files.items() if p.parent.name == "py"}
        self.aliases = {}
        # Glue first: its aliases win.
        rest = [t for p, t in self.files.items() if p not in self.glue]
        for text in list(self.glue.values()) + rest:
            for m in re.finditer(r"\busing\s+(\w+)\s*=\s*([^;]+);", text):
                self.aliases.setdefault(m.group(1), " ".join(m.group(2).split()))

    def functions(self, name, texts):
        """(return type, [(parameter type, name)]) of every declaration or
        definition of `name` in the texts."""
        found = []
        for text in texts:
            for m in re.finditer(rf"(?<![\w.>:&]){re.escape(name)}\s*\(", text):
                before = text[:m.start()].rstrip()
                prev = re.search(r"(\w+)\s*$", before)
                if not before or not (before[-1] in ">&*" or (prev and prev.group(1) not in _KEYWORDS)):
                    continue
                close = matching(text, m.end() - 1, "(", ")")
                after = text[close + 1:].lstrip()
                if not (after.startswith("{") or after.startswith(";")):
                    continue
                params = []
                for p in split_top(text[m.end():close]):
                    p = p.split("=")[0].strip()
                    pm = re.match(r"(.*?)(\w+)$", p, re.S)
                    if not pm or not pm.group(1).strip():
                        break
                    params.append((" ".join(pm.group(1).split()), pm.group(2)))
                else:
                    start = max(before.rfind(";"), before.rfind("}"), before.rfind("{")) + 1
                    ret = " ".join(before[start:].split())
                    ret = re.sub(r"^template\s*<.*?>\s*", "", ret) if ret.startswith("template") else ret
                    words = ret.split()
                    while words and words[0] in _QUALIFIERS:
                        words.pop(0)
                    found.append((" ".join(words), params))
        return found

    def function(self, name, texts):
        found = self.functions(name, texts)
        if not found:
            raise LookupError(f"no declaration of {name}")
        return found[0]

    def struct_field(self, struct, field):
        for text in self.files.values():
            m = re.search(rf"\bstruct\s+{struct}\s*\{{", text)
            if not m:
                continue
            body = text[m.end():matching(text, m.end() - 1, "{", "}")]
            for stmt in split_top(body, ";"):
                declarators = split_top(" ".join(stmt.split()))
                first = re.match(r"(.*?)\s*\b(\w+)\s*(=.*)?$", declarators[0])
                names = [first.group(2)] + [re.match(r"(\w+)", d).group(1) for d in declarators[1:]]
                if field in names:
                    return first.group(1)
        raise LookupError(f"no field {struct}::{field}")

    def class_members(self, cls):
        """{member: (kind, glue text)} of a class: kind "init", "method" or
        "getter"; the glue text names the function (with its template
        arguments) and the file that holds it."""
        for path, text in self.glue.items():
            for m in re.finditer(r"\bclass_type<[^>]*>\(\s*([^,]+),", text):
                arg = m.group(1).strip()
                if arg != f'"{cls}"':
                    enclosing = re.findall(r"(\w+)\s*\(const char\* " + re.escape(arg) + r"\)", text[:m.start()])
                    if not (enclosing and re.search(rf"\b{enclosing[-1]}<[^>]*>\(\"{cls}\"\)", text)):
                        continue
                body_start = text.index("{", m.end())
                body = text[body_start:matching(text, body_start, "{", "}")]
                return path, self._registrations(path, body)
        raise LookupError(f"no class {cls}")

    def _registrations(self, path, body):
        text = self.glue[path]
        out = {}
        reg = r"c\.(?:template\s+)?(init|method|getter)<&([\w:]+(?:<[^()]*?>)?)>\(\s*(\"(\w*)\")?"
        for m in re.finditer(reg, body):
            kind, glue, name = m.group(1), m.group(2), m.group(4)
            out["__init__" if kind == "init" else name] = (kind, glue)
        for helper in re.findall(r"\b(\w+)<[^>]*>\(\s*c\s*,", body):
            hm = re.search(rf"\bvoid\s+{helper}\s*\([^)]*\)\s*\{{", text)
            hb = text[hm.end() - 1:matching(text, hm.end() - 1, "{", "}")]
            out.update(self._registrations(path, hb))
        return out


# ---------------------------------------------------------------------------
# C++ types to Python annotations.

_NP = {"bool": "np.bool_", "int8_t": "np.int8", "uint8_t": "np.uint8", "int16_t": "np.int16",
       "uint16_t": "np.uint16", "int32_t": "np.int32", "uint32_t": "np.uint32", "int64_t": "np.int64",
       "uint64_t": "np.uint64", "float": "np.float32", "double": "np.float64"}
_INTS = {"int", "unsigned", "size_t", "int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "uint32_t",
         "int64_t", "uint64_t", "ptrdiff_t", "long"}


def parse_type(text):
    """(name, [arguments]) of a C++ type; qualifiers, const, & and * dropped."""
    text = re.sub(r"\b(const|typename)\b", " ", text).replace("&", " ").replace("*", " ").strip()
    m = re.match(r"([\w:]+)\s*(<(.*)>)?\s*$", text, re.S)
    if not m:
        raise ValueError(f"cannot read type {text!r}")
    name = m.group(1).split("::")[-1]
    args = [a for a in split_top(m.group(3))] if m.group(2) else []
    return name, args


class Translator:
    def __init__(self, source, key):
        self.source, self.key = source, key
        self.overrides = list(OVERRIDES.get(key, []))

    def __call__(self, text, result):
        name, args = parse_type(text)
        if name in ("Result",):
            return self(args[0], result)
        if name in ("Status", "void", "monostate"):
            return "None"
        if name == "optional":
            return f"{self(args[0], result)} | None"
        if name == "Elided":
            return f"{self(args[0], result)} | EllipsisType"
        if name == "vector":
            inner = self(args[0], result)
            return f"list[{inner}]" if result else f"Sequence[{inner}]"
        if name in ("tuple", "pair"):
            return "tuple[" + ", ".join(self(a, result) for a in args) + "]"
        if name in ("Arr", "ArrMut", "NdArray", "OwnedArray"):
            return f"NDArray[{_NP[args[0].strip()]}]"
        if name in ("string", "string_view", "Path"):
            return "str"
        if name in _INTS:
            return "int"
        if name in ("float", "double"):
            return "float"
        if name == "bool":
            return "bool"
        if name == "Callback":
            return "Callable[[int, int], object] | None"
        if name in ("DictArg", "Dict"):
            return "dict[str, Any]"
        if name == "SiteInfo":
            return "SiteInfo"
        if name in self.source.aliases:
            return self(self.source.aliases[name], result)
        if name == "PyObj":
            if not self.overrides:
                raise LookupError(f"{self.key}: a PyObj result needs an entry in OVERRIDES")
            return self.overrides.pop(0)
        raise LookupError(f"{self.key}: no Python type for C++ type {text!r}")


# ---------------------------------------------------------------------------
# The stub.

HEADER = '''"""Type stub of the qorvel extension module (written by stubs/make_stub.py).

Array parameters take exactly the NumPy element type given (nothing is
cast); the number of dimensions is part of each function's contract (see
docs/). Results are new arrays, lists, tuples and dicts.
"""
from collections.abc import Callable, Sequence
from types import EllipsisType
from typing import Any

import numpy as np
from numpy.typing import NDArray
'''


NO_DEFAULT = inspect.Parameter.empty


def text_params(obj):
    """[(name, default or NO_DEFAULT)] of a callable's text signature,
    without self."""
    return [(p.name, p.default) for p in inspect.signature(obj).parameters.values()
            if p.name not in ("self", "$self")]


def default_text(value):
    return "..." if value is Ellipsis else repr(value)


def render_def(name, params, ctypes, ret, key, indent="", self_arg=False):
    if len(params) != len(ctypes):
        raise ValueError(f"{key}: {len(params)} parameters in the signature, {len(ctypes)} in the glue")
    tr = Translator(SOURCE, key)
    parts = ["self"] if self_arg else []
    for (pname, default), (ctype, _) in zip(params, ctypes):
        ann = PARAM_OVERRIDES.get((key, pname)) or tr(ctype, result=False)
        parts.append(f"{pname}: {ann}" + ("" if default is NO_DEFAULT else f" = {default_text(default)}"))
    ret_ann = "None" if ret is None else tr(ret, result=True)
    if tr.overrides:
        raise ValueError(f"{key}: unused OVERRIDES entries {tr.overrides}")
    head = f"{indent}def {name}("
    one = head + ", ".join(parts) + f") -> {ret_ann}: ..."
    if len(one) <= 100:
        return one
    lines = [head]
    for p in parts:
        lines.append(f"{indent}    {p},")
    lines.append(f"{indent}) -> {ret_ann}: ...")
    return "\n".join(lines)


def render_class(module, cls_name):
    cls = getattr(module, cls_name)
    path, members = SOURCE.class_members(cls_name)
    texts = [SOURCE.glue[path]]
    out = [f"class {cls_name}:"]

    def glue_function(glue):
        fm = re.match(r"(\w+)(?:<&(\w+)::(\w+)>)?", glue)
        if fm.group(2):       # a getter template over a member pointer
            return SOURCE.struct_field(fm.group(2), fm.group(3)), []
        return SOURCE.function(fm.group(1), texts)

    if "__init__" in members:
        _, params = glue_function(members["__init__"][1])
        out.append(render_def("__init__", text_params(cls), params, None, f"{cls_name}.__init__",
                              indent="    ", self_arg=True))
    for name, obj in vars(cls).items():
        if name.startswith("__"):
            continue
        kind, glue = members[name]
        ret, params = glue_function(glue)
        key = f"{cls_name}.{name}"
        if kind == "getter":
            ann = Translator(SOURCE, key)(ret, result=True)
            out.append(f"    @property\n    def {name}(self) -> {ann}: ...")
        else:
            out.append(render_def(name, text_params(obj), params[1:], ret, key, indent="    ", self_arg=True))
    return "\n".join(out)


def build(module):
    names = list(module.__all__)
    chunks = [HEADER, "__all__ = [\n" + "".join(f"    {n!r},\n" for n in names) + "]\n"]
    header = [SOURCE.glue[ROOT / "src" / "py" / "functions.h"]]
    everything = list(SOURCE.glue.values())
    for name in names:
        obj = getattr(module, name)
        if isinstance(obj, type):
            chunks.append("\n" + render_class(module, name) + "\n")
        else:
            found = SOURCE.functions(name, header) or SOURCE.functions(name, everything)
            if not found:
                raise LookupError(f"no glue function {name}")
            ret, params = found[0]
            chunks.append(render_def(name, text_params(obj), params, ret, name) + "\n")
    return "\n".join(chunks)


SOURCE = None


def main(argv):
    global SOURCE
    import qorvel
    SOURCE = Source()
    text = build(qorvel)
    if "--check" in argv:
        if STUB.read_text() != text:
            print(f"{STUB} is out of date: run stubs/make_stub.py", file=sys.stderr)
            return 1
        return 0
    STUB.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
