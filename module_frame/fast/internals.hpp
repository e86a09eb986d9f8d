// What the fast paths call themselves, bound once per process: the real
// functions and classes of pandas, NumPy and pytz, not their names. The steps
// never look these up, so no guard watches them; a caller who patches one
// (pd.to_timedelta, pd.Series.tolist, numpy.tile...) changes nothing a fast
// path gives, just as it changes nothing the steps give. Methods are called
// as functions of the exact class the fast path checked its object against.
//
// Every entry is optional. One that a release lacks holds a function that
// raises SystemError, and each guard names the entries its fast path needs (`Guard(where, paths, needs)`):
// a need that is missing at load turns that fast path off, with the reason,
// and nothing else changes (velmor_data._strict.fast_paths_off() lists them).
#pragma once

#include "../ref.hpp"

#include <string>

namespace vf::fast {

struct Internals {
    // pandas' classes and objects
    PyObject *series, *frame, *index, *datetime_index, *range_index, *multi_index, *datetime_array, *arrow_string_array,
        *python_string_array, *string_dtype, *datetime_tz_dtype, *nat, *na, *out_of_bounds;
    // pandas' functions
    PyObject *to_timedelta, *to_datetime, *factorize, *merge, *isin, *take, *factorize_from_iterable;
    // methods, by class (getters of properties end in _of)
    PyObject *flags_of, *allows_duplicate_labels_of;  // of a frame or Series, and of its Flags
    PyObject *series_tolist, *series_to_numpy, *series_isna, *series_take, *series_apply, *series_set_axis,
        *series_astype, *array_of;
    PyObject *frame_getitem, *frame_setitem, *frame_duplicated, *frame_set_index, *frame_join, *frame_sort_values,
        *frame_reset_index, *frame_take, *frame_set_axis, *frame_copy;
    PyObject *index_to_numpy, *index_repeat, *index_insert, *index_getitem, *index_view, *range_index_insert,
        *timedelta_as_unit;
    PyObject *dta_take, *dta_as_unit, *dta_tz_localize, *dta_tz_convert, *dta_getitem, *dta_normalize, *dta_simple_new,
        *asi8_of, *unit_of, *tz_of, *arrow_texts_take, *dt_tz_convert;
    // NumPy
    PyObject *ndarray, *np_dtype, *np_asarray, *np_arange, *np_empty, *np_zeros, *np_ones, *np_tile, *np_flatnonzero,
        *np_diff, *running_max, *contiguous;
    // pytz's zone classes
    PyObject *static_zone, *utc_zone, *fixed_offset_zone, *base_zone, *dst_zone;
    // the standard library's
    PyObject* catch_warnings;
};
// The table (one for the process, in the frame library).
extern Internals in;

// At each load of a module with fast paths, after its imports: binds every
// entry of a package that is imported by now and not yet bound. A name a
// release lacks (AttributeError, ImportError) is recorded missing; any other
// error fails the load.
void bind_internals();

// Resolves a guard's needs, a list of entry names ("series frame_getitem"):
// the text "<path>: <why>" of the first missing one, empty when all are
// bound. Throws for a name the table does not know (the load fails).
std::string missing_need(const char* needs);

}  // namespace vf::fast
