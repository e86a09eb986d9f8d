"""The module sources write the frame's operations whose operands are
operations with braces: inside braces C++ evaluates operands left to right, as
Python does; inside parentheses the order is left open, and with it which
failure is reported."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted((ROOT / "modules").rglob("*.cpp")) + sorted((ROOT / "modules").rglob("*.hpp")) + sorted(
    (ROOT / "tests" / "probe").glob("*.cpp"))
OPERATIONS = ("call_method", "call", "item", "set_attr", "set_item", "del_item", "compare_or_throw",
              "equals_or_throw", "contains_or_throw", "is_instance_or_throw", "add", "subtract", "multiply", "modulo",
              "bit_and", "bit_or", "rich_compare", "make_list", "attr_or", "raise_from", "raise")
WITH_PARENTHESES = re.compile(r"(?<![\w.:>~])(" + "|".join(OPERATIONS) + r")\(")


def code_lines(path):
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = re.sub(r'"(\\.|[^"\\])*"', '""', line).split("//", 1)[0]
        yield number, line


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_operations_with_operation_operands_use_braces(path):
    found = [f"{path.name}:{n}: {line.strip()}" for n, line in code_lines(path)
             if WITH_PARENTHESES.search(line) and not re.search(r"\b(bool|Ref|void)\s+\w+\(", line)]
    # a member function of the same name (a C++ text search) is no step
    found = [f for f in found if "contains(marker)" not in f and 'contains("' not in f]
    assert not found, "\n".join(found)


# --- names a body uses are global names, built-ins included --------------------

MODULE_FILES = sorted((ROOT / "modules").rglob("*.cpp"))
MODULE_SOURCES = MODULE_FILES + sorted((ROOT / "modules").rglob("*.hpp"))
PYEXC = re.compile(r"\bPyExc_\w+")
# Errors a C API step raises the way the interpreter's own operation does; no
# Python statement of the module names their class.
INTERPRETER_ERRORS = {
    ("objstore.cpp", "PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError"): "a failed system call, as os does",
    ("objstore.cpp", "PyErr_SetString(PyExc_ValueError"): "'embedded null byte', as open() does",
    ("_clockwork_fast.cpp", "declines_on(PyExc_ValueError"): "what pandas raises for date texts it cannot read",
}


# Functions that run only while the module loads, called from its body
# function: they build the constants and bind what the fast paths call.
LOAD_HELPERS = {
    "ledgerbook.cpp": ("interned", "make_table_fields", "make_alias_to_table", "make_xtdata_only"),
    "ecocal_fast.cpp": ("load",),
    "cloud_sets_fast.cpp": ("load",),
}


def load_body_lines(path):
    """Line numbers of the module's load-time code: `void body(Body& b)` and the LOAD_HELPERS."""
    helpers = "|".join(LOAD_HELPERS.get(path.name, ()) + ("body",))
    start = re.compile(r"(inline )?[\w:]+[*&]? (" + helpers + r")\([^;]*\{$")
    lines, inside = set(), False
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if start.match(line):
            inside = True
        if inside:
            lines.add(number)
            if line.startswith("}"):
                inside = False
    return lines


@pytest.mark.parametrize("path", MODULE_SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_bodies_look_exception_classes_up_as_globals(path):
    at_load = load_body_lines(path)
    found = []
    for n, line in code_lines(path):
        for match in PYEXC.finditer(line):
            before = line[:match.start()]
            use = before.rstrip()[-40:].split()[-1] if before.strip() else ""
            if n in at_load:
                continue  # the load's own statements: nothing has rebound a name yet
            if re.search(r"b\.guarded_import\($", before):
                continue  # a guarded import's caught class, at load
            if match.group() == "PyExc_BaseException" and re.search(r"return borrow\($", before):
                continue  # a try_except that catches everything to clean up and re-raise
            if any(path.name == f and (use + match.group()).endswith(spelling)
                   for f, spelling in INTERPRETER_ERRORS):
                continue
            found.append(f"{path.name}:{n}: {line.strip()}")
    assert not found, (
        "A body raises or catches the class its Python names through the module's globals, "
        "`raise{scope.global(\"ValueError\"_n), ...}`, so that rebinding the name in the module is seen. "
        "PyExc_* is allowed only at load (the body function and b.guarded_import), for a try_except that "
        "catches PyExc_BaseException to clean up and re-raise, and for the interpreter's own errors listed in "
        "INTERPRETER_ERRORS:\n" + "\n".join(found))


def module_sources(path):
    """The module's body file, its fast paths beside it and the headers of modules/ they include."""
    files = [path] + [fast for fast in [path.with_name(path.stem + "_fast.cpp")] if fast.exists()]
    for include in re.findall(r'#include "(modules/[^"]+)"', "".join(f.read_text() for f in files)):
        files.append(ROOT / include)
    return files


@pytest.mark.parametrize("path", [p for p in MODULE_FILES if not p.stem.endswith("_fast")],
                         ids=lambda p: str(p.relative_to(ROOT)))
def test_builtins_declared_are_the_builtins_looked_up(path):
    import builtins

    text = path.read_text()
    declared = re.search(r"VF_BUILTINS\(([^)]*)\)", text)
    assert declared, f"{path.name} declares no VF_BUILTINS(...)"
    declared = re.findall(r'"(\w+)"', declared.group(1))
    looked_up = set()
    for source in module_sources(path):
        looked_up |= set(re.findall(r'\bglobal\("(\w+)"_n\)', source.read_text()))
    used = sorted(looked_up & set(dir(builtins)))
    assert sorted(declared) == used, (
        f"VF_BUILTINS of {path.name} lists {sorted(declared)}; its bodies look up the built-ins {used}")


# --- one spelling per situation -----------------------------------------------------------------

# Spellings retired from the bodies, each with the one to write instead.
RETIRED = {
    r"\bnote_failure\(": "nothing: a failed step's pending exception is the whole record",
    r"\bclear_failure\(": "nothing: taking the exception out (PyErr_GetRaisedException, PyErr_Clear) is the record",
    r"\bsteal_maybe\(": "steal(...): a null result is a failure only when an exception is pending, as failed() says",
    r"\bPyErr_Occurred\(\)": "failed(): whether a step of the running body has failed",
    r"\bdetail::": "the frame's public API (frame.hpp); what lies in vf::detail is the frame's own",
    r"\bskip\(": "an explicit `if (!x || failed()) return ...` before the C API call: skip() is the frame's own",
    r"\btruthy\(": "is_true(x) (sticky) or is_true_or_throw(x) (the C++ decision)",
    r"\b(compare|equals|contains|is_instance)\{":
        "..._or_throw{...} for the C++ decision; rich_compare{...} is the sticky comparison",
    r"\bCall\b": "Scope, the running body's names (`scope.global(...)`)",
    r"\bmod\.global\(": "scope.global(...)",
    r"\)\s*\.call\(": "Args(...).pass_to(callable): `call` is the operation",
    r"\bcheck\(": "ok(PyX(...)) for a C API status; ok_or_throw(...) only at load",
}

# Throwing forms: only load-time code may take the rare path (a failure ends
# the load, and no caller is waiting on a cheap error). A body checks and then
# reads: `if (!x) return Ref();` and then `x.ptr()`, so that a reader sees
# every place where a body can stop.
AT_LOAD_ONLY = {
    r"\.get\(\)": "x.ptr() after `if (!x) return ...`: get() throws on a null Ref, and only load code may throw",
    r"\bok_or_throw\(": "ok(PyX(...)) and a return on false: only load code may throw",
    r"\bthrow_error\(": "a return of the failure (`return Ref();`): only load code may throw",
}
# A C API status or length (negative on failure) is tested with ok(...), one
# spelling whichever call gave it.
# (PyUnicode_FindChar gives -1 for "not there" and -2 on failure: no status;)
STATUS_DECLARED = re.compile(
    r"\b(?:const\s+)?(?:int|Py_ssize_t)\s+(\w+)\s*=\s*(?:[\w:]*::)?(?:Py(?!Unicode_FindChar)\w+|is_missing)\(")
# (PyUnicode_Compare and the like order two values: no status either.)
STATUS_COMPARED = re.compile(r"\bPy(?!\w*Compare)\w+\([^;]*\)\s*<\s*0")


@pytest.mark.parametrize("path", MODULE_SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_bodies_use_the_one_spelling_of_each_situation(path):
    at_load = load_body_lines(path)
    lines = list(code_lines(path))
    found, statuses = [], {}  # a status's name -> the line that declared it
    for n, line in lines:
        statuses.update((m.group(1), n) for m in STATUS_DECLARED.finditer(line))
        tested = [m.group(1) for m in re.finditer(r"\b(\w+)\s*<\s*0\b", line)]
        retired = dict(RETIRED) if n in at_load else {**RETIRED, **AT_LOAD_ONLY}
        found += [f"{path.name}:{n}: {line.strip()}  -- write instead: {instead}"
                  for spelling, instead in retired.items() if re.search(spelling, line)]
        if STATUS_COMPARED.search(line) or any(0 < n - statuses.get(name, -9) <= 3 for name in tested):
            found.append(f"{path.name}:{n}: {line.strip()}  -- write instead: ok(status), true on success")
    assert not found, "\n".join(found)


# Sections are named by what they hold; step numbers appear only where the
# file lists the steps itself (`// 1.` ... under a numbered list at the top of
# the function), never numbering borrowed from elsewhere (`// --- 6.1`).
NUMBERED_HEADING = re.compile(r"//\s*(-{2,}\s*)?(\d+(\.\d+)+|\d+\s*-\s*\d+\.|step \d+:)", re.IGNORECASE)
HEADING_SOURCES = MODULE_SOURCES + sorted((ROOT / "tests" / "probe").glob("*.[ch]pp"))


@pytest.mark.parametrize("path", HEADING_SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_section_headings_name_what_they_hold(path):
    found = [f"{path.name}:{n}: {line.strip()}" for n, line in enumerate(path.read_text().splitlines(), 1)
             if NUMBERED_HEADING.search(line) or re.search(r"//\s*-{2,}\s*\d", line)]
    assert not found, ("A section heading names what the section holds, and a step number (`// 1.`) follows a "
                       "numbered list of the steps in the same file:\n" + "\n".join(found))


# --- no C++ exception unwinds through CPython ------------------------------------------------

# Every function whose address CPython holds (a type slot, a getter or setter,
# a method table entry, a vectorcall entry, a module's create and exec steps,
# a watcher callback, the PyInit entry) is noexcept: a C++ exception that
# reaches one ends the process at once, where it is thrown, instead of
# unwinding through the interpreter's frames. Where such a function goes
# through the boundary, noexcept is what says nothing gets past it.
FRAME_SOURCES = sorted(p for p in (ROOT / "module_frame").rglob("*") if p.suffix in (".cpp", ".hpp"))
ENTRY_SOURCES = FRAME_SOURCES + MODULE_SOURCES + sorted((ROOT / "tests" / "probe").glob("*.[ch]pp"))
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
# Where a function's address is handed over: the right-hand side of a slot
# assignment, the entries of a slot or method/getset/member table, the
# argument of a watcher registration.
HANDED_OVER = [
    re.compile(r"(?:\.|->)(?:tp|nb|sq|mp|am|bf)_\w+\s*=\s*([^;]+);"),
    re.compile(r"(?:\.|->)vectorcall\s*=\s*([^;]+);"),
    re.compile(r"\{\s*Py_(?:mod|tp|nb|sq|mp|am|bf)_\w+\s*,([^{}]*)\}"),
    re.compile(r"\b(?:PyGetSetDef|PyMethodDef|PyMemberDef|PyType_Slot|PyModuleDef_Slot)\s+\w+\s*(?:\[\s*\w*\s*\])?\s*=?\s*"
               r"\{(.*?)\};", re.S),
    re.compile(r"\bPy\w+_AddWatcher\(\s*([^()]*)\)"),
]
# A function's declaration or definition: the return type ends the text
# before its name on the line, and its parameter list is followed by the
# specifiers up to `{` or `;`.
DECLARATION_PREFIX = re.compile(
    r"^\s*(?:\[\[[^\]]*\]\]\s*)*(?:(?:static|inline|constexpr|extern)\s+)*(?!return\b)[A-Za-z_][\w:]*"
    r"(?:<[^<>]*>)?(?:\s*[*&])*\s+[*&]*$")


def code_text(text):
    """The text without comments and with string literals emptied, lines kept."""
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group().count("\n"), text, flags=re.S)
    return "\n".join(re.sub(r'"(\\.|[^"\\])*"', '""', line).split("//", 1)[0] for line in text.splitlines())


def handed_over_names(text):
    names = set()
    for pattern in HANDED_OVER:
        for match in pattern.finditer(text):
            value = re.sub(r"<[^<>]*>", "", match.group(1))   # get_member<&Function::name>: get_member
            # Sizes, offsets and members are no functions of ours: offsetof(Function, dict), s.plain.
            value = re.sub(r"\b(?:offsetof|sizeof)\s*\([^()]*\)|\w+\s*(?:\.|->)\s*\w+", "", value)
            names.update(IDENTIFIER.findall(value))
    return names


def declarations(text, name):
    """(line number, specifiers after the parameter list, ends with '{' or ';') of each one of `name`."""
    found = []
    for match in re.finditer(r"\b" + re.escape(name) + r"\s*\(", text):
        line_start = text.rfind("\n", 0, match.start()) + 1
        if not DECLARATION_PREFIX.match(text[line_start:match.start()]):
            continue
        depth, i = 0, match.end() - 1
        while i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
            if depth == 0:
                break
        end = min((j for j in (text.find("{", i), text.find(";", i)) if j >= 0), default=-1)
        if end < 0 or re.search(r"[=,)]", text[i:end].replace("noexcept", "")):
            continue  # not a declaration: a call, or a function pointer variable
        found.append((text.count("\n", 0, match.start()) + 1, text[i:end], text[end]))
    return found


def missing_noexcept(sources):
    """'<file>:<line>: <name>' for each declaration or definition of a CPython-facing function without noexcept."""
    texts = {name: code_text(text) for name, text in sources.items()}
    handed = set().union(*(handed_over_names(t) for t in texts.values()))
    found = []
    for file, text in texts.items():
        for name in sorted(handed):
            for line, specifiers, _ in declarations(text, name):
                if not re.search(r"\bnoexcept\b", specifiers):
                    found.append(f"{file}:{line}: {name}")
        # The module's entry point: PyMODINIT_FUNC PyInit_<name>(void) noexcept { ... }
        for match in re.finditer(r"PyMODINIT_FUNC\s+[\w#]+\s*\(\s*void\s*\)([^{;]*)", text):
            if "noexcept" not in match.group(1):
                found.append(f"{file}:{text.count(chr(10), 0, match.start()) + 1}: PyInit")
    return found


def test_functions_cpython_calls_are_noexcept():
    sources = {str(p.relative_to(ROOT)): p.read_text() for p in ENTRY_SOURCES}
    assert handed_over_names("\n".join(map(code_text, sources.values()))) >= {
        "function_dealloc", "get_member", "module_exec", "on_dict_change", "vectorcall_bind"}
    found = missing_noexcept(sources)
    assert not found, ("Functions whose address CPython holds must be noexcept, so that a C++ exception "
                       "ends the process where it is thrown instead of unwinding through CPython:\n"
                       + "\n".join(found))


@pytest.mark.parametrize("source", [
    "int thing_clear(PyObject* self) { return 0; }\nvoid ready() { T.tp_clear = thing_clear; }",
    "PyObject* call_it(PyObject* s, PyObject* const* a, size_t n, PyObject* k) {\n  return nullptr;\n}\n"
    "void make(F* f) { f->vectorcall = fast ? call_it : nullptr; }",
    "template <int N>\nPyObject* getter(PyObject* self, void*) { return nullptr; }\n"
    "PyGetSetDef things[] = {\n    {\"a\", getter<1>, nullptr, nullptr, nullptr},\n    {nullptr},\n};",
    "int exec_step(PyObject* m);\nPyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_step)}, {0, nullptr}};",
    "int changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) { return 0; }\n"
    "int id = PyDict_AddWatcher(changed);",
    "PyObject* refuse(PyObject*, PyObject*) {\n    return nullptr;\n}\nPyMethodDef g_refuse{\"refuse\", refuse, METH_VARARGS, nullptr};",
    "#define ENTRY(NAME) PyMODINIT_FUNC PyInit_##NAME(void) { return init(); }",
], ids=["type slot", "vectorcall", "getset template", "module slot declaration", "watcher", "one method", "PyInit"])
def test_the_noexcept_lint_finds_a_new_entry_without_it(source):
    assert len(missing_noexcept({"new.cpp": source})) == 1
    fixed = re.sub(r"\)(\s*)(\{|;)", r") noexcept\1\2", source, count=1)
    assert missing_noexcept({"new.cpp": fixed}) == []
