// Shared by ecocal and barfeed: the bookkeeping around their whole-column fast
// paths. A fast path stands in for row-by-row steps only while the module
// names those steps look up are the objects the module bound at load, and
// only for inputs where it gives the very same result; otherwise the steps
// run as written.
#pragma once

#include "module_frame/frame.hpp"

namespace vf::fast {

using namespace vf::literals;

// Whether the module name `name` is still `original` (a module global, else
// the built-in of that name). Never leaves an error pending.
inline bool still(Call& mod, PyObject* name, PyObject* original) {
    if (!original) return false;
    PyObject* v = PyDict_GetItemWithError(mod.globals(), name);  // borrowed
    if (v) return v == original;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* b = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
    if (!b && PyErr_Occurred()) PyErr_Clear();
    return b == original;
}

// Runs a fast path that returns true once it has produced its result, or
// false to decline. A fast path declines before it changes anything a caller
// can see. When one of its calls fails with an ordinary exception, that is
// a decline too: the error is dropped and the literal steps run (and raise
// whatever they raise). An interrupt (a BaseException that is no Exception),
// and whatever a signal handler raised in one of its loops, stays pending and
// counts as done, so that the caller's body fails with it.
template <class F>
bool attempt(F&& fast_path) {
    if (failed()) return false;
    const unsigned handler_raises_before = handler_raises();
    bool done = false;
    try {
        done = fast_path();
    } catch (const PyErrorSet&) {
    }
    if (!failed() && !PyErr_Occurred()) return done;
    PyObject* error = PyErr_Occurred();  // borrowed
    if (error && (!PyErr_GivenExceptionMatches(error, PyExc_Exception) || handler_raises() != handler_raises_before)) {
        note_failure();
        return true;
    }
    PyErr_Clear();
    clear_failure();
    return false;
}

// The C value of an exact int within long long, else false.
inline bool exact_long(PyObject* o, long long& out) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || (out == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The datetime64 values of a time column as a NumPy array: UTC instants for
// zoned values, wall times for naive ones.
inline Ref instants(const Ref& col) {
    Ref dt = attr(col, "dt"_n);
    if (attr(dt, "tz"_n).get() == Py_None) return call_method{col, "to_numpy"_n};
    return call_method{call_method{dt, "tz_convert"_n, Py_None}, "to_numpy"_n};
}

// A time column that the whole-column time arithmetic handles exactly like
// the row-by-row Timestamp arithmetic: an exact Series of datetime64 values
// in micro- or nanoseconds (naive or zoned), no NaT, and every value between
// 1900 and 2200 so that no step can leave the representable range.
// `unit` receives "us" or "ns". Fails (throws) on an error of the checks.
inline bool plain_time_column(PyObject* series_type, const Ref& col, Ref& unit) {
    if (!col || Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(series_type)) return false;
    Ref kind = attr(attr(col, "dtype"_n), "kind"_n);
    if (!equals{kind, "M"_n}) return false;
    unit = attr(attr(col, "dt"_n), "unit"_n);
    long long per_second;
    if (equals{unit, "us"_n}) per_second = 1000000LL;
    else if (equals{unit, "ns"_n}) per_second = 1000000000LL;
    else return false;
    if (truthy(attr(col, "hasnans"_n))) return false;
    if (PyObject_Length(col.ptr()) == 0) return true;
    Ref ticks = call_method{instants(col), "view"_n, "i8"_n};
    long long lo, hi;
    Ref lo_obj = steal(PyNumber_Long(call_method{ticks, "min"_n}.get()));
    Ref hi_obj = steal(PyNumber_Long(call_method{ticks, "max"_n}.get()));
    if (!exact_long(lo_obj.ptr(), lo) || !exact_long(hi_obj.ptr(), hi)) return false;
    constexpr long long k1900 = -2208988800LL, k2200 = 7258118400LL;  // seconds from 1970
    return lo > k1900 * per_second && hi < k2200 * per_second;
}

}  // namespace vf::fast
