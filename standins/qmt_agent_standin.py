"""Stand-in for the Big QMT bridge agent.

The real agent runs beside a Big QMT terminal and serves its operations to
clients that only share a Redis server with it. This stand-in speaks the same
protocol from the agent's side, answers from a small made-up data set, and
runs anywhere Redis does: tests, benchmarks and the tour start it as

    python -m qmt_agent_standin --host 127.0.0.1 --port 6379 --db 5 --prefix velmor:qmt

with this folder on the path. It is never installed with velmor_data.

The protocol, agent side (P is the key prefix):

1. BLPOP ``P:req``. Each element is the text of one JSON request
   ``{"id": ..., "op": ..., "params": {...}, "ts": ...}``; clients RPUSH, so
   BLPOP takes requests in arrival order.
2. Run the operation ``op`` with ``params``.
3. RPUSH the JSON reply to ``P:res:{id}``, then EXPIRE that key, so a reply
   that nobody collects (the client gave up waiting) does not stay forever.
   A reply is ``{"ok": true, "data": ...}`` or ``{"ok": false, "error": "..."}``.

A client that gives up waiting takes its request back off ``P:req`` (LREM of
the text it pushed), so a request the agent has not taken by then never runs;
one it took runs to the end, and its reply expires unread.

Every request is served on a thread of its own, so a slow operation ("sleep")
never holds up the others. SIGTERM or SIGINT stops the agent within about a
second; requests still in the list stay there for the next agent.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import signal
import sys
import threading
import time

import redis

AGENT_NAME = "qmt-agent-standin"
REPLY_TTL_SECONDS = 60
# BLPOP wakes up at least this often to notice a stop request.
POLL_SECONDS = 1
MAX_SLEEP_SECONDS = 60.0


class OperationError(Exception):
    """A request the agent understood but cannot serve; its text is the reply's error."""


# --- the made-up market -------------------------------------------------------

# stock code -> (name, yearly revenue in CNY). Every figure the agent reports
# is derived from these two values and the field name, so answers are stable
# from run to run.
STOCKS = {
    "600000.SH": ("浦发银行", 1.71e11),
    "600519.SH": ("贵州茅台", 1.51e11),
    "000001.SZ": ("平安银行", 1.47e11),
    "000858.SZ": ("五粮液", 8.32e10),
    "300750.SZ": ("宁德时代", 4.01e11),
}

# The four latest quarter ends of the stand-in's calendar, newest first.
REPORT_DATES = ["20250930", "20250630", "20250331", "20241231"]


def _field_weight(field: str) -> float:
    """A stable number in [0.02, 1.0) for a field, from its name alone."""
    digest = hashlib.sha256(field.encode("utf-8")).digest()
    return 0.02 + 0.98 * int.from_bytes(digest[:4], "big") / 2**32


def _field_value(field: str, revenue: float, period: int) -> float:
    """A plausible figure for one field of one stock in one period (0 = newest)."""
    table = field.partition(".")[0]
    weight = _field_weight(field)
    drift = 1.0 - 0.03 * period
    if table == "PERSHAREINDEX":
        # Per-share amounts and ratios: small numbers.
        return round(20.0 * weight * drift, 4)
    if table == "CAPITALSTRUCTURE":
        # Share counts: in the billions, unchanged between quarters mostly.
        return float(round(revenue / 40.0 * weight, -4))
    return round(revenue * weight * drift, 2)


# --- operations ---------------------------------------------------------------

def op_ping(params: dict, stop: threading.Event) -> dict:
    return {"agent": AGENT_NAME, "pid": os.getpid(), "server_time": time.time()}


def op_echo(params: dict, stop: threading.Event) -> dict:
    return params


def op_sleep(params: dict, stop: threading.Event) -> dict:
    seconds = params.get("seconds", 0)
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise OperationError("sleep: 'seconds' must be a number")
    if not 0 <= seconds <= MAX_SLEEP_SECONDS:
        raise OperationError(f"sleep: 'seconds' must be between 0 and {MAX_SLEEP_SECONDS:g}")
    stop.wait(seconds)
    return {"slept": seconds}


def op_get_financial_data(params: dict, stop: threading.Event) -> dict:
    """Financial tables of one stock, in the shape of the terminal's raw financial data.

    params: "stock_code" (e.g. "600000.SH"), "tables" (dataset aliases or
    table names, e.g. ["balance", "income"]), optional "columns" (bare or
    "TABLE.column" names). data: the stock, its report dates (newest first),
    the resolved fields, and one value per report date for each field.
    """
    try:
        from velmor_data.from_qmt.ledgerbook import field_list_for_tables, resolve_table
    except ImportError as exc:
        raise OperationError(f"velmor_data.from_qmt.ledgerbook is not available: {exc}") from exc

    stock_code = params.get("stock_code")
    if stock_code not in STOCKS:
        raise OperationError(f"unknown stock_code {stock_code!r}; known: {', '.join(sorted(STOCKS))}")
    tables = params.get("tables") or []
    if not isinstance(tables, list):
        raise OperationError("get_financial_data: 'tables' must be a list")
    columns = params.get("columns")
    if columns is not None and not isinstance(columns, list):
        raise OperationError("get_financial_data: 'columns' must be a list")

    name, revenue = STOCKS[stock_code]
    fields = field_list_for_tables([resolve_table(str(t)) for t in tables], columns)
    values = {
        field: [_field_value(field, revenue, period) for period in range(len(REPORT_DATES))]
        for field in fields
    }
    return {
        "stock_code": stock_code,
        "name": name,
        "report_dates": REPORT_DATES,
        "fields": fields,
        "values": values,
    }


OPERATIONS = {
    "ping": op_ping,
    "echo": op_echo,
    "sleep": op_sleep,
    "get_financial_data": op_get_financial_data,
}


def run_operation(request: dict, stop: threading.Event) -> dict:
    """The reply object for one request."""
    op = request.get("op")
    params = request.get("params")
    if params is None:
        params = {}
    handler = OPERATIONS.get(op) if isinstance(op, str) else None
    if handler is None:
        return {"ok": False, "error": f"unknown op {op!r}; known: {', '.join(sorted(OPERATIONS))}"}
    if not isinstance(params, dict):
        return {"ok": False, "error": f"op={op}: params must be a JSON object"}
    try:
        return {"ok": True, "data": handler(params, stop)}
    except (OperationError, ValueError) as exc:
        # ledgerbook reports unknown datasets as ValueError: its text is meant for the caller.
        return {"ok": False, "error": str(exc)}
    except Exception as exc:  # keep serving; the caller learns what went wrong
        return {"ok": False, "error": f"op={op}: {type(exc).__name__}: {exc}"}


# --- the serving loop -----------------------------------------------------------

def serve_request(client: redis.Redis, prefix: str, raw: str, stop: threading.Event) -> None:
    try:
        request = json.loads(raw)
        req_id = request["id"]
        if not isinstance(req_id, str) or not req_id:
            raise ValueError("id must be a non-empty string")
    except (ValueError, TypeError, KeyError) as exc:
        # Without an id there is no reply key to answer on.
        print(f"{AGENT_NAME}: dropped a malformed request ({exc})", file=sys.stderr, flush=True)
        return
    reply = run_operation(request, stop)
    res_key = f"{prefix}:res:{req_id}"
    try:
        text = json.dumps(reply, ensure_ascii=False)
    except (TypeError, ValueError) as exc:
        text = json.dumps({"ok": False, "error": f"reply is not JSON: {exc}"})
    try:
        # One transaction, so a reply never lands without its expiry.
        pipe = client.pipeline(transaction=True)
        pipe.rpush(res_key, text)
        pipe.expire(res_key, REPLY_TTL_SECONDS)
        pipe.execute()
    except redis.RedisError as exc:
        print(f"{AGENT_NAME}: could not reply to {req_id}: {exc}", file=sys.stderr, flush=True)


def wait_for_redis(client: redis.Redis, stop: threading.Event) -> bool:
    while not stop.is_set():
        try:
            client.ping()
            return True
        except redis.RedisError:
            stop.wait(0.1)
    return False


def serve(client: redis.Redis, prefix: str, stop: threading.Event) -> None:
    req_key = f"{prefix}:req"
    while not stop.is_set():
        try:
            item = client.blpop([req_key], timeout=POLL_SECONDS)
        except (redis.ConnectionError, redis.TimeoutError):
            # Redis went away: keep trying until it is back (or we are told to stop).
            stop.wait(0.2)
            continue
        if item is None:
            continue
        _key, raw = item
        threading.Thread(target=serve_request, args=(client, prefix, raw, stop), daemon=True).start()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="qmt_agent_standin", description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=6379)
    parser.add_argument("--db", type=int, default=5)
    parser.add_argument("--prefix", default="velmor:qmt", help="key prefix shared with the clients")
    args = parser.parse_args(argv)
    prefix = args.prefix.rstrip(":")

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())

    client = redis.Redis(
        host=args.host,
        port=args.port,
        db=args.db,
        decode_responses=True,
        socket_connect_timeout=2.0,
        socket_timeout=POLL_SECONDS + 5.0,
        protocol=2,
    )
    if not wait_for_redis(client, stop):
        return 0
    print(f"{AGENT_NAME} ready: serving {prefix}:req on {args.host}:{args.port} db {args.db}", flush=True)
    try:
        serve(client, prefix, stop)
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
