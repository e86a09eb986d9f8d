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
