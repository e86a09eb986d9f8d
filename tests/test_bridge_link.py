"""QmtBridgeLink against a real redis-server and the stand-in QMT agent.

Two kinds of peer answer the client here: the stand-in agent process (the
`qmt_agent` fixture, prefix "velmor:qmt"), and a `Responder` thread in this
file that plays the agent on a prefix of its own with replies scripted by the
test, so that every reply shape can be made on purpose.
"""

from __future__ import annotations

import contextlib
import importlib.util
import json
import math
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import types
import typing
import uuid

import pytest
import redis

from local_services import LOOPBACK, QmtAgentProcess, RedisServer, free_loopback_port
from velmor_data.from_qmt import bridge_link
from velmor_data.from_qmt.bridge_link import QmtBridgeLink

MODULE = "velmor_data.from_qmt.bridge_link"
MODULE_DOC = (
    "Redis RPC client for the Big QMT bridge agent (velmor-trader).\n"
    "\n"
    "Protocol matches ``velmor_trader.gateways.qmt.bridge_link.QmtBridgeLink``:\n"
    "- Requests: RPUSH ``{prefix}:req`` with JSON ``{id, op, params, ts}``\n"
    "- Replies:  BRPOP ``{prefix}:res:{id}`` (agent RPUSH + EXPIRE)\n"
    "\n"
    "Kept as a thin copy so velmor-data does not depend on velmor-trader.\n"
)
MISSING_REDIS = (
    "redis is required for source='qmt'. Install with: pip install velmor-data[qmt]  or  pip install redis"
)
HEX_ID = re.compile(r"[0-9a-f]{32}")


# --- helpers ----------------------------------------------------------------------

def unique_prefix() -> str:
    return f"test:{uuid.uuid4().hex[:12]}"


def link_for(server: RedisServer, prefix: str, **kwargs) -> QmtBridgeLink:
    return QmtBridgeLink(LOOPBACK, server.port, key_prefix=prefix, **kwargs)


class Responder:
    """Plays the agent for one prefix: `reply(request)` gives the raw reply text
    (or None for no reply), and every raw request text is kept in `requests`."""

    def __init__(self, server: RedisServer, prefix: str, reply):
        self.prefix = prefix
        self.reply = reply
        self.requests: list[str] = []
        self._client = server.client()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            item = self._client.blpop([f"{self.prefix}:req"], timeout=0.05)
            if item is None:
                continue
            raw = item[1]
            self.requests.append(raw)
            text = self.reply(json.loads(raw))
            if text is not None:
                res_key = f"{self.prefix}:res:{json.loads(raw)['id']}"
                self._client.rpush(res_key, text)
                self._client.expire(res_key, 60)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._client.close()


@pytest.fixture
def responder(redis_server):
    """responder(reply) -> a Responder on a fresh prefix, stopped after the test."""
    made = []

    def make(reply):
        made.append(Responder(redis_server, unique_prefix(), reply))
        return made[-1]

    yield make
    for r in made:
        r.close()


def traceback_entries(exc: BaseException) -> list[tuple[str, str]]:
    return [(frame.name, frame.filename) for frame in traceback.extract_tb(exc.__traceback__)]


CALL_ENTRY = (f"{MODULE}.QmtBridgeLink.call", "velmor_data/from_qmt/bridge_link")


def replies_with(obj):
    """A reply function answering every request with the JSON text of obj."""
    return lambda request: json.dumps(obj)


@contextlib.contextmanager
def commands_on(server: RedisServer, needle: str):
    """Collects, in server order, the commands that mention `needle` while the
    block runs (Redis MONITOR; a closing ECHO marks the end of the block)."""
    client = server.client()
    seen: list[list[str]] = []
    with client.monitor() as monitor:
        yield seen
        marker = f"end-of-block-{uuid.uuid4().hex}"
        client.echo(marker)
        while True:
            command = monitor.next_command()["command"]
            if marker in command:
                break
            if needle in command:
                seen.append(command.split(" "))
    client.close()


# --- the module and the class -------------------------------------------------------

def test_module_surface():
    assert bridge_link.__doc__ == MODULE_DOC
    assert QmtBridgeLink.__doc__ == "Thin Redis request/reply client for Big QMT bridge ops."
    assert QmtBridgeLink.__module__ == MODULE
    assert QmtBridgeLink.__mro__ == (QmtBridgeLink, object)
    for name, value in [("json", json), ("time", time), ("uuid", uuid), ("redis", redis),
                        ("Any", typing.Any), ("Dict", typing.Dict), ("Optional", typing.Optional)]:
        assert getattr(bridge_link, name) is value, name


@pytest.mark.parametrize("name, doc", [
    ("__init__", "QmtBridgeLink.__init__(self, str host: str = '127.0.0.1', int port: int = 6379, "
                 "str password: Optional[str] = None, int db: int = 5, str key_prefix: str = 'velmor:qmt', "
                 "double timeout: float = 30.0)"),
    ("res_key", "QmtBridgeLink.res_key(self, str req_id: str) -> str"),
    ("ping", "QmtBridgeLink.ping(self) -> Dict[str, Any]"),
    ("call", "QmtBridgeLink.call(self, str op: str, dict params: Optional[Dict[str, Any]] = None, "
             "float timeout: Optional[float] = None) -> Any"),
    ("close", "QmtBridgeLink.close(self) -> None"),
    ("req_key", "QmtBridgeLink.req_key(self) -> str"),
])
def test_method_objects(name, doc):
    attr = QmtBridgeLink.__dict__[name]
    func = attr.fget if isinstance(attr, property) else attr
    assert func.__name__ == name
    assert func.__qualname__ == f"QmtBridgeLink.{name}"
    assert func.__module__ == MODULE
    assert func.__doc__ == doc
    assert attr.__doc__ == doc


def test_call_annotations_and_binding():
    assert QmtBridgeLink.call.__annotations__ == {
        "op": "str", "params": "Optional[Dict[str, Any]]", "timeout": "Optional[float]", "return": "Any",
    }
    link = QmtBridgeLink()
    with pytest.raises(TypeError, match=r"^call\(\) takes at least 2 positional arguments \(1 given\)$"):
        link.call()


# --- construction -------------------------------------------------------------------------

@pytest.mark.parametrize("given, prefix, req_key, res_key", [
    ("velmor:qmt", "velmor:qmt", "velmor:qmt:req", "velmor:qmt:res:abc"),
    ("velmor:qmt:::", "velmor:qmt", "velmor:qmt:req", "velmor:qmt:res:abc"),
    ("a::b:", "a::b", "a::b:req", "a::b:res:abc"),
    (":", "", ":req", ":res:abc"),
    ("", "", ":req", ":res:abc"),
])
def test_key_prefix(given, prefix, req_key, res_key):
    link = QmtBridgeLink(key_prefix=given)
    assert link.key_prefix == prefix
    assert link.req_key == req_key
    assert link.res_key("abc") == res_key


def test_keys_follow_the_current_prefix_and_req_key_is_read_only():
    link = QmtBridgeLink()
    link.key_prefix = "other"
    assert (link.req_key, link.res_key("x1")) == ("other:req", "other:res:x1")
    with pytest.raises(AttributeError):
        link.req_key = "elsewhere:req"
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'req_id' has incorrect type (expected str, got NoneType)")):
        link.res_key(None)


def test_constructor_defaults_and_client_keywords():
    link = QmtBridgeLink()
    assert (link.key_prefix, link.timeout) == ("velmor:qmt", 30.0)
    assert type(link.timeout) is float
    assert isinstance(link._r, redis.Redis)
    kw = link._r.connection_pool.connection_kwargs
    assert (kw["host"], kw["port"], kw["db"]) == ("127.0.0.1", 6379, 5)
    assert kw["decode_responses"] is True
    assert kw["protocol"] == 2
    assert kw["password"] is None
    assert (kw["socket_connect_timeout"], kw["socket_timeout"]) == (5.0, 31.0)


@pytest.mark.parametrize("timeout, connect, socket_timeout", [
    (3, 3.0, 4.0), (30, 5.0, 31.0), (5, 5.0, 6.0), (0.25, 0.25, 1.25), (True, 1.0, 2.0),
])
def test_socket_timeouts_follow_the_instance_timeout(timeout, connect, socket_timeout):
    link = QmtBridgeLink(timeout=timeout)
    kw = link._r.connection_pool.connection_kwargs
    assert link.timeout == float(timeout) and type(link.timeout) is float
    assert (kw["socket_connect_timeout"], kw["socket_timeout"]) == (connect, socket_timeout)
    assert type(kw["socket_connect_timeout"]) is float and type(kw["socket_timeout"]) is float


def test_typed_constructor_arguments_are_converted():
    link = QmtBridgeLink("localhost", 6380.0, None, 7.9, "p", 2)
    kw = link._r.connection_pool.connection_kwargs
    assert (kw["host"], kw["port"], kw["db"]) == ("localhost", 6380, 7)
    assert type(kw["port"]) is int and type(kw["db"]) is int
    assert link.timeout == 2.0


@pytest.mark.parametrize("password, sent", [(None, None), ("", None), ("s3cret-pw", "s3cret-pw")])
def test_password_is_passed_only_when_non_empty(password, sent):
    link = QmtBridgeLink(password=password)
    assert link._r.connection_pool.connection_kwargs["password"] == sent
    assert "s3cret-pw" not in repr(link) and "s3cret-pw" not in repr(vars(link))


@pytest.mark.parametrize("kwargs, message", [
    ({"port": "x"}, "Argument 'port' has incorrect type (expected int, got str)"),
    ({"port": None}, "Argument 'port' has incorrect type (expected int, got NoneType)"),
    ({"db": "5"}, "Argument 'db' has incorrect type (expected int, got str)"),
    ({"host": None}, "Argument 'host' has incorrect type (expected str, got NoneType)"),
    ({"key_prefix": None}, "Argument 'key_prefix' has incorrect type (expected str, got NoneType)"),
    ({"password": 1234}, "Argument 'password' has incorrect type (expected str, got int)"),
    ({"timeout": "x"}, "must be real number, not str"),
    ({"timeout": None}, "must be real number, not NoneType"),
])
def test_constructor_rejects_wrong_types(kwargs, message):
    with pytest.raises(TypeError) as info:
        QmtBridgeLink(**kwargs)
    assert str(info.value) == message


def test_constructor_sends_nothing():
    # Nothing listens on this port: construction must still succeed.
    link = QmtBridgeLink(LOOPBACK, free_loopback_port(), timeout=1)
    assert link.req_key == "velmor:qmt:req"


# --- the request on the wire ---------------------------------------------------------------

@pytest.mark.parametrize("params, sent", [
    (None, {}),
    ({}, {}),
    ({"name": "招商银行", "codes": ["600036.SH"], "n": 2, "x": 1.5, "f": None, "b": True},
     {"name": "招商银行", "codes": ["600036.SH"], "n": 2, "x": 1.5, "f": None, "b": True}),
])
def test_request_text(redis_server, responder, params, sent):
    agent = responder(replies_with({"ok": True, "data": 1}))
    link = link_for(redis_server, agent.prefix, timeout=5)
    before = time.time()
    assert link.call("get_quote", params) == 1
    after = time.time()

    [text] = agent.requests
    request = json.loads(text)
    assert list(request) == ["id", "op", "params", "ts"]
    assert HEX_ID.fullmatch(request["id"])
    assert request["op"] == "get_quote" and request["params"] == sent
    assert type(request["ts"]) is float and before <= request["ts"] <= after
    # Exactly the standard encoder's text: ", " and ": ", non-ASCII as itself.
    assert text == json.dumps(request, ensure_ascii=False)
    if params:
        assert "招商银行" in text and "\\u" not in text


def test_each_call_has_a_fresh_id(redis_server, responder):
    agent = responder(replies_with({"ok": True}))
    link = link_for(redis_server, agent.prefix, timeout=5)
    for _ in range(3):
        link.call("noop")
    ids = [json.loads(t)["id"] for t in agent.requests]
    assert len(set(ids)) == 3


@pytest.mark.parametrize("instance_timeout, call_timeout, brpop_seconds", [
    (30.0, None, "30"),
    (3, None, "3"),
    (30.0, 2.9, "2"),
    (30.0, 0.5, "1"),
    (30.0, 0, "1"),
    (30.0, -3, "1"),
    (1.5, 7, "7"),
])
def test_commands_of_a_call(redis_server, responder, instance_timeout, call_timeout, brpop_seconds):
    agent = responder(replies_with({"ok": True, "data": "done"}))
    link = link_for(redis_server, agent.prefix, timeout=instance_timeout)
    with commands_on(redis_server, agent.prefix) as seen:
        assert link.call("op1", timeout=call_timeout) == "done"
    req_id = json.loads(agent.requests[0])["id"]
    res_key = f"{agent.prefix}:res:{req_id}"
    # The responder's own BLPOP, RPUSH of the reply and EXPIRE are left out.
    client_commands = [c[:2] if c[0] == "RPUSH" else c for c in seen
                       if c[0] in ("DEL", "BRPOP") or c[:2] == ["RPUSH", link.req_key]]
    assert client_commands == [["DEL", res_key], ["RPUSH", link.req_key], ["BRPOP", res_key, brpop_seconds]]


def test_ping_sends_ping_with_no_params(redis_server, responder):
    agent = responder(replies_with({"ok": True, "data": {"pong": 1}}))
    assert link_for(redis_server, agent.prefix).ping() == {"pong": 1}
    request = json.loads(agent.requests[0])
    assert (request["op"], request["params"]) == ("ping", {})


def test_unencodable_params_raise_the_encoders_error(redis_server, responder):
    agent = responder(replies_with({"ok": True}))
    link = link_for(redis_server, agent.prefix, timeout=5)
    with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
        link.call("op", {"x": object()})
    assert redis_server.client().llen(link.req_key) == 0 and agent.requests == []


@pytest.mark.parametrize("kwargs, message", [
    ({"op": None}, "Argument 'op' has incorrect type (expected str, got NoneType)"),
    ({"op": "x", "params": [1]}, "Argument 'params' has incorrect type (expected dict, got list)"),
    ({"op": "x", "timeout": "1"}, "Argument 'timeout' has incorrect type (expected float, got str)"),
])
def test_call_rejects_wrong_types(kwargs, message):
    with pytest.raises(TypeError) as info:
        QmtBridgeLink(port=free_loopback_port()).call(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("wait, error", [(math.nan, ValueError), (math.inf, OverflowError)])
def test_a_wait_that_is_no_number_of_seconds_fails_before_sending(redis_server, wait, error):
    # A request pushed now could never be waited for: the caller would be told
    # it failed while the agent still carries the operation out.
    prefix = unique_prefix()
    link = link_for(redis_server, prefix)
    with commands_on(redis_server, prefix) as seen:
        with pytest.raises(error):
            link.call("place_order", {"qty": 100}, timeout=wait)
    assert seen == []


# --- replies ---------------------------------------------------------------------------------

@pytest.mark.parametrize("reply, expected", [
    ({"ok": True, "data": {"a": [1, 2]}}, {"a": [1, 2]}),
    ({"ok": True, "data": [1, "二", None]}, [1, "二", None]),
    ({"ok": True}, None),
    ({"ok": 1, "data": "text"}, "text"),
    ({"ok": "yes", "data": 0, "extra": "ignored"}, 0),
])
def test_successful_replies_return_data(redis_server, responder, reply, expected):
    agent = responder(replies_with(reply))
    assert link_for(redis_server, agent.prefix, timeout=5).call("query") == expected


@pytest.mark.parametrize("reply, message", [
    ({"ok": False, "error": "no such account"}, "no such account"),
    ({"ok": 0, "error": "bad order"}, "bad order"),
    ({"error": "ok missing"}, "ok missing"),
    ({"ok": False}, "RPC op=query failed"),
    ({"ok": False, "error": None}, "RPC op=query failed"),
    ({"ok": None, "error": ""}, "RPC op=query failed"),
    ({"ok": [], "data": 5}, "RPC op=query failed"),
])
def test_failed_replies_raise_runtime_error(redis_server, responder, reply, message):
    agent = responder(replies_with(reply))
    with pytest.raises(RuntimeError) as info:
        link_for(redis_server, agent.prefix, timeout=5).call("query")
    assert type(info.value) is RuntimeError and str(info.value) == message


def test_a_rebound_error_class_raises_as_the_statement_would(redis_server, responder, monkeypatch):
    # `raise RuntimeError(message)` with RuntimeError rebound to str: the
    # interpreter's TypeError, not a SystemError.
    agent = responder(replies_with({"ok": False, "error": "refused"}))
    monkeypatch.setattr(bridge_link, "RuntimeError", str, raising=False)
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        link_for(redis_server, agent.prefix, timeout=5).call("query")


@pytest.mark.parametrize("raw, error", [("not json", json.JSONDecodeError), ("[1, 2]", AttributeError)])
def test_replies_that_are_not_json_objects(redis_server, responder, raw, error):
    agent = responder(lambda request: raw)
    with pytest.raises(error):
        link_for(redis_server, agent.prefix, timeout=5).call("query")


@pytest.mark.parametrize("data, expected", [({"ok": True, "data": {"a": 1}}, {"a": 1}), ({"ok": True}, None)])
def test_ping_result(redis_server, responder, data, expected):
    agent = responder(replies_with(data))
    assert link_for(redis_server, agent.prefix, timeout=5).ping() == expected


@pytest.mark.parametrize("data, type_name", [("pong", "str"), ([1], "list"), (7, "int")])
def test_ping_result_must_be_a_dict(redis_server, responder, data, type_name):
    agent = responder(replies_with({"ok": True, "data": data}))
    with pytest.raises(TypeError) as info:
        link_for(redis_server, agent.prefix, timeout=5).ping()
    assert str(info.value) == f"Expected dict, got {type_name}"
    assert traceback_entries(info.value)[-1][0] == f"{MODULE}.QmtBridgeLink.ping"


def test_a_stale_reply_is_never_returned(redis_server, responder, monkeypatch):
    fixed = uuid.UUID("0123456789abcdef0123456789abcdef")
    monkeypatch.setattr(bridge_link, "uuid", types.SimpleNamespace(uuid4=lambda: fixed))
    agent = responder(replies_with({"ok": True, "data": "fresh"}))
    client = redis_server.client()
    res_key = f"{agent.prefix}:res:{fixed.hex}"
    client.rpush(res_key, json.dumps({"ok": True, "data": "stale"}), json.dumps({"ok": True, "data": "stale"}))
    link = link_for(redis_server, agent.prefix, timeout=5)
    assert link.call("query") == "fresh"
    assert client.exists(res_key) == 0


# --- a call that times out: the request is withdrawn ------------------------------------------

WITHDRAWN = "withdrawn: the agent never received it"
TAKEN = "not withdrawn: the agent had already taken it, and it may still run"
OUTCOME_UNKNOWN = "withdrawal failed: whether the agent received it, and may still run it, is unknown"


def timeout_message(shown, op, req_id):
    return f"QMT Redis RPC timeout after {shown}s (op={op}, id={req_id}). Is the Big QMT bridge agent running?"


def timed_out_id(error: TimeoutError) -> str:
    return re.search(r", id=([0-9a-f]{32})\)", str(error)).group(1)


@pytest.mark.parametrize("instance_timeout, call_timeout, shown", [(30.0, 0.5, "0.5"), (1, None, "1.0")])
def test_a_timed_out_request_is_withdrawn(redis_server, instance_timeout, call_timeout, shown):
    # Nobody serves the prefix. A wait under a second lasts BRPOP's one second.
    link = link_for(redis_server, unique_prefix(), timeout=instance_timeout)
    started = time.monotonic()
    with commands_on(redis_server, link.req_key) as seen:
        with pytest.raises(TimeoutError) as info:
            link.call("place_order", {"qty": 100}, timeout=call_timeout)
    elapsed = time.monotonic() - started
    assert type(info.value) is TimeoutError
    req_id = timed_out_id(info.value)
    assert str(info.value) == timeout_message(shown, "place_order", req_id)
    assert info.value.__notes__ == [WITHDRAWN]
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert redis_server.client().llen(link.req_key) == 0
    assert 0.9 < elapsed < 10
    assert traceback_entries(info.value)[-1] == CALL_ENTRY
    # LREM of exactly the text pushed, one occurrence, after the push.
    [push, withdrawal] = [" ".join(c) for c in seen if c[0] in ("RPUSH", "LREM")]
    assert push.startswith(f"RPUSH {link.req_key} ")
    assert withdrawal == f"LREM {link.req_key} 1 " + push[len(f"RPUSH {link.req_key} "):]
    assert req_id in withdrawal


def test_an_agent_started_after_the_timeout_finds_nothing_to_run(redis_server):
    prefix = unique_prefix()
    link = link_for(redis_server, prefix, timeout=0.5)
    with pytest.raises(TimeoutError) as info:
        link.call("place_order", {"qty": 100})
    req_id = timed_out_id(info.value)
    agent = QmtAgentProcess(redis_server, prefix=prefix)
    agent.start()
    try:
        # The agent takes requests in order: once it answered a ping, it has
        # seen everything queued before it.
        assert link.call("ping", timeout=10)["agent"] == "qmt-agent-standin"
    finally:
        agent.stop()
    client = redis_server.client()
    assert client.exists(link.res_key(req_id)) == 0  # the order was never answered, so never run
    assert client.llen(link.req_key) == 0


def test_a_request_the_agent_took_may_still_run(qmt_agent, redis_server):
    # The stand-in takes the request at once, then stays silent past the wait.
    link = QmtBridgeLink(LOOPBACK, redis_server.port, timeout=10)
    with pytest.raises(TimeoutError) as info:
        link.call("sleep", {"seconds": 2.5}, timeout=1)
    req_id = timed_out_id(info.value)
    assert str(info.value) == timeout_message("1.0", "sleep", req_id)
    assert info.value.__notes__ == [TAKEN]
    # It did run: its late reply waits under its key until the agent's expiry removes it.
    client = redis_server.client()
    deadline = time.monotonic() + 10
    while not client.exists(link.res_key(req_id)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert json.loads(client.lindex(link.res_key(req_id), 0)) == {"ok": True, "data": {"slept": 2.5}}
    assert 0 < client.ttl(link.res_key(req_id)) <= 60


def test_redis_stopped_before_the_withdrawal(own_redis):
    # The server goes away after the push: whether the agent got the request
    # is unknown, and the call still fails with its TimeoutError.
    link = QmtBridgeLink(LOOPBACK, own_redis.port, key_prefix=unique_prefix(), timeout=1)
    lrem = link._r.lrem

    def stop_then_lrem(*args, **kwargs):
        own_redis.stop()
        return lrem(*args, **kwargs)

    link._r.lrem = stop_then_lrem
    started = time.monotonic()
    with pytest.raises(TimeoutError) as info:
        link.call("place_order", {"qty": 100})
    assert time.monotonic() - started < 8
    error = info.value
    assert type(error) is TimeoutError
    assert str(error) == timeout_message("1.0", "place_order", timed_out_id(error))
    assert error.__notes__ == [OUTCOME_UNKNOWN]
    assert isinstance(error.__cause__, redis.ConnectionError)
    assert error.__context__ is error.__cause__ and error.__suppress_context__
    assert traceback_entries(error)[-1] == CALL_ENTRY


def test_only_redis_errors_are_held_back_by_the_withdrawal(redis_server):
    # Anything else the withdrawal raises (an interrupt, a bug) is the call's result.
    link = link_for(redis_server, unique_prefix(), timeout=0.5)

    def interrupted(*args):
        raise KeyboardInterrupt

    link._r.lrem = interrupted
    with pytest.raises(KeyboardInterrupt) as info:
        link.call("op")
    assert info.value.__context__ is None and not hasattr(info.value, "__notes__")


# --- the stand-in agent ---------------------------------------------------------------------

def test_ping_the_agent(qmt_agent, redis_server):
    data = QmtBridgeLink(LOOPBACK, redis_server.port, timeout=10).ping()
    assert data["agent"] == "qmt-agent-standin"
    assert isinstance(data["server_time"], float)


def test_agent_echo_and_unknown_op(qmt_agent, redis_server):
    link = QmtBridgeLink(LOOPBACK, redis_server.port, timeout=10)
    params = {"text": "平安银行 – ünïcode", "nested": {"list": [1, 2.5, None, False]}}
    assert link.call("echo", params) == params
    with pytest.raises(RuntimeError, match=r"^unknown op 'no_such_op'"):
        link.call("no_such_op")


def test_agent_financial_data(qmt_agent, redis_server):
    link = QmtBridgeLink(LOOPBACK, redis_server.port, timeout=10)
    params = {"stock_code": "600000.SH", "tables": ["capital", "income"], "columns": ["total_capital", "revenue"]}
    if importlib.util.find_spec("velmor_data.from_qmt.ledgerbook") is None:
        with pytest.raises(RuntimeError, match="ledgerbook is not available"):
            link.call("get_financial_data", params)
        pytest.skip("velmor_data.from_qmt.ledgerbook is not built")
    data = link.call("get_financial_data", params)
    assert data["fields"] == ["CAPITALSTRUCTURE.total_capital", "ASHAREINCOME.revenue"]
    assert set(data["values"]) == set(data["fields"])
    assert all(len(v) == len(data["report_dates"]) for v in data["values"].values())
    with pytest.raises(RuntimeError, match=r"^Unknown QMT financial dataset `dividends`"):
        link.call("get_financial_data", {"stock_code": "600000.SH", "tables": ["dividends"]})


def test_many_concurrent_callers_each_get_their_own_reply(qmt_agent, redis_server):
    links = [QmtBridgeLink(LOOPBACK, redis_server.port, timeout=20) for _ in range(3)]
    threads_per_link, calls_per_thread = 8, 12
    results: dict[str, object] = {}
    errors: list[BaseException] = []
    start = threading.Barrier(len(links) * threads_per_link)

    def worker(link, worker_id):
        try:
            start.wait()
            for n in range(calls_per_thread):
                token = f"{worker_id}-{n}"
                # Some calls are slow, so replies come back out of order.
                if n % 4 == 0:
                    link.call("sleep", {"seconds": 0.05})
                results[token] = link.call("echo", {"token": token, "who": worker_id})
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(link, f"{i}.{t}"))
               for i, link in enumerate(links) for t in range(threads_per_link)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    expected = {f"{i}.{t}-{n}" for i in range(len(links)) for t in range(threads_per_link)
                for n in range(calls_per_thread)}
    assert set(results) == expected
    assert all(results[token] == {"token": token, "who": token.rsplit("-", 1)[0]} for token in expected)


def test_a_slow_operation_does_not_hold_up_others(qmt_agent, redis_server):
    link = QmtBridgeLink(LOOPBACK, redis_server.port, timeout=10)
    slow = threading.Thread(target=link.call, args=("sleep", {"seconds": 2}))
    slow.start()
    time.sleep(0.2)
    started = time.monotonic()
    assert link.call("echo", {"n": 1}) == {"n": 1}
    assert time.monotonic() - started < 1.5
    slow.join(10)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_agent_on_its_own_prefix_stops_cleanly(redis_server, signum):
    prefix = unique_prefix()
    agent = QmtAgentProcess(redis_server, prefix=prefix)
    agent.start()
    try:
        link = link_for(redis_server, prefix + ":::", timeout=10)
        assert link.call("echo", {"p": prefix}) == {"p": prefix}
    finally:
        code = agent.stop(signum)
    assert code == 0


# --- closing ---------------------------------------------------------------------------------

class _FailingClient:
    def __init__(self, error):
        self.error = error

    def close(self):
        raise self.error


@pytest.mark.parametrize("error", [RuntimeError("close failed"), redis.ConnectionError("gone"), OSError(9, "bad fd")])
def test_close_swallows_exception_family_errors(error):
    link = QmtBridgeLink()
    link._r = _FailingClient(error)
    assert link.close() is None


def test_close_without_a_client_and_with_keyboard_interrupt():
    link = QmtBridgeLink()
    del link._r
    assert link.close() is None
    link._r = _FailingClient(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        link.close()


def test_close_then_call_again(qmt_agent, redis_server):
    link = QmtBridgeLink(LOOPBACK, redis_server.port, timeout=10)
    assert link.call("echo", {"a": 1}) == {"a": 1}
    assert link.close() is None
    assert link.call("echo", {"a": 2}) == {"a": 2}


# --- Redis trouble ---------------------------------------------------------------------------

def test_redis_down_then_back(qmt_agent, redis_server):
    link = QmtBridgeLink(LOOPBACK, redis_server.port, timeout=5)
    assert link.call("echo", {"before": True}) == {"before": True}
    redis_server.stop()
    try:
        with pytest.raises(redis.ConnectionError) as info:
            link.call("echo", {"during": True})
        assert isinstance(info.value, redis.RedisError)
        assert CALL_ENTRY in traceback_entries(info.value)  # passed through, with our entry added
    finally:
        redis_server.start()
    assert link.call("echo", {"after": True}) == {"after": True}
    assert isinstance(link.ping(), dict)


@pytest.fixture
def own_redis(tmp_path):
    """A redis-server of the test's own, which it may freeze."""
    server = RedisServer(tmp_path)
    server.start()
    yield server
    server.stop()


@pytest.mark.parametrize("stalled_at", ["rpush", "brpop"])
def test_nothing_is_retried_against_a_stalled_server(own_redis, stalled_at):
    # The server hangs as the request is pushed, or while the reply is
    # awaited: the call fails after the socket timeout (instance timeout 2:
    # 3 s), having sent each command once, so the agent's list holds the
    # request at most once when the server goes on.
    link = QmtBridgeLink(LOOPBACK, own_redis.port, key_prefix=unique_prefix(), timeout=2)
    command = getattr(link._r, stalled_at)
    stall = []

    def stall_then_send(*args, **kwargs):
        stall.append(own_redis.stall(6))
        return command(*args, **kwargs)

    setattr(link._r, stalled_at, stall_then_send)
    start = time.monotonic()
    with pytest.raises(redis.TimeoutError):
        link.call("order", {"qty": 1})
    took = time.monotonic() - start
    stall[0].join()
    assert took < 2 + 3 + 1, took
    queued = redis.Redis(LOOPBACK, own_redis.port, db=5, decode_responses=True).lrange(link.req_key, 0, -1)
    assert [json.loads(r)["op"] for r in queued] in ([], ["order"])


@pytest.fixture(scope="module")
def password_server(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis-auth"), extra_args=("--requirepass", "s3cret-pw"))
    server.start()
    yield server
    server.stop()


@pytest.mark.parametrize("password, error", [
    ("s3cret-pw", TimeoutError),  # authenticated; nobody answers
    ("wrong-pw", redis.AuthenticationError),
    ("", redis.AuthenticationError),
    (None, redis.AuthenticationError),
])
def test_password(password_server, password, error):
    link = QmtBridgeLink(LOOPBACK, password_server.port, password, key_prefix=unique_prefix(), timeout=0.5)
    with pytest.raises(error) as info:
        link.call("ping")
    assert "s3cret-pw" not in str(info.value) and "wrong-pw" not in str(info.value)


# --- without redis-py -------------------------------------------------------------------------

def test_import_without_redis():
    script = textwrap.dedent(f"""
        import sys
        sys.modules["redis"] = None
        try:
            import {MODULE}
        except ImportError as exc:
            assert type(exc) is ImportError, type(exc)
            print(str(exc))
            print(type(exc.__cause__).__name__, exc.__cause__ is exc.__context__, exc.__suppress_context__)
            print("{MODULE}" in sys.modules)
        else:
            print("imported")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [MISSING_REDIS, "ModuleNotFoundError True True", "False"]
