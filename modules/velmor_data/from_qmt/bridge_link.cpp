// velmor_data.from_qmt.bridge_link: QmtBridgeLink, the request/reply client of
// the Big QMT bridge agent. A request goes onto one Redis list, its reply
// comes back on a list of its own, named by the request id.
#include "module_frame/frame.hpp"

using namespace vf;
using namespace vf::literals;

namespace {

constexpr const char* kModuleDoc =
    "Redis RPC client for the Big QMT bridge agent (velmor-trader).\n"
    "\n"
    "Protocol matches ``velmor_trader.gateways.qmt.bridge_link.QmtBridgeLink``:\n"
    "- Requests: RPUSH ``{prefix}:req`` with JSON ``{id, op, params, ts}``\n"
    "- Replies:  BRPOP ``{prefix}:res:{id}`` (agent RPUSH + EXPIRE)\n"
    "\n"
    "Kept as a thin copy so velmor-data does not depend on velmor-trader.\n";

constexpr const char* kRedisMissing =
    "redis is required for source='qmt'. Install with: pip install velmor-data[qmt]  or  pip install redis";

// The note on a TimeoutError of `call`: what became of the request.
constexpr const char* kWithdrawn = "withdrawn: the agent never received it";
constexpr const char* kTaken = "not withdrawn: the agent had already taken it, and it may still run";
constexpr const char* kOutcomeUnknown =
    "withdrawal failed: whether the agent received it, and may still run it, is unknown";

// raise error from cause, inside the except block that handles cause.
void raise_caused_by(const Ref& error, PyObject* cause) {
    if (!error || failed()) return;
    if (PyExceptionInstance_Check(error.ptr())) PyException_SetCause(error.ptr(), Py_NewRef(cause));
    raise_object(error);  // __context__: the exception being handled
}

// s.rstrip(":")
Ref without_trailing_colons(PyObject* s) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t end = len;
    while (end > 0 && PyUnicode_READ(kind, data, end - 1) == ':') --end;
    if (end == len) return borrow(s);
    return steal(PyUnicode_Substring(s, 0, end));
}

// redis.retry.Retry(redis.backoff.NoBackoff(), 0): every command is sent
// once. redis-py retries failed commands by default, and a retried RPUSH can
// queue one request twice (an agent would place that order twice), while a
// retried BRPOP waits far beyond the call's timeout.
Ref no_retries(Scope& scope) {
    Ref redis = scope.global("redis"_n);
    Ref backoff = call{attr(attr(redis, "backoff"_n), "NoBackoff"_n)};
    return call{attr(attr(redis, "retry"_n), "Retry"_n), backoff, integer(0)};
}

VF_DEF(link_init,
       "QmtBridgeLink.__init__(self, str host: str = '127.0.0.1', int port: int = 6379, "
       "str password: Optional[str] = None, int db: int = 5, str key_prefix: str = 'velmor:qmt', "
       "double timeout: float = 30.0)",
       nullptr,
       (PyObject* self, PyObject* host, PyObject* port, PyObject* password, PyObject* db, PyObject* key_prefix,
        PyObject* timeout)) {
    set_attr{self, "key_prefix"_n, without_trailing_colons(key_prefix)};
    set_attr{self, "timeout"_n, timeout};  // already float(timeout)

    // min(timeout, 5.0) and timeout + 1.0, as Python computes them.
    const double t = PyFloat_AS_DOUBLE(timeout);
    Ref connect_timeout = 5.0 < t ? real(5.0) : borrow(timeout);
    Ref socket_timeout = real(t + 1.0);
    const bool with_password = password != Py_None && PyUnicode_GET_LENGTH(password) > 0;
    Ref client = Args()
                     .kw("host"_n, host)
                     .kw("port"_n, port)
                     .kw("db"_n, db)
                     .kw("decode_responses"_n, Py_True)
                     .kw("socket_connect_timeout"_n, connect_timeout)
                     .kw("socket_timeout"_n, socket_timeout)
                     .kw("protocol"_n, integer(2))
                     .kw_if(with_password, "password"_n, password)
                     .kw("retry"_n, no_retries(scope))
                     .pass_to(attr(scope.global("redis"_n), "Redis"_n));
    set_attr{self, "_r"_n, client};
    return none();
}

// f"{self.key_prefix}:req"
VF_DEF(link_req_key, "QmtBridgeLink.req_key(self) -> str", nullptr, (PyObject* self)) {
    return fstring({attr(self, "key_prefix"_n), ":req"_n});
}

// f"{self.key_prefix}:res:{req_id}"
VF_DEF(link_res_key, "QmtBridgeLink.res_key(self, str req_id: str) -> str", nullptr,
       (PyObject* self, PyObject* req_id)) {
    return fstring({attr(self, "key_prefix"_n), ":res:"_n, req_id});
}

// self.call("ping"); the frame checks the dict result.
VF_DEF(link_ping, "QmtBridgeLink.ping(self) -> Dict[str, Any]", nullptr, (PyObject* self)) {
    return call_method{self, "call"_n, "ping"_n};
}

VF_DEF(link_call,
       "QmtBridgeLink.call(self, str op: str, dict params: Optional[Dict[str, Any]] = None, "
       "float timeout: Optional[float] = None) -> Any",
       nullptr, (PyObject* self, PyObject* op, PyObject* params, PyObject* timeout)) {
    // 1. the request; 2. the wait; 3. drop a stale reply; 4. queue the
    // request; 5. wait for the reply; 6. no reply in time: withdraw the
    // request, then raise; 7. the reply; 8. a failed op raises, else the
    // reply's data.

    // 1.
    Ref req_id = attr(call_method{scope.global("uuid"_n), "uuid4"_n}, "hex"_n);
    Ref req = steal(PyDict_New());
    set_item{req, "id"_n, req_id};
    set_item{req, "op"_n, op};
    set_item{req, "params"_n, is_true_or_throw(params) ? borrow(params) : steal(PyDict_New())};
    set_item{req, "ts"_n, call_method{scope.global("time"_n), "time"_n}};

    // 2. The wait, and the whole seconds BRPOP will block. These are worked
    // out before anything is sent: a wait that is no number of seconds (NaN,
    // infinity) must fail here, not after the agent already has the request.
    Ref wait = call{scope.global("float"_n), timeout != Py_None ? borrow(timeout) : attr(self, "timeout"_n)};
    // BRPOP takes whole seconds, and 0 would mean "forever".
    Ref seconds = call{scope.global("max"_n), integer(1), call{scope.global("int"_n), wait}};

    // 3. Drop any stale reply left under this key.
    run(call_method{attr(self, "_r"_n), "delete"_n, call_method{self, "res_key"_n, req_id}});

    // 4. Queue the request; its text is kept to withdraw it by.
    Ref request_text = call_method{scope.global("json"_n), "dumps"_n, req, kw("ensure_ascii"_n, Py_False)};
    run(call_method{attr(self, "_r"_n), "rpush"_n, attr(self, "req_key"_n), request_text});

    // 5. Wait for the reply.
    Ref keys = make_list{call_method{self, "res_key"_n, req_id}};
    Ref result = call_method{attr(self, "_r"_n), "brpop"_n, keys, kw("timeout"_n, seconds)};

    // 6. No reply in time: the request is withdrawn before the caller hears
    // of it, so that no agent starts it after the caller was told it failed.
    //   error = TimeoutError(f"QMT Redis RPC timeout after {wait}s ...")
    //   try:
    //       withdrawn = self._r.lrem(self.req_key, 1, request_text)
    //   except redis.RedisError as failure:
    //       error.add_note(OUTCOME_UNKNOWN)
    //       raise error from failure
    //   error.add_note(WITHDRAWN if withdrawn else TAKEN)
    //   raise error
    if (!is_true(result)) {
        Ref error = call{scope.global("TimeoutError"_n),
                         fstring({"QMT Redis RPC timeout after "_n, str_field(wait), "s (op="_n, str_field(op),
                                  ", id="_n, str_field(req_id), "). Is the Big QMT bridge agent running?"_n})};
        Ref withdrawn;
        try_except(
            [&] {
                withdrawn = call_method{attr(self, "_r"_n), "lrem"_n, attr(self, "req_key"_n), integer(1),
                                        request_text};
            },
            [&] { return attr(scope.global("redis"_n), "RedisError"_n); },
            [&](PyObject* failure) {
                run(call_method{error, "add_note"_n, text(kOutcomeUnknown)});
                raise_caused_by(error, failure);
            });
        if (failed()) return Ref();
        run(call_method{error, "add_note"_n, text(is_true(withdrawn) ? kWithdrawn : kTaken)});
        return raise_object(error);
    }

    // 7. The reply.
    auto [key, raw] = unpack<2>(result);
    Ref reply = call_method{scope.global("json"_n), "loads"_n, raw};

    // 8.
    if (!is_true(get_or_none(reply, "ok"_n))) {
        Ref error = get_or_none(reply, "error"_n);
        Ref message = is_true(error) ? std::move(error) : fstring({"RPC op="_n, str_field(op), " failed"_n});
        return raise{scope.global("RuntimeError"_n), message};
    }
    return get_or_none(reply, "data"_n);
}

// Closes the client; an error of the Exception family is swallowed.
VF_DEF(link_close, "QmtBridgeLink.close(self) -> None", nullptr, (PyObject* self)) {
    try_except([&] { call_method{attr(self, "_r"_n), "close"_n}; }, [&] { return scope.global("Exception"_n); },
               [](PyObject*) {});
    return none();
}

void body(Body& b) {
    b.import("json");
    b.import("time");
    b.import("uuid");
    b.from_import("typing", {"Any", "Dict", "Optional"});
    try_except([&] { b.import("redis"); }, [] { return borrow(PyExc_ImportError); },
               [](PyObject* caught) { raise_from{PyExc_ImportError, text(kRedisMissing), caught}; });
    if (failed()) throw_error();

    b.cls("QmtBridgeLink", "Thin Redis request/reply client for Big QMT bridge ops.")
        .def(link_init)
        .property(link_req_key)
        .def(link_res_key)
        .def(link_ping)
        .def(link_call)
        .def(link_close)
        .make();
}

}  // namespace

VF_BUILTINS("Exception", "RuntimeError", "TimeoutError", "float", "int", "max");
VF_MODULE(bridge_link, "velmor_data.from_qmt.bridge_link", "velmor_data/from_qmt/bridge_link", kModuleDoc, body)
