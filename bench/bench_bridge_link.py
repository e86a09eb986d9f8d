"""QmtBridgeLink.call round trip against the same three commands through redis-py.

Starts its own redis-server and stand-in QMT agent on loopback, then times
``link.call("ping")`` and a plain Python function that issues the same DEL,
RPUSH and BRPOP with the same JSON encoding to the same agent, and stops both
processes.

A round trip takes most of a millisecond and its time depends on how the
agent's threads get scheduled, so the two sides alternate call by call (which
one goes first alternates too) and each side's figure is the median of its
per-call times: drift and bursts of load elsewhere hit both sides alike.
"""
import json
import statistics
import pathlib
import sys
import tempfile
import time
import uuid

import redis

from common import QUICK, print_rows

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO_ROOT / "standins"))
from local_services import LOOPBACK, QmtAgentProcess, RedisServer  # noqa: E402

from velmor_data.from_qmt.bridge_link import QmtBridgeLink

PREFIX = "velmor:qmt"
PAIRS = 300 if QUICK else 3000
WARMUP = 50 if QUICK else 300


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


def interleaved(name, ours, reference, reference_text, pairs=PAIRS):
    """Median ns per call of two callables, timed alternately call by call."""
    clock = time.perf_counter_ns
    t_ours, t_ref = [], []
    for i in range(pairs):
        first, second = ((ours, t_ours), (reference, t_ref)) if i % 2 == 0 else ((reference, t_ref), (ours, t_ours))
        for fn, times in (first, second):
            started = clock()
            fn()
            times.append(clock() - started)
    return {"name": name, "ours": statistics.median(t_ours), "ref": statistics.median(t_ref),
            "reference": reference_text}


def run():
    with tempfile.TemporaryDirectory(prefix="bench-qmt-") as workdir:
        server = RedisServer(pathlib.Path(workdir))
        server.start()
        agent = QmtAgentProcess(server, prefix=PREFIX)
        try:
            agent.start()
            port = server.port
            link = QmtBridgeLink(LOOPBACK, port)
            direct_call = make_direct_call(direct_client(port))
            # Warm both sides: connections made, agent threads and caches hot.
            for _ in range(WARMUP):
                link.call("ping")
                direct_call("ping")
            rows = [interleaved('call("ping")  (round trip via agent)', lambda: link.call("ping"),
                                lambda: direct_call("ping"), 'direct_call("ping")  (redis-py, median)')]
            link.close()
        finally:
            agent.stop()
            server.stop()
    return "QMT bridge round trip (ns per call; ref: DEL+RPUSH+BRPOP through redis-py)", rows


if __name__ == "__main__":
    print_rows(*run())
