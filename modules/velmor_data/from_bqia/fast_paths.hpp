// Shared by ecocal and barfeed: the pandas and NumPy functions their
// whole-column fast paths call, bound at load. How a fast path runs and
// declines is module_frame/fast_path.hpp's concern.
#pragma once

#include "module_frame/fast_path.hpp"
#include "module_frame/frame.hpp"
#include "module_frame/time_column.hpp"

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
// What the time column checks (module_frame/time_column.hpp) call.
inline SeriesCalls series_calls() {
    const Internals& in = g_internals;
    return {in.series, in.series_to_numpy, in.dt_tz_convert};
}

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

}  // namespace vf::fast
