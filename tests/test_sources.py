"""The module sources write the steps whose operands are steps with braces:
inside braces C++ evaluates operands left to right, as Python does; inside
parentheses the order is left open, and with it which failure is reported."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted((ROOT / "modules").rglob("*.cpp")) + sorted((ROOT / "modules").rglob("*.hpp")) + sorted(
    (ROOT / "tests" / "probe").glob("*.cpp"))
STEPS = ("call_method", "call", "item", "set_attr", "set_item", "del_item", "compare", "equals", "contains",
         "is_instance", "add", "subtract", "multiply", "modulo", "bit_and", "bit_or", "rich_compare", "make_list",
         "attr_or", "raise_from", "raise")
WITH_PARENTHESES = re.compile(r"(?<![\w.:>~])(" + "|".join(STEPS) + r")\(")


def code_lines(path):
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = re.sub(r'"(\\.|[^"\\])*"', '""', line).split("//", 1)[0]
        yield number, line


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_steps_with_step_operands_use_braces(path):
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
}


def load_body_lines(path):
    """Line numbers of the module's load-time statements (`void body(Body& b)`)."""
    lines, inside = set(), False
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if re.match(r"void body\(Body& b\) \{", line):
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
        "`raise{mod.global(\"ValueError\"_n), ...}`, so that rebinding the name in the module is seen. "
        "PyExc_* is allowed only at load (the body function and b.guarded_import), for a try_except that "
        "catches PyExc_BaseException to clean up and re-raise, and for the interpreter's own errors listed in "
        "INTERPRETER_ERRORS:\n" + "\n".join(found))


def module_sources(path):
    """The file and the headers of modules/ it includes."""
    files = [path]
    for include in re.findall(r'#include "(modules/[^"]+)"', path.read_text()):
        files.append(ROOT / include)
    return files


@pytest.mark.parametrize("path", MODULE_FILES, ids=lambda p: str(p.relative_to(ROOT)))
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
}


@pytest.mark.parametrize("path", MODULE_SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_bodies_use_the_one_spelling_of_each_situation(path):
    found = [f"{path.name}:{n}: {line.strip()}  -- write instead: {instead}"
             for n, line in code_lines(path) for spelling, instead in RETIRED.items() if re.search(spelling, line)]
    assert not found, "\n".join(found)
