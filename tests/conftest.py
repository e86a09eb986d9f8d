"""Shared fixtures: real services started on loopback for the tests."""

import os
import re
import shutil
import sys
import tempfile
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
