"""The mutation tool's tables stay in step with the fast paths they stand beside."""
import importlib.util
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def load_tool():
    spec = importlib.util.spec_from_file_location("mutants", ROOT / "tools" / "mutants.py")
    tool = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("mutants", tool)   # its dataclass looks its module up there
    spec.loader.exec_module(tool)
    return tool


def test_every_table_entry_and_guard_name_makes_one_change():
    # all_mutants raises TableError for an entry whose text no longer occurs exactly once.
    tool = load_tool()
    mutants = tool.all_mutants()
    assert {m.kind for m in mutants} == {"guard", "logic"}
    for m in mutants:
        text = (ROOT / m.source).read_text()
        assert text[m.start:m.end] != m.replacement, m.id
        assert (ROOT / m.tests[1]).is_file(), m.id
    assert len({m.id for m in mutants}) == len(mutants)
