"""Local services on loopback for tests, benchmarks and the tour.

A real redis-server without persistence, moto's standalone S3 server, and the
stand-in Big QMT bridge agent, each run as a child process. Nothing here
listens on anything but 127.0.0.1.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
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

    def stall(self, seconds: float) -> threading.Timer:
        """Freezes the server (SIGSTOP) for `seconds`, as a server that hangs:
        connections and the bytes sent to it wait in the kernel meanwhile.
        Join the returned timer to wait for the server to go on."""
        self._proc.send_signal(signal.SIGSTOP)
        timer = threading.Timer(seconds, self._proc.send_signal, (signal.SIGCONT,))
        timer.start()
        return timer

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


class MotoS3Server:
    """moto's standalone S3 server (HTTP) on 127.0.0.1, run as a child process.

    A child of its own keeps the server's work off the caller's interpreter
    lock, and a stop is a real one: connections drop, and start() brings it
    back on the same port, empty (as a restarted endpoint comes back).

    env() and apply_env() give the variables that make boto3, s3fs and
    pyarrow's S3 filesystem all talk to it; set them before anything makes a
    client.
    """

    host = LOOPBACK
    region = "us-east-1"
    access_key_id = "testing"
    secret_access_key = "testing"
    # Set by other tools, these would take the clients elsewhere or ask for
    # credentials that moto never issued.
    _conflicting_env = ("AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN")

    def __init__(self, workdir: Path, port: int | None = None):
        self.workdir = Path(workdir)
        self.port = port or free_loopback_port()
        self.log_path = self.workdir / f"moto-s3-{self.port}.log"
        self._proc: subprocess.Popen | None = None

    @property
    def endpoint_url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}"

    @property
    def running(self) -> bool:
        return self._proc is not None and self._proc.poll() is None

    def start(self, timeout: float = 30.0) -> None:
        if self.running:
            return
        self.workdir.mkdir(parents=True, exist_ok=True)
        argv = [sys.executable, "-m", "moto.server", "-H", LOOPBACK, "-p", str(self.port)]
        env = dict(os.environ)
        env.pop("MOTO_PORT", None)
        with open(self.log_path, "ab") as log:
            self._proc = subprocess.Popen(
                argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
            )
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.answers():
                forget_s3_client_caches()
                return
            if self._proc.poll() is not None:
                break
            time.sleep(0.05)
        log_text = self.log_path.read_text(errors="replace")
        self.stop()
        raise RuntimeError(f"moto's S3 server on port {self.port} did not answer; its log:\n{log_text[-2000:]}")

    def stop(self, signum: int = signal.SIGTERM) -> None:
        """Stops the server at once; open connections drop."""
        if self._proc is not None:
            _stop_process(self._proc, signum=signum)
            self._proc = None

    def answers(self) -> bool:
        """True when the server answers an HTTP request (any status)."""
        try:
            with urllib.request.urlopen(f"{self.endpoint_url}/moto-api/config", timeout=1.0):
                return True
        except urllib.error.HTTPError:
            return True
        except OSError:
            return False

    def reset(self) -> None:
        """Empties the server: every bucket and object goes."""
        request = urllib.request.Request(f"{self.endpoint_url}/moto-api/reset", data=b"", method="POST")
        with urllib.request.urlopen(request, timeout=10.0) as reply:
            reply.read()
        forget_s3_client_caches()

    def env_vars(self) -> dict:
        """The variables that point boto3, s3fs and pyarrow at this server."""
        return {
            "AWS_ENDPOINT_URL": self.endpoint_url,
            "AWS_ENDPOINT_URL_S3": self.endpoint_url,
            "AWS_ACCESS_KEY_ID": self.access_key_id,
            "AWS_SECRET_ACCESS_KEY": self.secret_access_key,
            "AWS_DEFAULT_REGION": self.region,
            "AWS_REGION": self.region,
            "AWS_EC2_METADATA_DISABLED": "true",
        }

    def env(self, base: dict | None = None) -> dict:
        """A whole environment for a child process: `base` (os.environ by default) plus env_vars()."""
        env = dict(os.environ if base is None else base)
        self.apply_env(env)
        return env

    def apply_env(self, environ=None) -> None:
        """Sets env_vars() in `environ` (os.environ by default), in place."""
        environ = os.environ if environ is None else environ
        for name in self._conflicting_env:
            environ.pop(name, None)
        environ.update(self.env_vars())

    def client(self, **kwargs):
        """A boto3 S3 client for the test's own look at the server."""
        import boto3

        kwargs.setdefault("endpoint_url", self.endpoint_url)
        kwargs.setdefault("region_name", self.region)
        kwargs.setdefault("aws_access_key_id", self.access_key_id)
        kwargs.setdefault("aws_secret_access_key", self.secret_access_key)
        return boto3.client("s3", **kwargs)


def forget_s3_client_caches() -> None:
    """Drops fsspec's cached S3 filesystems and their listings.

    s3fs keeps one filesystem per set of options, with its connections and
    the listings it saw: after a restart or a reset both are stale. Nothing is
    imported here that the caller has not imported already.
    """
    s3fs = sys.modules.get("s3fs")
    if s3fs is None:
        return
    for fs in list(getattr(s3fs.S3FileSystem, "_cache", {}).values()):
        fs.invalidate_cache()
    s3fs.S3FileSystem.clear_instance_cache()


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
