// Whether a pandas time column is one that whole-column time arithmetic
// handles exactly like the row-by-row Timestamp arithmetic it stands for.
// The checks call pandas through the bound internals, never through names a
// caller could rebind.
#pragma once

#include "../calls.hpp"
#include "../names.hpp"
#include "internals.hpp"
#include "runner.hpp"

namespace vf::fast {

using namespace vf::literals;

// The datetime64 values of a time column as a NumPy array: UTC instants for
// zoned values, wall times for naive ones. Needs: series_to_numpy dt_tz_convert.
inline Ref instants(const Ref& col) {
    Ref dt = attr(col, "dt"_n);
    Ref zone = attr(dt, "tz"_n);
    if (!zone) return Ref();
    if (zone.ptr() == Py_None) return call{in.series_to_numpy, col};
    return call{in.series_to_numpy, call{in.dt_tz_convert, dt, Py_None}};
}

// A time column that the whole-column time arithmetic handles exactly like
// the row-by-row Timestamp arithmetic: an exact Series of datetime64 values
// held by pandas' own DatetimeArray (not pyarrow timestamps, whose array the
// whole-column steps cannot take) in micro- or nanoseconds (naive or zoned),
// no NaT, and every value between 1900 and 2200 so that no step can leave the
// representable range. `unit` receives "us" or "ns". An error in the checks
// fails the call: it stays pending, through a false return or the rare path.
// Needs: series array_of datetime_array and what `instants` needs.
inline bool plain_time_column(const Ref& col, Ref& unit) {
    if (!col || Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
    Ref values = call{in.array_of, col};
    if (!values || Py_TYPE(values.ptr()) != reinterpret_cast<PyTypeObject*>(in.datetime_array)) return false;
    Ref kind = attr(attr(col, "dtype"_n), "kind"_n);
    if (!equals_or_throw{kind, "M"_n}) return false;
    unit = attr(attr(col, "dt"_n), "unit"_n);
    long long per_second;
    if (equals_or_throw{unit, "us"_n}) per_second = 1000000LL;
    else if (equals_or_throw{unit, "ns"_n}) per_second = 1000000000LL;
    else return false;
    if (is_true_or_throw(attr(col, "hasnans"_n))) return false;
    if (PyObject_Length(col.ptr()) == 0) return true;
    Ref ticks = call_method{instants(col), "view"_n, "i8"_n};
    long long lo, hi;
    Ref lo_tick = call_method{ticks, "min"_n};
    if (!lo_tick) return false;
    Ref lo_obj = steal(PyNumber_Long(lo_tick.ptr()));
    Ref hi_tick = call_method{ticks, "max"_n};
    if (!hi_tick) return false;
    Ref hi_obj = steal(PyNumber_Long(hi_tick.ptr()));
    if (!exact_long(lo_obj.ptr(), lo) || !exact_long(hi_obj.ptr(), hi)) return false;
    constexpr long long k1900 = -2208988800LL, k2200 = 7258118400LL;  // seconds from 1970
    return lo > k1900 * per_second && hi < k2200 * per_second;
}

}  // namespace vf::fast
