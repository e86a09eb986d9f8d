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

// What the fast paths call themselves, bound when the module loads: the real
// functions, not their names. The steps never look these up, so no guard
// watches them; a caller who patches one (pd.to_timedelta, pd.Series.tolist,
// numpy.tile...) changes nothing a fast path gives, just as it changes
// nothing the steps give. Methods are called as functions of the exact
// class the fast path checked its object against.
struct Internals {
    // pandas' classes, as the module's pd held them at load
    PyObject* series = nullptr;
    PyObject* frame = nullptr;
    PyObject* index = nullptr;
    PyObject* datetime_index = nullptr;
    // pandas functions and methods
    PyObject* to_timedelta = nullptr;
    PyObject* factorize = nullptr;
    PyObject* series_tolist = nullptr;
    PyObject* series_to_numpy = nullptr;
    PyObject* series_dropna = nullptr;
    PyObject* series_isna = nullptr;
    PyObject* series_take = nullptr;
    PyObject* frame_getitem = nullptr;
    PyObject* frame_duplicated = nullptr;
    PyObject* index_to_numpy = nullptr;
    PyObject* index_repeat = nullptr;
    PyObject* timedelta_as_unit = nullptr;
    PyObject* datetime_array_take = nullptr;
    PyObject* dt_tz_localize = nullptr;   // of Series.dt
    PyObject* dt_tz_convert = nullptr;
    // numpy functions
    PyObject* np_array = nullptr;
    PyObject* np_asarray = nullptr;
    PyObject* np_arange = nullptr;
    PyObject* np_empty = nullptr;
    PyObject* np_zeros = nullptr;
    PyObject* np_tile = nullptr;
    PyObject* np_where = nullptr;
    PyObject* np_unique = nullptr;
    PyObject* np_searchsorted = nullptr;
    PyObject* np_flatnonzero = nullptr;
};
// One per module (each is its own library), filled by bind_internals.
inline Internals g_internals;

// At load, from the module's pandas; throws when one is missing (the load fails).
inline void bind_internals(const Ref& pd) {
    Internals& in = g_internals;
    auto keep = [](Ref r) { return r.get() ? r.release() : nullptr; };
    Ref np = steal(PyImport_ImportModule("numpy"));
    in.series = keep(attr(pd, "Series"_n));
    in.frame = keep(attr(pd, "DataFrame"_n));
    in.datetime_index = keep(attr(pd, "DatetimeIndex"_n));
    in.to_timedelta = keep(attr(pd, "to_timedelta"_n));
    in.factorize = keep(attr(pd, "factorize"_n));
    in.series_tolist = keep(attr(in.series, "tolist"_n));
    in.series_to_numpy = keep(attr(in.series, "to_numpy"_n));
    in.series_dropna = keep(attr(in.series, "dropna"_n));
    in.series_isna = keep(attr(in.series, "isna"_n));
    in.series_take = keep(attr(in.series, "take"_n));
    in.frame_getitem = keep(attr(in.frame, "__getitem__"_n));
    in.frame_duplicated = keep(attr(in.frame, "duplicated"_n));
    in.index = keep(attr(pd, "Index"_n));
    in.index_to_numpy = keep(attr(in.index, "to_numpy"_n));
    in.index_repeat = keep(attr(in.index, "repeat"_n));
    in.timedelta_as_unit = keep(attr(attr(pd, "TimedeltaIndex"_n), "as_unit"_n));
    in.datetime_array_take = keep(attr(attr(attr(pd, "arrays"_n), "DatetimeArray"_n), "take"_n));
    // The accessor class of a datetime column (Series.dt), from one made here.
    Ref accessor_class = steal(PyObject_Type(
        attr(call{in.series, steal(PyList_New(0)), kw("dtype"_n, "datetime64[ns]"_n)}, "dt"_n).get()));
    in.dt_tz_localize = keep(attr(accessor_class, "tz_localize"_n));
    in.dt_tz_convert = keep(attr(accessor_class, "tz_convert"_n));
    in.np_array = keep(attr(np, "array"_n));
    in.np_asarray = keep(attr(np, "asarray"_n));
    in.np_arange = keep(attr(np, "arange"_n));
    in.np_empty = keep(attr(np, "empty"_n));
    in.np_zeros = keep(attr(np, "zeros"_n));
    in.np_tile = keep(attr(np, "tile"_n));
    in.np_where = keep(attr(np, "where"_n));
    in.np_unique = keep(attr(np, "unique"_n));
    in.np_searchsorted = keep(attr(np, "searchsorted"_n));
    in.np_flatnonzero = keep(attr(np, "flatnonzero"_n));
}

// An exact object of `cls` that carries nothing of its own in place of what
// the guard declares for its class: an instance __dict__ entry named like a
// declared method (`frame.apply = ...`) shadows it for the steps.
inline bool plain_object(const Guard& guard, PyObject* obj, PyObject* cls) {
    return obj && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(cls) && !guard.shadowed(obj);
}

// A fast path that completes `frame` in place (sets columns the steps would
// set): the frame completed by `fast(frame)`, or by `steps(frame)` when the
// fast path declines. Under strict mode the steps also complete a copy taken
// beforehand, and both frames must be the same; a fast path that declines
// must leave the frame as that copy is.
template <class Fast, class Steps>
Ref complete(Guard& guard, Ref frame, Fast&& fast, Steps&& steps) {
    if (!frame || failed()) return Ref();
    Ref twin;
    if (strict() && enabled()) {
        twin = steal(PyObject_CallMethodNoArgs(frame.ptr(), "copy"_n));
        if (!twin) PyErr_Clear();  // not a frame the fast path takes anyway
    }
    auto run_steps = [&](Ref f) {
        Ref done = steps(std::move(f));
        return failed() ? Ref() : std::move(done);
    };
    if (attempt(guard, [&] { return fast(frame); })) {
        if (failed()) return Ref();
        if (twin) {
            bool covered;
            Ref theirs = checked_steps(guard, [&] { return run_steps(std::move(twin)); }, covered);
            if (!covered) return Ref();
            return agree(guard, std::move(frame), std::move(theirs), same_frame);
        }
        return frame;
    }
    if (twin && !failed() && !left_as_it_was(guard, frame.ptr(), twin.ptr(), same_frame)) return Ref();
    return run_steps(std::move(frame));
}

// The C value of an exact int within long long, else false.
inline bool exact_long(PyObject* o, long long& out) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || (out == -1 && failed())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The datetime64 values of a time column as a NumPy array: UTC instants for
// zoned values, wall times for naive ones.
inline Ref instants(const Ref& col) {
    const Internals& in = g_internals;
    Ref dt = attr(col, "dt"_n);
    if (attr(dt, "tz"_n).get() == Py_None) return call{in.series_to_numpy, col};
    return call{in.series_to_numpy, call{in.dt_tz_convert, dt, Py_None}};
}

// A time column that the whole-column time arithmetic handles exactly like
// the row-by-row Timestamp arithmetic: an exact Series of datetime64 values
// in micro- or nanoseconds (naive or zoned), no NaT, and every value between
// 1900 and 2200 so that no step can leave the representable range.
// `unit` receives "us" or "ns". Fails (throws) on an error of the checks.
inline bool plain_time_column(const Ref& col, Ref& unit) {
    if (!col || Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(g_internals.series)) return false;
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
