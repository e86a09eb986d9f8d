// Shared by ecocal and barfeed: the pandas side of their whole-column fast
// paths. A fast path stands in for row-by-row steps only while its Guard
// holds (module_frame/guard.hpp: everything the steps look up is what it was
// at load), and only for inputs where it gives the very same result;
// otherwise the steps run as written (module_frame/fast_path.hpp).
#pragma once

#include "module_frame/fast_path.hpp"
#include "module_frame/frame.hpp"

namespace vf::fast {

using namespace vf::literals;

// pandas.testing.assert_frame_equal(a, b), as a fast::Same: false with its
// AssertionError pending when the frames differ. Strict mode only.
inline bool same_frame(PyObject* a, PyObject* b) noexcept {
    PyObject* testing = PyImport_ImportModule("pandas.testing");
    PyObject* check = testing ? PyObject_GetAttrString(testing, "assert_frame_equal") : nullptr;
    PyObject* r = check ? PyObject_CallFunctionObjArgs(check, a, b, nullptr) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(check);
    Py_XDECREF(testing);
    return r != nullptr;
}

// A fast path that completes `frame` in place (sets columns the steps would
// set): the frame completed by `fast(frame)`, or by `steps(frame)` when the
// fast path declines. Under strict mode the steps also complete a copy taken
// beforehand, and both frames must be the same.
template <class Fast, class Steps>
Ref complete(Guard& guard, Ref frame, Fast&& fast, Steps&& steps) {
    if (!frame || failed()) return Ref();
    Ref twin;
    if (strict() && enabled()) {
        twin = Ref::steal_maybe(PyObject_CallMethodNoArgs(frame.ptr(), "copy"_n));
        if (!twin) {  // not a frame the fast path takes anyway
            PyErr_Clear();
            clear_failure();
        }
    }
    auto run_steps = [&](Ref f) {
        Ref done = steps(std::move(f));
        return failed() ? Ref() : std::move(done);
    };
    if (attempt(guard, [&] { return fast(frame); })) {
        if (failed()) return Ref();
        if (twin) return agree(guard, std::move(frame), run_steps(std::move(twin)), same_frame);
        return frame;
    }
    return run_steps(std::move(frame));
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
