"""Every ```python block of the README and of the site's pages runs as
written and prints what its comments say (`print(x)  # -> True`; see
readme_blocks.py).

Each block runs in a python of its own, from an empty folder, in the
environment the sandbox (standins/sandbox.py) prints: the stand-ins on the
path, the S3 variables of the session's endpoint, and the Redis port of a
server with the stand-in agent on it.
"""

import re
import sys
import traceback
from pathlib import Path

import pytest

from local_services import MotoS3Server, RedisServer, standins_env
from readme_blocks import BLOCKS, PAGE_BLOCKS, expectations, matches, mismatches, run_block

ROOT = Path(__file__).resolve().parent.parent


def _block_id(block: str) -> str:
    for line in block.splitlines():
        if line.startswith(("from velmor_data", "import velmor_data")):
            return line.split()[1].removeprefix("velmor_data.")
    return "block"


def test_readme_has_the_quick_start_blocks():
    # One per module family, so that a block lost in an edit is noticed.
    used = " ".join(BLOCKS)
    for module in ("_clockwork", "coerce", "ledgerbook", "objstore", "cloud_sets", "ecocal", "barfeed", "bridge_link"):
        assert module in used, module


@pytest.fixture(scope="module")
def sandbox_env(s3_server: MotoS3Server, redis_server: RedisServer, qmt_agent):
    if not s3_server.running:
        s3_server.start()
    import sandbox

    return {**standins_env(), **sandbox.sandbox_env(s3_server, redis_server)}


@pytest.mark.parametrize("block", BLOCKS, ids=[f"{page}:{_block_id(b)}" for page, b in PAGE_BLOCKS])
def test_readme_block_prints_what_its_comments_show(block, sandbox_env, tmp_path):
    done, checks = run_block(block, sys.executable, tmp_path, sandbox_env)
    assert done.returncode == 0, f"the block failed:\n{block}\n--- stderr:\n{done.stderr[-3000:]}"
    assert checks, "the block shows no output to check (print(...)  # -> what it prints)"
    wrong = mismatches(checks)
    assert not wrong, "printed other than its comment shows:\n" + "\n".join(wrong)


@pytest.mark.parametrize("expected, got, same", [
    ("True", "True", True),
    ("True", "False", False),
    ("{'freq': '1D', ...}", "{'freq': '1D', 'output_tz': None}", True),
    ("{'freq': '1D', ...}", "{'freq': '5M', 'output_tz': None}", False),
    ("['a', ...]", "['a', 'b',\n 'c']", True),
    ("['a']", "['a'] and more", False),
])
def test_an_ellipsis_stands_for_any_text_and_nothing_else_is_loose(expected, got, same):
    assert matches(expected, got) is same


def test_every_print_line_of_a_block_is_found_in_its_output():
    block = "print(1)  # -> 1\nprint('a\\nb')  # -> a\nfor i in range(2): pass\nprint(3)  # -> ...3"
    assert expectations(block) == {0: "1", 1: "a", 3: "...3"}
    done, checks = run_block(block, sys.executable, ".", None)
    assert done.returncode == 0 and [c[2] for c in checks] == ["1", "a\nb", "3"]
    assert mismatches(checks) == ["print('a\\nb')  # -> a\n    expected: a\n    printed:  'a\\nb'"]


def test_the_traceback_example_is_the_entry_a_failing_call_gets():
    # Good to know shows the entry of resolve_table and says its line is where
    # the function is declared in its module's file.
    page = ROOT / "docs" / "guides" / "good_to_know.md"
    shown = re.search(r'File "(velmor_data/[\w/]+)", line (\d+), in ([\w.]+)`', page.read_text())
    assert shown, f"the traceback example of {page.relative_to(ROOT)} is gone"
    from velmor_data.from_qmt.ledgerbook import resolve_table

    with pytest.raises(ValueError) as info:
        resolve_table("dividends")
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (entry.filename, entry.lineno, entry.name) == (shown[1], int(shown[2]), shown[3])
    source = (ROOT / "modules" / f"{shown[1]}.cpp").read_text().splitlines()
    assert source[entry.lineno - 1].startswith("VF_DEF(resolve_table,")
