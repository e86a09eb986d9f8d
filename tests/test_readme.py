"""Every ```python block of the README runs as written.

Each block runs in a python of its own, from an empty folder, in the
environment the sandbox (standins/sandbox.py) prints: the stand-ins on the
path, the S3 variables of the session's endpoint, and the Redis port of a
server with the stand-in agent on it.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from local_services import MotoS3Server, RedisServer, standins_env

ROOT = Path(__file__).resolve().parent.parent
BLOCKS = re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), flags=re.M | re.S)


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


@pytest.mark.parametrize("block", BLOCKS, ids=[_block_id(b) for b in BLOCKS])
def test_readme_block_runs(block, sandbox_env, tmp_path):
    done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, env=sandbox_env,
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, f"the block failed:\n{block}\n--- stderr:\n{done.stderr[-3000:]}"
    assert done.stdout.strip(), "the block printed nothing"
