// velmor_data.from_qmt.bridge_link: QmtBridgeLink, the request/reply client of
// the Big QMT bridge agent. A request goes onto one Redis list, its reply
// comes back on a list of its own, named by the request id.
#include "module_frame/frame.hpp"

#include <cmath>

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

Ref joined(PyObject* a, PyObject* b) { return steal(PyUnicode_Concat(a, b)); }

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

// float(x), as the built-in does it (texts included).
Ref as_float(PyObject* x) {
    if (PyFloat_CheckExact(x)) return borrow(x);
    return steal(PyNumber_Float(x));
}

// max(1, int(wait)): BRPOP takes whole seconds, and 0 would mean "forever".
// NaN and infinity fail as int() fails for them.
Ref brpop_seconds(PyObject* wait) {
    const double w = PyFloat_AS_DOUBLE(wait);
    if (std::isfinite(w) && std::fabs(w) < 9.0e15) {
        const long long whole = static_cast<long long>(w);  // truncates toward zero
        return integer(whole > 1 ? whole : 1);
    }
    Ref whole = steal(PyLong_FromDouble(w));
    if (check(PyObject_RichCompareBool(whole, integer(1), Py_GT))) return whole;
    return integer(1);
}

// _, raw = result   (with the interpreter's own unpacking errors)
Ref second_of_pair(PyObject* result) {
    if ((PyTuple_CheckExact(result) || PyList_CheckExact(result)) && Py_SIZE(result) == 2)
        return borrow(PySequence_Fast_ITEMS(result)[1]);
    PyObject* it_raw = PyObject_GetIter(result);
    if (!it_raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(result)->tp_iter &&
            !PySequence_Check(result)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(result)->tp_name);
        }
        throw_error();
    }
    Ref it = steal(it_raw);
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = Ref::steal_or_null(PyIter_Next(it));
        if (!items[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw_error();
        }
    }
    Ref extra = Ref::steal_or_null(PyIter_Next(it));
    if (extra) {
        if (PyList_CheckExact(result) || PyTuple_CheckExact(result) || PyDict_CheckExact(result)) {
            Py_ssize_t n = PyDict_CheckExact(result) ? PyDict_Size(result) : Py_SIZE(result);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
        } else {
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        throw_error();
    }
    if (PyErr_Occurred()) throw_error();
    return std::move(items[1]);
}

// reply.get(key)
Ref get_member(PyObject* reply, PyObject* key) {
    if (PyDict_CheckExact(reply)) {
        PyObject* v = PyDict_GetItemWithError(reply, key);
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw_error();
        return none();
    }
    return call_method(reply, "get"_n, key);
}

// QmtBridgeLink.__init__(self, host, port, password, db, key_prefix, timeout)
Ref link_init(Call& c) {
    PyObject* self = c[0];
    PyObject* host = c[1];
    PyObject* port = c[2];
    PyObject* password = c[3];
    PyObject* db = c[4];
    PyObject* timeout = c[6];  // already a float

    set_attr(self, "key_prefix"_n, without_trailing_colons(c[5]));
    set_attr(self, "timeout"_n, timeout);

    // min(timeout, 5.0) and timeout + 1.0, as Python computes them.
    const double t = PyFloat_AS_DOUBLE(timeout);
    Ref connect_timeout = 5.0 < t ? real(5.0) : borrow(timeout);
    Ref socket_timeout = real(t + 1.0);
    Ref redis_cls = attr(c.global("redis"_n), "Redis"_n);
    Ref client;
    if (password != Py_None && PyUnicode_GET_LENGTH(password) > 0) {
        client = call(redis_cls, kw("host"_n, host), kw("port"_n, port), kw("db"_n, db),
                      kw("decode_responses"_n, Py_True), kw("socket_connect_timeout"_n, connect_timeout),
                      kw("socket_timeout"_n, socket_timeout), kw("protocol"_n, integer(2)),
                      kw("password"_n, password));
    } else {
        client = call(redis_cls, kw("host"_n, host), kw("port"_n, port), kw("db"_n, db),
                      kw("decode_responses"_n, Py_True), kw("socket_connect_timeout"_n, connect_timeout),
                      kw("socket_timeout"_n, socket_timeout), kw("protocol"_n, integer(2)));
    }
    set_attr(self, "_r"_n, client);
    return none();
}

// QmtBridgeLink.req_key: f"{self.key_prefix}:req"
Ref link_req_key(Call& c) {
    Ref prefix = format_of(attr(c[0], "key_prefix"_n));
    return joined(prefix, ":req"_n);
}

// QmtBridgeLink.res_key: f"{self.key_prefix}:res:{req_id}"
Ref link_res_key(Call& c) {
    Ref prefix = format_of(attr(c[0], "key_prefix"_n));
    return joined(joined(prefix, ":res:"_n), c[1]);
}

// QmtBridgeLink.ping: self.call("ping"); the frame checks the dict result.
Ref link_ping(Call& c) { return call_method(c[0], "call"_n, "ping"_n); }

// QmtBridgeLink.call(self, op, params=None, timeout=None)
Ref link_call(Call& c) {
    PyObject* self = c[0];
    PyObject* op = c[1];
    PyObject* params = c[2];
    PyObject* timeout = c[3];

    // 1-2. The request.
    Ref req_id = attr(call_method(c.global("uuid"_n), "uuid4"_n), "hex"_n);
    Ref req = steal(PyDict_New());
    check(PyDict_SetItem(req, "id"_n, req_id));
    check(PyDict_SetItem(req, "op"_n, op));
    Ref sent_params = truthy(params) ? borrow(params) : steal(PyDict_New());
    check(PyDict_SetItem(req, "params"_n, sent_params));
    check(PyDict_SetItem(req, "ts"_n, call_method(c.global("time"_n), "time"_n)));

    // 3. The wait, and the whole seconds BRPOP will block. These are worked
    // out before anything is sent: a wait that is no number of seconds (NaN,
    // infinity) must fail here, not after the agent already has the request.
    Ref wait = timeout != Py_None ? as_float(timeout) : as_float(attr(self, "timeout"_n));
    Ref seconds = brpop_seconds(wait);

    // 4. Drop any stale reply left under this key.
    call_method(attr(self, "_r"_n), "delete"_n, call_method(self, "res_key"_n, req_id));

    // 5. Queue the request.
    {
        Ref client = attr(self, "_r"_n);
        Ref req_key = attr(self, "req_key"_n);
        Ref request_text = call_method(c.global("json"_n), "dumps"_n, req, kw("ensure_ascii"_n, Py_False));
        call_method(client, "rpush"_n, req_key, request_text);
    }

    // 6. Wait for the reply.
    Ref result;
    {
        Ref client = attr(self, "_r"_n);
        Ref keys = steal(PyList_New(1));
        PyList_SET_ITEM(keys.get(), 0, call_method(self, "res_key"_n, req_id).release());
        result = call_method(client, "brpop"_n, keys, kw("timeout"_n, seconds));
    }

    // 7. No reply in time.
    if (!truthy(result)) {
        Ref message = steal(PyUnicode_FromFormat(
            "QMT Redis RPC timeout after %Ss (op=%S, id=%S). Is the Big QMT bridge agent running?",
            wait.get(), op, req_id.get()));
        raise(c.global("TimeoutError"_n), message);
    }

    // 8-9. The reply.
    Ref raw = second_of_pair(result);
    Ref reply = call_method(c.global("json"_n), "loads"_n, raw);

    // 10-11.
    if (!truthy(get_member(reply, "ok"_n))) {
        Ref error = get_member(reply, "error"_n);
        Ref message = truthy(error) ? std::move(error)
                                    : steal(PyUnicode_FromFormat("RPC op=%S failed", op));
        raise(c.global("RuntimeError"_n), message);
    }
    return get_member(reply, "data"_n);
}

// QmtBridgeLink.close: closes the client; never raises an Exception-family error.
Ref link_close(Call& c) {
    try {
        Ref client = attr(c[0], "_r"_n);
        call_method(client, "close"_n);
    } catch (const PyErrorSet&) {
        Ref pending = steal(PyErr_GetRaisedException());
        Ref family = c.global("Exception"_n);
        if (!PyErr_GivenExceptionMatches(pending, family)) {
            PyErr_SetRaisedException(pending.release());
            throw;
        }
    }
    return none();
}

void body(Body& b) {
    b.import("json");
    b.import("time");
    b.import("uuid");
    b.from_import("typing", {"Any", "Dict", "Optional"});
    try {
        b.import("redis");
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw;
        Ref caught = steal(PyErr_GetRaisedException());
        raise_from(PyExc_ImportError, text(kRedisMissing), caught);
    }

    b.cls("QmtBridgeLink", "Thin Redis request/reply client for Big QMT bridge ops.")
        .def("QmtBridgeLink.__init__(self, str host: str = '127.0.0.1', int port: int = 6379, "
             "str password: Optional[str] = None, int db: int = 5, str key_prefix: str = 'velmor:qmt', "
             "double timeout: float = 30.0)",
             nullptr, link_init)
        .property("QmtBridgeLink.req_key(self) -> str", nullptr, link_req_key)
        .def("QmtBridgeLink.res_key(self, str req_id: str) -> str", nullptr, link_res_key)
        .def("QmtBridgeLink.ping(self) -> Dict[str, Any]", nullptr, link_ping)
        .def("QmtBridgeLink.call(self, str op: str, dict params: Optional[Dict[str, Any]] = None, "
             "float timeout: Optional[float] = None) -> Any",
             nullptr, link_call)
        .def("QmtBridgeLink.close(self) -> None", nullptr, link_close)
        .make();
}

}  // namespace

VF_BUILTINS("Exception", "RuntimeError", "TimeoutError");
VF_MODULE(bridge_link, "velmor_data.from_qmt.bridge_link", "velmor_data/from_qmt/bridge_link", kModuleDoc,
          body)
