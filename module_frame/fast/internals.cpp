/*
 * Fills the process-wide table of Python objects that fast paths call directly. A static list
 * pairs each slot with a module and a dotted attribute path; a bind pass imports the module, walks
 * the path and stores the resulting reference in the slot, keeping a state and a failure reason in
 * arrays that share the list's index. The need check reads those arrays, so binding has to come
 * first: an entry not yet tried counts as an unmet need. The pass can be repeated, and later runs
 * touch only entries still untried.
 */
#include "internals.hpp"

#include "../calls.hpp"

#include <cstring>
#include <string_view>

namespace vf::fast {

// Value-initialised, so a slot is null until bind_internals has dealt with its entry. That
// includes entries whose package is not loaded yet: they get no raising function, only null.
Internals in{};

namespace {

// The slot is a pointer to member, which lets one loop fill fields of different names. The name is
// the text that a guard's needs are matched against.
struct Entry {
    PyObject* Internals::* slot;
    const char* name;
    const char* module;  // imported (its package must be loaded already), then
    const char* path;    // the attributes read off it
};

// Stringizing the slot keeps the field and the name used in needs lists identical, so renaming a
// field also renames the need.
#define VF_ENTRY(slot, module, path) {&Internals::slot, #slot, module, path}
// A row's position is its index in g_state and g_reason as well. A path ending in fget reads the
// property object off the class and then its getter, giving a plain callable instead of a value. A
// field of Internals without a row here would stay null.
constexpr Entry kEntries[] = {
    VF_ENTRY(series, "pandas", "Series"),
    VF_ENTRY(frame, "pandas", "DataFrame"),
    VF_ENTRY(index, "pandas", "Index"),
    VF_ENTRY(datetime_index, "pandas", "DatetimeIndex"),
    VF_ENTRY(range_index, "pandas", "RangeIndex"),
    VF_ENTRY(multi_index, "pandas", "MultiIndex"),
    VF_ENTRY(datetime_array, "pandas", "arrays.DatetimeArray"),
    VF_ENTRY(arrow_string_array, "pandas", "arrays.ArrowStringArray"),
    VF_ENTRY(python_string_array, "pandas", "arrays.StringArray"),
    VF_ENTRY(string_dtype, "pandas", "StringDtype"),
    VF_ENTRY(datetime_tz_dtype, "pandas", "DatetimeTZDtype"),
    VF_ENTRY(nat, "pandas", "NaT"),
    VF_ENTRY(na, "pandas", "NA"),
    VF_ENTRY(out_of_bounds, "pandas", "errors.OutOfBoundsDatetime"),
    VF_ENTRY(to_timedelta, "pandas", "to_timedelta"),
    VF_ENTRY(to_datetime, "pandas", "to_datetime"),
    VF_ENTRY(factorize, "pandas", "factorize"),
    VF_ENTRY(merge, "pandas", "merge"),
    VF_ENTRY(isin, "pandas.core.algorithms", "isin"),
    VF_ENTRY(take, "pandas.core.algorithms", "take"),
    VF_ENTRY(factorize_from_iterable, "pandas.core.arrays.categorical", "factorize_from_iterable"),
    VF_ENTRY(flags_of, "pandas", "DataFrame.flags.fget"),
    VF_ENTRY(allows_duplicate_labels_of, "pandas", "Flags.allows_duplicate_labels.fget"),
    VF_ENTRY(series_tolist, "pandas", "Series.tolist"),
    VF_ENTRY(series_to_numpy, "pandas", "Series.to_numpy"),
    VF_ENTRY(series_isna, "pandas", "Series.isna"),
    VF_ENTRY(series_take, "pandas", "Series.take"),
    VF_ENTRY(series_apply, "pandas", "Series.apply"),
    VF_ENTRY(series_set_axis, "pandas", "Series.set_axis"),
    VF_ENTRY(series_astype, "pandas", "Series.astype"),
    VF_ENTRY(array_of, "pandas", "Series.array.fget"),
    VF_ENTRY(frame_getitem, "pandas", "DataFrame.__getitem__"),
    VF_ENTRY(frame_setitem, "pandas", "DataFrame.__setitem__"),
    VF_ENTRY(frame_duplicated, "pandas", "DataFrame.duplicated"),
    VF_ENTRY(frame_set_index, "pandas", "DataFrame.set_index"),
    VF_ENTRY(frame_join, "pandas", "DataFrame.join"),
    VF_ENTRY(frame_sort_values, "pandas", "DataFrame.sort_values"),
    VF_ENTRY(frame_reset_index, "pandas", "DataFrame.reset_index"),
    VF_ENTRY(frame_take, "pandas", "DataFrame.take"),
    VF_ENTRY(frame_set_axis, "pandas", "DataFrame.set_axis"),
    VF_ENTRY(frame_copy, "pandas", "DataFrame.copy"),
    VF_ENTRY(index_to_numpy, "pandas", "Index.to_numpy"),
    VF_ENTRY(index_repeat, "pandas", "Index.repeat"),
    VF_ENTRY(index_insert, "pandas", "Index.insert"),
    VF_ENTRY(index_getitem, "pandas", "Index.__getitem__"),
    VF_ENTRY(index_view, "pandas", "Index.view"),
    VF_ENTRY(range_index_insert, "pandas", "RangeIndex.insert"),
    VF_ENTRY(timedelta_as_unit, "pandas", "TimedeltaIndex.as_unit"),
    VF_ENTRY(dta_take, "pandas", "arrays.DatetimeArray.take"),
    VF_ENTRY(dta_as_unit, "pandas", "arrays.DatetimeArray.as_unit"),
    VF_ENTRY(dta_tz_localize, "pandas", "arrays.DatetimeArray.tz_localize"),
    VF_ENTRY(dta_tz_convert, "pandas", "arrays.DatetimeArray.tz_convert"),
    VF_ENTRY(dta_getitem, "pandas", "arrays.DatetimeArray.__getitem__"),
    VF_ENTRY(dta_normalize, "pandas", "arrays.DatetimeArray.normalize"),
    VF_ENTRY(dta_simple_new, "pandas", "arrays.DatetimeArray._simple_new"),
    VF_ENTRY(asi8_of, "pandas", "arrays.DatetimeArray.asi8.fget"),
    VF_ENTRY(unit_of, "pandas", "arrays.DatetimeArray.unit.fget"),
    VF_ENTRY(tz_of, "pandas", "arrays.DatetimeArray.tz.fget"),
    VF_ENTRY(arrow_texts_take, "pandas", "arrays.ArrowStringArray.take"),
    // the accessor class of a datetime column (Series.dt)
    VF_ENTRY(dt_tz_convert, "pandas.core.indexes.accessors", "DatetimeProperties.tz_convert"),
    VF_ENTRY(ndarray, "numpy", "ndarray"),
    VF_ENTRY(np_dtype, "numpy", "dtype"),
    VF_ENTRY(np_asarray, "numpy", "asarray"),
    VF_ENTRY(np_arange, "numpy", "arange"),
    VF_ENTRY(np_empty, "numpy", "empty"),
    VF_ENTRY(np_zeros, "numpy", "zeros"),
    VF_ENTRY(np_ones, "numpy", "ones"),
    VF_ENTRY(np_tile, "numpy", "tile"),
    VF_ENTRY(np_flatnonzero, "numpy", "flatnonzero"),
    VF_ENTRY(np_diff, "numpy", "diff"),
    VF_ENTRY(running_max, "numpy", "maximum.accumulate"),
    VF_ENTRY(contiguous, "numpy", "ascontiguousarray"),
    VF_ENTRY(static_zone, "pytz.tzinfo", "StaticTzInfo"),
    VF_ENTRY(utc_zone, "pytz", "utc.__class__"),
    VF_ENTRY(fixed_offset_zone, "pytz", "_FixedOffset"),
    VF_ENTRY(base_zone, "pytz.tzinfo", "BaseTzInfo"),
    VF_ENTRY(dst_zone, "pytz.tzinfo", "DstTzInfo"),
    VF_ENTRY(catch_warnings, "warnings", "catch_warnings"),
};
#undef VF_ENTRY
constexpr std::size_t kCount = sizeof kEntries / sizeof kEntries[0];

// Per entry: bound, missing (with the reason) or not yet tried (its
// package not loaded yet). Written under the GIL, at loads only.
enum class State { untried, bound, missing };
// Static storage is zeroed and untried is the first enumerator, so each entry starts out untried
// without an initialiser.
State g_state[kCount];
std::string g_reason[kCount];

// Tests the top-level package only: for "pandas.core.arrays.categorical" it looks up "pandas". The
// submodule may still be unimported, and resolve then imports it.
bool package_loaded(const char* module) {
    const char* dot = std::strchr(module, '.');
    Ref top = text(dot ? std::string_view(module, dot - module) : std::string_view(module));
    Ref loaded = steal(PyImport_GetModule(top.ptr()));
    // Null without an exception just means that the name is not in sys.modules, which is the
    // ordinary "not loaded" answer.
    if (!loaded && PyErr_Occurred()) throw_error();
    return static_cast<bool>(loaded);
}

// The object `e` names, or null with the reason when a release lacks it.
Ref resolve(const Entry& e, std::string& reason) {
    Ref value = steal(PyImport_ImportModule(e.module));
    // Walks one attribute per turn. "DataFrame.flags.fget" reads DataFrame, then flags, then fget;
    // on the last one dot is npos, so substr takes all that is left and rest becomes empty. A
    // failed import or read leaves value null, which ends the loop with the exception still
    // pending for the code below.
    for (std::string_view rest = e.path; value && !rest.empty();) {
        const std::size_t dot = rest.find('.');
        Ref name = text(rest.substr(0, dot));
        value = name ? steal(PyObject_GetAttr(value.ptr(), name.ptr())) : Ref();
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    if (value) return value;
    // Only these two errors mean that a release lacks the name. Anything else, such as a
    // MemoryError, stays pending and is thrown, so the entry is not marked missing because of it.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_ImportError)) throw_error();
    // Taking the exception also clears the error indicator, so bind_internals can go on to the
    // next entry with nothing pending.
    Ref error = steal(PyErr_GetRaisedException());
    Ref why = steal(PyObject_Str(error.ptr()));
    const char* why_text = why ? PyUnicode_AsUTF8(why.ptr()) : nullptr;
    if (!why_text) throw_error();
    reason = std::string(e.module) + "." + e.path + ": " + Py_TYPE(error.ptr())->tp_name + ": " + why_text;
    return Ref();
}

// What a missing entry holds: a function that raises, so that a fast path
// calling one that its guard does not name among its needs fails loudly
// (the tests remove each entry in turn) instead of running on null.
PyObject* undeclared(PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_SystemError,
                    "a fast path called a function missing from this release "
                    "without naming it among its guard's needs");
    return nullptr;
}
// Static because the function object made by PyCFunction_New keeps a pointer to this definition
// and does not copy it.
PyMethodDef g_undeclared{"missing_internal", undeclared, METH_VARARGS, nullptr};

}  // namespace

void bind_internals() {
    for (std::size_t k = 0; k < kCount; ++k) {
        // An entry whose package is absent stays untried and gets another chance at the next call.
        // One already marked missing is not retried, so its reason stands for the life of the
        // process.
        if (g_state[k] != State::untried || !package_loaded(kEntries[k].module)) continue;
        Ref value = resolve(kEntries[k], g_reason[k]);
        // The state has to be taken from value before the next line, which replaces a null value
        // with the raising function; after that, both cases look alike.
        g_state[k] = value ? State::bound : State::missing;
        if (!value && !(value = steal(PyCFunction_New(&g_undeclared, nullptr)))) throw_error();
        in.*kEntries[k].slot = value.release();  // kept for the life of the process
    }
}

// An empty list skips the loop and returns an empty string, meaning that nothing is missing. The
// pointer itself must not be null. The search stops at the first unmet need, so later names in the
// list are then not even checked for spelling.
std::string missing_need(const char* needs) {
    for (std::string_view rest = needs; !rest.empty();) {
        const std::size_t blank = rest.find(' ');
        const std::string_view name = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        // Extra blanks give empty names: "series  merge" with two blanks splits into "series", ""
        // and "merge".
        if (name.empty()) continue;
        std::size_t k = 0;
        while (k < kCount && name != kEntries[k].name) ++k;
        // An unknown name is a mistake in the guard's declaration, not a gap in a release, so it
        // throws instead of returning a reason. The precision in the format is needed because a
        // string_view has no terminator of its own.
        if (k == kCount) {
            PyErr_Format(PyExc_SystemError, "no internal named %.*s", static_cast<int>(name.size()), name.data());
            throw_error();
        }
        if (g_state[k] == State::missing) return g_reason[k];
        // The reason is composed here because g_reason is filled only by a failed resolve. For
        // utc_zone it reads "pytz.utc.__class__: not bound (pytz was not loaded)".
        if (g_state[k] == State::untried)
            return std::string(kEntries[k].module) + "." + kEntries[k].path + ": not bound (" + kEntries[k].module +
                   " was not loaded)";
    }
    return std::string();
}

}  // namespace vf::fast
