"""Shared fixtures: real services started on loopback for the tests."""

import contextlib
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

import pytest

# Fast paths fail loudly under the tests: an exception inside one propagates,
# and the steps run after every one that took a call, with an equal result.
# Read when the package loads, which test modules do at collection.
os.environ.setdefault("VELMOR_FAST_PATHS_STRICT", "1")

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "standins"))

from local_services import MotoS3Server, QmtAgentProcess, RedisServer, forget_s3_client_caches  # noqa: E402

_s3_server_key = pytest.StashKey[MotoS3Server]()


def pytest_configure(config):
    # The S3 modules make their boto3 client when they load, and test modules
    # import them at collection: the endpoint and its variables must be in
    # place before that, so the server starts here, not in a fixture.
    workdir = Path(tempfile.mkdtemp(prefix="velmor-s3-"))
    server = MotoS3Server(workdir)
    server.start()
    server.apply_env()
    # One attempt per request: a stopped endpoint then fails a call at once
    # instead of after botocore's back-off (the fault tests stop it often).
    os.environ["AWS_RETRY_MODE"] = "standard"
    os.environ["AWS_MAX_ATTEMPTS"] = "1"
    config.stash[_s3_server_key] = server


def pytest_unconfigure(config):
    server = config.stash.get(_s3_server_key, None)
    if server is not None:
        server.stop()
        shutil.rmtree(server.workdir, ignore_errors=True)


@pytest.fixture(scope="session")
def s3_server(pytestconfig):
    """moto's S3 server on a free loopback port, for the whole session.

    os.environ points boto3, s3fs and pyarrow at it from the start of the run.
    A test may stop() and start() it: it comes back on the same port, empty.
    """
    return pytestconfig.stash[_s3_server_key]


@pytest.fixture
def s3_bucket(s3_server, request):
    """A new empty bucket on the S3 server, named after the test."""
    if not s3_server.running:
        s3_server.start()
    forget_s3_client_caches()
    stem = re.sub(r"[^a-z0-9]+", "-", request.node.name.lower()).strip("-")[:40]
    name = f"{stem or 'test'}-{uuid.uuid4().hex[:12]}"
    s3_server.client().create_bucket(Bucket=name)
    yield name
    # A test that stopped the server leaves it running for the next one.
    if not s3_server.running:
        s3_server.start()


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A real redis-server on a free loopback port for the whole session."""
    server = RedisServer(tmp_path_factory.mktemp("redis"))
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def qmt_agent(redis_server):
    """The stand-in QMT agent serving the default prefix "velmor:qmt", db 5."""
    agent = QmtAgentProcess(redis_server)
    agent.start()
    yield agent
    agent.stop()


# --- no long silence in the suite's output -------------------------------------------------
# Tests known to take a while say so before they start; any test still running
# after ANNOUNCE_AFTER seconds says so too, every ANNOUNCE_AFTER seconds, so the
# suite's output is never silent for long.
ANNOUNCE_AFTER = 10.0
LONG_TESTS = {
    "test_dask.py": "starts a Dask cluster of worker processes",
    "test_tour.py": "runs the whole tour in a child process (about 30 s)",
    "test_s3_faults.py": "stops and restarts the S3 server mid-call",
    "test_objstore.py::test_list": "lists thousands of objects",
    "test_wheel.py": "installs the wheel into a fresh venv",
}
_announce = {"name": None, "since": 0.0, "said": 0.0, "done": set(), "lock": threading.Lock()}


def _terminal(config):
    return config.pluginmanager.get_plugin("terminalreporter")


def pytest_runtest_logstart(nodeid, location):
    for key, what in LONG_TESTS.items():
        if key in nodeid and key not in _announce["done"]:
            _announce["done"].add(key)  # once: a module's tests share their slow fixture
            reporter = _terminal(_announce["config"]) if "config" in _announce else None
            if reporter is not None:
                reporter.write_line(f"  [{nodeid}: {what} ...]")
            break
    with _announce["lock"]:
        _announce.update(name=nodeid, since=time.monotonic(), said=time.monotonic())


def pytest_runtest_logfinish(nodeid, location):
    with _announce["lock"]:
        _announce["name"] = None


@pytest.hookimpl(trylast=True)
def pytest_sessionstart(session):
    _announce["config"] = session.config
    reporter = _terminal(session.config)
    if reporter is None:
        return

    def watch():
        while True:
            time.sleep(1.0)
            with _announce["lock"]:
                name, now = _announce["name"], time.monotonic()
                if name is None or now - _announce["said"] < ANNOUNCE_AFTER:
                    continue
                _announce["said"] = now
                took = now - _announce["since"]
            # Output capture is on while a test runs: step past it, as pytest's own live logging does.
            capture = session.config.pluginmanager.get_plugin("capturemanager")
            with capture.global_and_fixture_disabled() if capture else contextlib.nullcontext():
                reporter.write_line(f"  [{name}: still running, {took:.0f} s]")

    threading.Thread(target=watch, name="test-announcer", daemon=True).start()
