"""Shared fixtures: real services started on loopback for the tests."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "standins"))

from local_services import QmtAgentProcess, RedisServer  # noqa: E402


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
