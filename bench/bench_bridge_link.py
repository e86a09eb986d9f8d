"""QmtBridgeLink.call round trip against the same three commands through redis-py.

Starts its own redis-server and stand-in QMT agent on loopback, then times
``link.call("ping")`` and a plain Python function that issues the same DEL,
RPUSH and BRPOP with the same JSON encoding to the same agent, alternately in
rounds (common.compare), and stops both processes.
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import redis

from common import compare, print_rows

from velmor_data.from_qmt.bridge_link import QmtBridgeLink

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
LOOPBACK = "127.0.0.1"
PREFIX = "velmor:qmt"
LOOPS = 1000


def _free_port():
    with socket.socket() as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]


def _wait(check, what, proc, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    raise RuntimeError(f"{what} did not come up")


def _start_services(workdir):
    port = _free_port()
    server = subprocess.Popen(
        [shutil.which("redis-server") or "/usr/bin/redis-server", "--bind", LOOPBACK, "--port", str(port),
         "--save", "", "--appendonly", "no", "--daemonize", "no", "--dir", workdir],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    probe = redis.Redis(host=LOOPBACK, port=port, retry=None)

    def answers():
        try:
            return probe.ping()
        except redis.RedisError:
            return False

    _wait(answers, "redis-server", server)
    log_path = pathlib.Path(workdir) / "agent.log"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT / "standins"), env.get("PYTHONPATH")]))
    with open(log_path, "wb") as log:
        agent = subprocess.Popen(
            [sys.executable, "-m", "qmt_agent_standin", "--host", LOOPBACK, "--port", str(port),
             "--db", "5", "--prefix", PREFIX],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    _wait(lambda: " ready: " in log_path.read_text(), "the stand-in QMT agent", agent)
    return port, [agent, server]


def _stop(procs):
    for proc in procs:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def direct_client(port, timeout=30.0):
    """A redis-py client made as QmtBridgeLink makes its own."""
    return redis.Redis(host=LOOPBACK, port=port, db=5, decode_responses=True,
                       socket_connect_timeout=min(timeout, 5.0), socket_timeout=timeout + 1.0, protocol=2)


def make_direct_call(r, prefix=PREFIX, timeout=30.0):
    """The same steps as QmtBridgeLink.call, written out in Python over redis-py."""
    def direct_call(op, params=None):
        req_id = uuid.uuid4().hex
        req = {"id": req_id, "op": op, "params": params or {}, "ts": time.time()}
        res_key = f"{prefix}:res:{req_id}"
        r.delete(res_key)
        r.rpush(f"{prefix}:req", json.dumps(req, ensure_ascii=False))
        res = r.brpop([res_key], timeout=max(1, int(timeout)))
        if not res:
            raise TimeoutError(f"no reply to {op}")
        _, raw = res
        reply = json.loads(raw)
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error") or f"RPC op={op} failed")
        return reply.get("data")
    return direct_call


def run():
    with tempfile.TemporaryDirectory(prefix="bench-qmt-") as workdir:
        port, procs = _start_services(workdir)
        try:
            link = QmtBridgeLink(LOOPBACK, port)
            direct_call = make_direct_call(direct_client(port))
            ns = {"link": link, "direct_call": direct_call}
            # Warm both sides: connections made, agent threads and caches hot.
            for _ in range(200):
                link.call("ping")
                direct_call("ping")
            rows = [compare('call("ping")  (round trip via agent)', 'link.call("ping")', 'direct_call("ping")',
                            ns, loops=LOOPS)]
            link.close()
        finally:
            _stop(procs)
    return "QMT bridge round trip (ns per call; ref: DEL+RPUSH+BRPOP through redis-py)", rows


if __name__ == "__main__":
    print_rows(*run())
