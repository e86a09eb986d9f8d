"""Local services on loopback for tests, benchmarks and the tour.

A real redis-server without persistence, and the stand-in Big QMT bridge agent
run as a child process. Nothing here listens on anything but 127.0.0.1.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

STANDINS_DIR = Path(__file__).resolve().parent
REPO_ROOT = STANDINS_DIR.parent
LOOPBACK = "127.0.0.1"


def free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]


def standins_env() -> dict:
    """The environment for a child process that imports the stand-ins."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(STANDINS_DIR), env.get("PYTHONPATH")]))
    return env


def _stop_process(proc: subprocess.Popen, timeout: float = 10.0, signum: int = signal.SIGTERM) -> None:
    if proc.poll() is None:
        proc.send_signal(signum)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _wait_for_text(path: Path, text: str, proc: subprocess.Popen, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    log = path.read_text(errors="replace") if path.exists() else ""
    _stop_process(proc)
    raise RuntimeError(f"{what} did not come up (exit code {proc.poll()}); its output:\n{log[-2000:]}")


class RedisServer:
    """A redis-server on 127.0.0.1 without persistence, run in the foreground.

    A test may stop() it and start() it again: it comes back on the same port,
    empty.
    """

    host = LOOPBACK

    def __init__(self, workdir: Path, port: int | None = None, extra_args: tuple[str, ...] = ()):
        self.executable = shutil.which("redis-server") or "/usr/bin/redis-server"
        self.workdir = Path(workdir)
        self.port = port or free_loopback_port()
        self.extra_args = tuple(extra_args)
        self.log_path = self.workdir / f"redis-{self.port}.log"
        self._proc: subprocess.Popen | None = None

    @property
    def running(self) -> bool:
        return self._proc is not None and self._proc.poll() is None

    def start(self, timeout: float = 15.0) -> None:
        if self.running:
            return
        self.workdir.mkdir(parents=True, exist_ok=True)
        argv = [
            self.executable,
            "--bind", LOOPBACK,
            "--port", str(self.port),
            "--save", "",
            "--appendonly", "no",
            "--daemonize", "no",
            "--dir", str(self.workdir),
            *self.extra_args,
        ]
        with open(self.log_path, "ab") as log:
            self._proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.answers_ping():
                return
            if self._proc.poll() is not None:
                break
            time.sleep(0.02)
        log_text = self.log_path.read_text(errors="replace")
        self.stop()
        raise RuntimeError(f"redis-server on port {self.port} did not answer PING; its log:\n{log_text[-2000:]}")

    def stop(self) -> None:
        if self._proc is not None:
            _stop_process(self._proc)
            self._proc = None

    def answers_ping(self) -> bool:
        """True when the server answers PING (an auth error counts: it is up)."""
        try:
            with socket.create_connection((LOOPBACK, self.port), timeout=0.5) as sock:
                sock.sendall(b"*1\r\n$4\r\nPING\r\n")
                answer = sock.recv(64)
        except OSError:
            return False
        return answer.startswith((b"+PONG", b"-NOAUTH"))

    def client(self, db: int = 5, **kwargs):
        """A redis-py client for the test's own look at the server (str replies)."""
        import redis

        kwargs.setdefault("decode_responses", True)
        kwargs.setdefault("protocol", 2)
        return redis.Redis(host=LOOPBACK, port=self.port, db=db, **kwargs)


class QmtAgentProcess:
    """The stand-in Big QMT bridge agent, run as `python -m qmt_agent_standin`."""

    def __init__(self, server: RedisServer, prefix: str = "velmor:qmt", db: int = 5):
        self.server = server
        self.prefix = prefix
        self.db = db
        self.log_path = server.workdir / f"qmt-agent-{server.port}-{prefix.replace(':', '_')}.log"
        self._proc: subprocess.Popen | None = None

    def start(self, timeout: float = 20.0) -> None:
        argv = [
            sys.executable, "-m", "qmt_agent_standin",
            "--host", LOOPBACK,
            "--port", str(self.server.port),
            "--db", str(self.db),
            "--prefix", self.prefix,
        ]
        self.log_path.write_bytes(b"")
        with open(self.log_path, "ab") as log:
            self._proc = subprocess.Popen(
                argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                env=standins_env(), cwd=REPO_ROOT,
            )
        _wait_for_text(self.log_path, " ready: ", self._proc, timeout, "the stand-in QMT agent")

    def stop(self, signum: int = signal.SIGTERM) -> int | None:
        """Stops the agent with `signum` (SIGKILL after 10 s); returns its exit code."""
        if self._proc is None:
            return None
        _stop_process(self._proc, signum=signum)
        code = self._proc.returncode
        self._proc = None
        return code
