// velmor_data.from_bqia.barfeed's fast paths, in place of the steps in
// barfeed.cpp: the "figi" column of get_id_mapping, the description columns
// of get_intraday_bars, the event grid of get_event_metadata and the event
// windows of filter_bars_around_events, each over whole columns.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "module_frame/fast/slots.hpp"
#include "module_frame/fast/time_column.hpp"
#include "module_frame/frame.hpp"
#include "modules/velmor_data/from_bqia/missing.hpp"

using namespace vf;
using namespace vf::literals;

namespace fast_paths {

using namespace vf::fast;

// The steps' per-row description, made at load (barfeed.cpp).
PyObject* g_describe = nullptr;

// Every value of a column is an exact str (texts compare and hash as texts).
bool all_exact_text(const Ref& values) {
    if (!values || !PyList_CheckExact(values.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(values.ptr(), i))) return false;
    return true;
}

// What the steps of get_id_mapping's "figi" column look up:
// frame.apply(rule, axis=1), one row Series per row, read by x["pcs"] and
// x["figi"].
Guard g_figi_with_pcs_rule{"velmor_data.from_bqia.barfeed.get_id_mapping",
                           {"pd.DataFrame.apply", "pd.DataFrame.__getattribute__", "pd.DataFrame.__setitem__",
                            "pd.Series.__getitem__", "pd.Series.__getattribute__"},
                           "frame frame_getitem series series_tolist flags_of allows_duplicate_labels_of"};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - an empty pcs appended: `PyUnicode_GET_LENGTH(p) != 0 ?` => `true ?`

// The "figi" column of figi_with_pcs over the rows, without a row object
// per row: taken only when every "figi" and "pcs" value is an exact str
// (then `!=` and `+` are the text operations and a row hands out the very
// values of the column), and the frame has rows (apply on no rows works
// otherwise).
bool figi_with_pcs_fast(const Ref& id_mapping) {
    if (!fast::plain_object(g_figi_with_pcs_rule, id_mapping.ptr(), in.frame)) return false;
    if (!is_true_or_throw(attr(attr(id_mapping, "columns"_n), "is_unique"_n))) return false;
    Ref columns = attr(id_mapping, "columns"_n);  // without them the rows raise KeyError
    if (!contains_or_throw{columns, "figi"_n} || !contains_or_throw{columns, "pcs"_n}) return false;
    Ref figi_col = call{in.frame_getitem, id_mapping, "figi"_n};
    Ref pcs_col = call{in.frame_getitem, id_mapping, "pcs"_n};
    for (const Ref* col : {&figi_col, &pcs_col}) {
        if (!*col || Py_TYPE(col->ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
        Ref kind = attr(attr(*col, "dtype"_n), "kind"_n);
        if (!equals_or_throw{kind, "O"_n} && !equals_or_throw{kind, "T"_n}) return false;
    }
    Ref figis = call{in.series_tolist, figi_col};
    Ref pcs = call{in.series_tolist, pcs_col};
    if (!all_exact_text(figis) || !all_exact_text(pcs)) return false;
    const Py_ssize_t rows = PyList_GET_SIZE(figis.ptr());
    if (rows == 0 || PyList_GET_SIZE(pcs.ptr()) != rows) return false;
    Ref out = appended_rows(rows, [&](Py_ssize_t i) {
        PyObject* figi = PyList_GET_ITEM(figis.ptr(), i);
        PyObject* p = PyList_GET_ITEM(pcs.ptr(), i);
        return PyUnicode_GET_LENGTH(p) != 0 ? Ref(add{add{figi, "."_n}, p}) : borrow(figi);
    });
    if (!out) return false;
    Ref column = call{in.series, out, kw("index"_n, attr(id_mapping, "index"_n))};
    if (!column) return false;
    return set_item{id_mapping, "figi"_n, column};
}

// Every value of `column` is an exact str.
bool exact_texts(const Ref& column) {
    Ref values = call{in.array_of, column};
    if (!values) return false;
    if (Py_TYPE(values.ptr()) == reinterpret_cast<PyTypeObject*>(in.arrow_string_array)) {
        long long nulls;
        Ref null_count = attr(attr(values, "_pa_array"_n), "null_count"_n);
        return null_count && fast::exact_long(null_count.ptr(), nulls) && nulls == 0;
    }
    return all_exact_text(call{in.series_tolist, column});
}

// The steps of get_intraday_bars' description columns:
// df_bars["security"].apply(...) and the column set back into the frame.
Guard g_descriptions{"velmor_data.from_bqia.barfeed.get_intraday_bars",
                     {"pd.DataFrame.__getitem__", "pd.DataFrame.__setitem__", "pd.DataFrame.__getattribute__",
                      "pd.Series.apply", "pd.Series.__getattribute__"},
                     "frame index frame_getitem frame_setitem series series_tolist series_take series_apply "
                     "series_set_axis array_of arrow_string_array arrow_texts_take factorize np_diff np_flatnonzero "
                     "running_max flags_of allows_duplicate_labels_of"};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - the first row's FIGI missed: `kw("prepend"_n, integer(-1))` => `kw("prepend"_n, integer(0))`

// The two description columns, each worked out once per distinct FIGI: the
// same `apply` of the same per-row function, run on the first row of each
// FIGI, then spread to every row by position. It is the frame the steps give
// when every "security" value is an exact str (equal values are then
// interchangeable: same hash, same entry, and the FIGI itself where the entry
// is missing) and a key of both exact dicts (no row can raise), so the rows
// that `apply` never sees would have given what their first row gives; the
// result's dtype is inferred from the same set of values, and spreading by
// `take` keeps it. The frame is an exact DataFrame with unique column labels.
bool descriptions_fast(Ref& df_bars, PyObject* name_mapping, PyObject* pk_mapping) {
    if (!fast::plain_object(g_descriptions, df_bars.ptr(), in.frame)) return false;
    if (!PyDict_CheckExact(name_mapping) || !PyDict_CheckExact(pk_mapping)) return false;
    Ref columns = attr(df_bars, "columns"_n);
    if (!columns || Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject*>(in.index)) return false;
    if (!is_true_or_throw(attr(columns, "is_unique"_n)) || !contains_or_throw{columns, "security"_n}) return false;
    Ref security = call{in.frame_getitem, df_bars, "security"_n};
    if (!security || Py_TYPE(security.ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
    Ref kind = attr(attr(security, "dtype"_n), "kind"_n);
    if (!equals_or_throw{kind, "O"_n} && !equals_or_throw{kind, "T"_n}) return false;
    if (!exact_texts(security)) return false;
    if (PyObject_Length(security.ptr()) <= 0) return false;

    Ref codes = item{call{in.factorize, security}, integer(0)};
    // Codes come in order of first appearance: a row is the first of its
    // FIGI where the running maximum of the codes grows.
    Ref firsts = call{in.np_flatnonzero, call{in.np_diff, call{in.running_max, codes}, kw("prepend"_n, integer(-1))}};
    Ref distinct = call{in.series_take, security, firsts};
    Ref figis = call{in.series_tolist, distinct};
    if (!figis) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(figis.ptr()); ++i) {
        PyObject* figi = PyList_GET_ITEM(figis.ptr(), i);
        for (PyObject* mapping : {name_mapping, pk_mapping}) {
            const int has = PyDict_Contains(mapping, figi);  // exact str keys: no Python code runs
            if (has <= 0) return false;
        }
    }
    Ref index = attr(security, "index"_n);
    for (auto [column, mapping] : {std::pair{"short_name"_n, name_mapping}, std::pair{"parsekey"_n, pk_mapping}}) {
        Ref args = steal(PyTuple_Pack(1, mapping));
        Ref described = call{in.series_apply, distinct, g_describe, kw("args"_n, args)};
        Ref values = call{in.array_of, described};
        if (!values) return false;
        // Texts spread as an array go in by position, as the aligned Series
        // would, without taking the index of every row along with them.
        Ref spread;
        if (Py_TYPE(values.ptr()) == reinterpret_cast<PyTypeObject*>(in.arrow_string_array))
            spread = call{in.arrow_texts_take, values, codes};
        else spread = call{in.series_set_axis, call{in.series_take, described, codes}, index};
        if (!spread || !call{in.frame_setitem, df_bars, column, spread}) return false;
    }
    return true;
}

// The steps of get_event_metadata, per event: a mask by ==, the rows it
// selects, the unique times, each rounded by round_event_datetime (.second,
// + dt.timedelta in its own module), then a range of minutes each added as a
// timedelta, and a pd.DataFrame of the rows. The unique names and times are
// pandas arrays (of the str and datetime columns), iterated and listed.
Guard g_event_grid{
    "velmor_data.from_bqia.barfeed.get_event_metadata",
    {"pd.DataFrame",
     "pd.DataFrame.__getitem__",
     "pd.DataFrame.__getattribute__",
     "pd.Series.__eq__",
     "pd.Series.unique",
     "pd.Series.__getattribute__",
     "pd.Timestamp.second",
     "pd.Timestamp.__add__",
     "pd.Timestamp.__getattribute__",
     "pd.arrays.ArrowStringArray.__iter__",
     "pd.arrays.ArrowStringArray.__getattribute__",
     "pd.arrays.StringArray.__iter__",
     "pd.arrays.StringArray.__getattribute__",
     "pd.arrays.ArrowExtensionArray.__iter__",
     "pd.arrays.ArrowExtensionArray.__getattribute__",
     "pd.Categorical.__iter__",
     "pd.Categorical.__getattribute__",
     "pd.arrays.DatetimeArray.__iter__",
     "pd.arrays.DatetimeArray.__len__",
     "pd.arrays.DatetimeArray.__getattribute__",
     "round_event_datetime",
     "range",
     "timedelta",
     "velmor_data.from_bqia.ecocal:dt.timedelta"},
    "frame frame_getitem frame_duplicated series series_to_numpy series_tolist dt_tz_convert "
    "datetime_index dta_take index_repeat index_to_numpy timedelta_as_unit to_timedelta factorize "
    "np_arange np_asarray np_flatnonzero np_tile flags_of allows_duplicate_labels_of array_of datetime_array"};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - every event time kept, repeats too: `steal(PyNumber_Invert(repeated.ptr()))`
//      => `call{in.np_ones, integer(rows), kw("dtype"_n, "bool"_n)}`
//  - the window's last minute left out: `integer(last + 1), kw("dtype"_n, "int64"_n)`
//      => `integer(last), kw("dtype"_n, "int64"_n)`

// The event grid over whole columns. It is the same frame as the loop's
// when: everything the loop looks up is what it was at load (g_event_grid,
// checked before this runs); the calendar is an exact
// DataFrame with unique column labels; every event name is an exact str
// (equality and hashing agree, no missing name that `==` would never match);
// the event times are plain micro- or nanosecond datetime64 values
// (plain_time_column: adding a timedelta keeps their unit, no NaT); the
// window bounds are exact ints giving at least one and at most 100,000
// offsets. Each pair of event and time is kept at its first appearance (the
// order of `unique` within the event), events in order of first appearance.
bool event_grid_fast(PyObject* df_calendar, PyObject* pre_event_window, PyObject* post_event_window, Ref& out) {
    long long first, last;
    if (!fast::exact_long(pre_event_window, first) || !fast::exact_long(post_event_window, last)) return false;
    // The bounds first: only within them is last - first sure to fit.
    if (first < -1000000 || last > 1000000 || last < first || last - first >= 100000) return false;
    const long long offsets_per_time = last - first + 1;
    if (!fast::plain_object(g_event_grid, df_calendar, in.frame)) return false;
    if (!is_true_or_throw(attr(attr(df_calendar, "columns"_n), "is_unique"_n))) return false;
    Ref columns = attr(df_calendar, "columns"_n);  // without them the steps raise KeyError
    if (!contains_or_throw{columns, "EVENT_NAME"_n} || !contains_or_throw{columns, "event_datetime"_n}) return false;
    Ref names = call{in.frame_getitem, df_calendar, "EVENT_NAME"_n};
    Ref times = call{in.frame_getitem, df_calendar, "event_datetime"_n};
    if (!names || Py_TYPE(names.ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
    Ref unit;
    if (!fast::plain_time_column(times, unit)) return false;
    if (!all_exact_text(call{in.series_tolist, names})) return false;
    const Py_ssize_t rows = PyObject_Length(names.ptr());
    if (rows <= 0) return false;

    Ref factorized = call{in.factorize, names};
    Ref codes = item{factorized, integer(0)};
    Ref uniques = item{factorized, integer(1)};
    // Distinct (event, time) pairs, times compared as instants.
    Ref ticks = call_method{fast::instants(times), "view"_n, "i8"_n};
    if (!ticks) return false;
    Ref pairs_data = steal(PyDict_New());
    set_item{pairs_data, "c"_n, codes};
    set_item{pairs_data, "t"_n, ticks};
    Ref repeated = call{in.series_to_numpy, call{in.frame_duplicated, call{in.frame, pairs_data}}};
    if (!repeated) return false;
    Ref kept = call{in.np_flatnonzero, steal(PyNumber_Invert(repeated.ptr()))};
    Ref by_event = call_method{call_method{codes, "take"_n, kept}, "argsort"_n, kw("kind"_n, "stable"_n)};
    Ref order = call_method{kept, "take"_n, by_event};
    Ref event_times = call{in.datetime_index, call{in.dta_take, attr(times, "array"_n), order}};
    // round_event_datetime: minus the wall clock's seconds.
    Ref seconds = call{in.index_to_numpy, attr(event_times, "second"_n), kw("dtype"_n, "int64"_n)};
    Ref rounded = subtract{event_times,
                           call{in.timedelta_as_unit, call{in.to_timedelta, seconds, kw("unit"_n, "s"_n)}, unit}};
    Ref count = integer(offsets_per_time);
    Ref grid_times = call{in.index_repeat, rounded, count};
    if (!order) return false;
    Ref distinct = integer(PyObject_Length(order.ptr()));
    Ref minutes = call{in.np_tile, call{in.np_arange, integer(first), integer(last + 1), kw("dtype"_n, "int64"_n)},
                       distinct};
    Ref shifted = add{grid_times,
                      call{in.timedelta_as_unit, call{in.to_timedelta, minutes, kw("unit"_n, "min"_n)}, unit}};
    Ref grid_names = call_method{call{in.np_asarray, uniques, kw("dtype"_n, "object"_n)}, "take"_n,
                                 call_method{call_method{codes, "take"_n, order}, "repeat"_n, count}};
    Ref data = steal(PyDict_New());
    set_item{data, "EVENT_NAME"_n, grid_names};
    set_item{data, "event_datetime"_n, attr(grid_times, "array"_n)};
    set_item{data, "datetime"_n, attr(shifted, "array"_n)};
    set_item{data, "time_diff"_n, minutes};
    out = call{in.frame, data};
    return static_cast<bool>(out);
}

// The column labels of an exact frame as a list, when they are a plain,
// unique Index (no MultiIndex) of exact texts; else null.
Ref plain_labels(PyObject* frame) {
    Ref columns = attr(frame, "columns"_n);
    if (!columns || Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject*>(in.index)) return Ref();
    if (!is_true_or_throw(attr(columns, "is_unique"_n))) return Ref();
    Ref labels = list_of(columns);
    if (!all_exact_text(labels)) return Ref();
    return labels;
}

bool has_label(const Ref& labels, PyObject* name) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
        PyObject* label = PyList_GET_ITEM(labels.ptr(), i);
        if (label == name || (PyUnicode_CheckExact(label) && PyUnicode_Compare(label, name) == 0)) return true;
    }
    return false;
}

// The DatetimeArray of an exact Series of datetime64 values (naive or zoned).
bool time_array(const Ref& col, Ref& array) {
    if (!col || Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
    array = attr(col, "array"_n);
    return array && Py_TYPE(array.ptr()) == reinterpret_cast<PyTypeObject*>(in.datetime_array);
}

// 0 to 3 for "s", "ms", "us", "ns"; -1 for anything else.
int unit_rank(const Ref& unit) {
    if (!unit || !PyUnicode_CheckExact(unit.ptr())) return -1;
    int rank = 0;
    for (PyObject* u : {"s"_n, "ms"_n, "us"_n, "ns"_n}) {
        if (PyUnicode_Compare(unit.ptr(), u) == 0) return rank;
        ++rank;
    }
    return -1;
}

// An exact Series of datetime64 values (naive or zoned, any unit) whose
// dtype is `dtype` with the very same zone object.
bool time_column_of(const Ref& col, PyObject* dtype) {
    if (!col || Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
    Ref own = attr(col, "dtype"_n);
    if (!own || !equals_or_throw{attr(own, "kind"_n), "M"_n} || !equals_or_throw{own, dtype}) return false;
    Ref own_zone = attr_or_none(own, "tz"_n);
    Ref zone = attr_or_none(dtype, "tz"_n);
    return own_zone && zone && own_zone.ptr() == zone.ptr();
}

// The steps of filter_bars_around_events after its event grid: set_index,
// join, reset_index, dropna, the column list (columns, iterated), item
// access, sort_values, and the calendar's reset_index and set_index; pd.merge
// is what the last join stands for in the fast path, so a caller who
// replaces it sees the steps run.
Guard g_event_bars{
    "velmor_data.from_bqia.barfeed.filter_bars_around_events",
    {"pd.merge", "pd.DataFrame.set_index", "pd.DataFrame.join", "pd.DataFrame.reset_index", "pd.DataFrame.dropna",
     "pd.DataFrame.sort_values", "pd.DataFrame.__getitem__", "pd.DataFrame.__getattribute__", "pd.DataFrame.columns",
     "pd.Index.__iter__", "pd.Index.__len__", "pd.Index.__getattribute__"},
    "frame frame_getitem frame_setitem frame_reset_index frame_set_axis frame_take index range_index "
    "series series_astype series_to_numpy series_tolist datetime_array datetime_tz_dtype string_dtype "
    "asi8_of dta_as_unit out_of_bounds merge factorize na nat contiguous np_arange np_dtype np_empty "
    "isin frame_set_index frame_join frame_sort_values series_isna index_to_numpy np_flatnonzero "
    "flags_of allows_duplicate_labels_of"};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - the event time's NaT taken: `ge[g] == kNaT || gt[g] == kNaT` => `gt[g] == kNaT`
//  - ties by time before event time: `if (ge[x] != ge[y]) return ge[x] < ge[y];` => ``
//  - one key pass too few: `if (keys > 1) {` => `if (keys > 1 && false) {`
//  - unmatched grid points' integers kept: `case 'u': return Fill::to_float;` => `case 'u': return Fill::keeps;`
//  - units compared as they are: `if (grid_rank != bar_rank) {` => `if (false) {`

// A position among the grid points, bars or pairs (the route declines
// beyond its range).
using Pos = std::int32_t;
constexpr Py_ssize_t kMaxPos = std::numeric_limits<Pos>::max() - 1;

// A new NumPy array of n items of `dtype`.
Ref new_array(Py_ssize_t n, PyObject* dtype) { return call{in.np_empty, integer(n), kw("dtype"_n, dtype)}; }

// The codes of pandas' factorize with sort=True (-1 for a missing value) and
// the number of distinct values.
Ref sorted_codes(const Ref& values, Py_ssize_t& distinct) {
    Ref pair = call{in.factorize, values, kw("sort"_n, Py_True)};
    if (!pair || !PyTuple_CheckExact(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) return Ref();
    distinct = PyObject_Length(PyTuple_GET_ITEM(pair.ptr(), 1));
    if (!ok(distinct)) return Ref();
    return borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
}

// Stable counting sort of n pairs by key(j) in [0, range): (from_g, from_b)
// into (to_g, to_b).
template <class From, class To, class Key>
bool counting_pass(Py_ssize_t n, Py_ssize_t range, const From* from_g, const From* from_b, To* to_g, To* to_b,
                   Key key) {
    Scratch<Py_ssize_t> start(range + 1);
    if (!start) return false;
    std::fill(start.data(), start.data() + range + 1, Py_ssize_t{0});
    for (Py_ssize_t j = 0; j < n; ++j) ++start[key(j) + 1];
    for (Py_ssize_t k = 0; k < range; ++k) start[k + 1] += start[k];
    for (Py_ssize_t j = 0; j < n; ++j) {
        const Py_ssize_t at = start[key(j)]++;
        to_g[at] = static_cast<To>(from_g[j]);
        to_b[at] = static_cast<To>(from_b[j]);
    }
    return true;
}

// What a take with missing positions (-1) makes of a bar column's dtype, as
// the left join of step 3 does where a grid point meets no bar: kept, or
// float64 for integers; other dtypes this route leaves to the join.
enum class Fill { keeps, to_float, unknown };
Fill fill_of(const Ref& dtype) {
    if (!dtype) return Fill::unknown;
    if (is_instance_or_throw{dtype, in.string_dtype} || is_instance_or_throw{dtype, in.datetime_tz_dtype})
        return Fill::keeps;
    if (!is_instance_or_throw{dtype, in.np_dtype}) return Fill::unknown;
    Ref kind = attr(dtype, "kind"_n);
    if (!kind || !PyUnicode_CheckExact(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return Fill::unknown;
    switch (PyUnicode_READ_CHAR(kind.ptr(), 0)) {
        case 'f':
        case 'O':
        case 'M':
        case 'm': return Fill::keeps;
        case 'i':
        case 'u': return Fill::to_float;
        default: return Fill::unknown;
    }
}

// The rows of steps 3 to 7 as positions: for each row of the event bars, its
// grid point (gi), its bar (bi) and its event group's place among the groups
// that met a bar (ci); one grid point per such group (reps); and whether
// some grid point met no bar at all (the join's missing values).
struct EventPairs {
    Ref gi, bi, ci, reps;
    bool unmatched = false;
};

// The left join of step 3 gives, grid point by grid point, its bars in their
// order; dropna keeps the pairs with a key. The sort of step 6 (a stable
// lexsort on each column's sorted codes) orders them by event name, event
// time, key and time, ties in join order. Here the grid points are ordered
// by event name, event time, time and position, their keyed bars emitted in
// that order (so ties stay in join order), and two stable counting passes,
// by key code and then by event group, give the sort's order. The keys must
// be texts, or missing values of the kinds factorize and isna agree on.
bool event_pairs(PyObject* df_bars, const Ref& grid, const Ref& grid_array, const Ref& bar_array, EventPairs& p) {
    // len() runs Python code: the second only when the first succeeded.
    const Py_ssize_t G = PyObject_Length(grid.ptr());
    const Py_ssize_t B = G > 0 ? PyObject_Length(df_bars) : -1;
    if (G <= 0 || B <= 0 || G > kMaxPos || B > kMaxPos) return false;
    Ref key = call{in.frame_getitem, df_bars, "key"_n};
    if (!key || Py_TYPE(key.ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
    Ref key_dtype = attr(key, "dtype"_n);
    if (!key_dtype) return false;
    Ref key_objects;
    if (!is_instance_or_throw{key_dtype, in.string_dtype}) {
        if (!is_instance_or_throw{key_dtype, in.np_dtype} || !equals_or_throw{attr(key_dtype, "kind"_n), "O"_n})
            return false;
        key_objects = call{in.contiguous, call{in.series_to_numpy, key}};
    }
    Py_ssize_t keys = 0, names = 0;
    Ref key_codes = sorted_codes(key, keys);
    Ref name_codes = sorted_codes(call{in.frame_getitem, grid, "EVENT_NAME"_n}, names);
    Ref grid_ticks = call{in.contiguous, call{in.asi8_of, grid_array}};
    Ref bar_ticks = call{in.contiguous, call{in.asi8_of, bar_array}};
    Ref event_array = attr(call{in.frame_getitem, grid, "event_datetime"_n}, "array"_n);
    if (!event_array || Py_TYPE(event_array.ptr()) != reinterpret_cast<PyTypeObject*>(in.datetime_array)) return false;
    Ref event_ticks = call{in.contiguous, call{in.asi8_of, event_array}};
    if (!key_codes || !name_codes || !grid_ticks || !bar_ticks || !event_ticks) return false;
    Slots bk_view(key_codes, Slots::int64s, false), gn_view(name_codes, Slots::int64s, false),
        gt_view(grid_ticks, Slots::int64s, false), bt_view(bar_ticks, Slots::int64s, false),
        ge_view(event_ticks, Slots::int64s, false);
    if (!bk_view.holds(B) || !gn_view.holds(G) || !gt_view.holds(G) || !bt_view.holds(B) || !ge_view.holds(G))
        return false;
    const long long *bk = bk_view.values(), *gn = gn_view.values(), *gt = gt_view.values(), *bt = bt_view.values(),
                    *ge = ge_view.values();
    constexpr long long kNaT = std::numeric_limits<long long>::min();
    if (key_objects) {
        Slots objects(key_objects, Slots::pointers, false);
        if (!objects.holds(B)) return false;
        PyObject** v = objects.objects();
        for (Py_ssize_t b = 0; b < B; ++b) {
            const bool text = PyUnicode_CheckExact(v[b]);
            const bool missing = v[b] == Py_None || v[b] == in.nat || v[b] == in.na ||
                                 (PyFloat_CheckExact(v[b]) && std::isnan(PyFloat_AS_DOUBLE(v[b])));
            if (!(text ? bk[b] >= 0 : missing && bk[b] == -1)) return false;
        }
    }
    for (Py_ssize_t b = 0; b < B; ++b)
        if (bk[b] < -1 || bk[b] >= keys) return false;  // codes index the key passes below
    for (Py_ssize_t g = 0; g < G; ++g)
        if (gn[g] < 0 || ge[g] == kNaT || gt[g] == kNaT) return false;

    // The grid points by event name, event time, time and position; the
    // event groups (equal name and event time) numbered in that order.
    Scratch<Pos> by_sort(G), group(G), tick_id(G);
    if (!by_sort || !group || !tick_id) return false;
    for (Py_ssize_t g = 0; g < G; ++g) by_sort[g] = static_cast<Pos>(g);
    std::sort(by_sort.data(), by_sort.data() + G, [&](Pos x, Pos y) {
        if (gn[x] != gn[y]) return gn[x] < gn[y];
        if (ge[x] != ge[y]) return ge[x] < ge[y];
        if (gt[x] != gt[y]) return gt[x] < gt[y];
        return x < y;
    });
    Pos groups = 0;
    for (Py_ssize_t i = 0; i < G; ++i) {
        const Pos g = by_sort[i], prev = i ? by_sort[i - 1] : 0;
        if (!i || gn[g] != gn[prev] || ge[g] != ge[prev]) ++groups;
        group[g] = groups - 1;
    }

    // The distinct grid ticks, by an open-addressed table; then each tick's
    // keyed bars, in bar order.
    Py_ssize_t capacity = 16;
    while (capacity < 2 * G) capacity *= 2;
    Scratch<long long> table_tick(capacity);
    Scratch<Pos> table_id(capacity);
    if (!table_tick || !table_id) return false;
    std::fill(table_tick.data(), table_tick.data() + capacity, kNaT);
    const int shift = 64 - static_cast<int>(std::bit_width(static_cast<unsigned long long>(capacity - 1)));
    auto slot_of = [&](long long t) {
        Py_ssize_t s = static_cast<Py_ssize_t>((static_cast<unsigned long long>(t) * 0x9E3779B97F4A7C15ULL) >> shift);
        while (table_tick[s] != kNaT && table_tick[s] != t) s = (s + 1) & (capacity - 1);
        return s;
    };
    Pos ticks = 0;
    for (Py_ssize_t g = 0; g < G; ++g) {
        const Py_ssize_t s = slot_of(gt[g]);
        if (table_tick[s] == kNaT) {
            table_tick[s] = gt[g];
            table_id[s] = ticks++;
        }
        tick_id[g] = table_id[s];
    }
    Scratch<Pos> first(ticks + 1), bar_tick(B);
    Scratch<unsigned char> met(ticks);
    if (!first || !met || !bar_tick) return false;
    std::fill(first.data(), first.data() + ticks + 1, Pos{0});
    std::fill(met.data(), met.data() + ticks, static_cast<unsigned char>(0));
    for (Py_ssize_t b = 0; b < B; ++b) {
        bar_tick[b] = -1;
        if (bt[b] == kNaT) continue;  // the grid has none
        const Py_ssize_t s = slot_of(bt[b]);
        if (table_tick[s] == kNaT) continue;
        met[table_id[s]] = 1;
        if (bk[b] < 0) continue;
        bar_tick[b] = table_id[s];
        ++first[table_id[s] + 1];
    }
    for (Pos d = 0; d < ticks; ++d) first[d + 1] += first[d];
    Scratch<Pos> bars_at(first[ticks]);
    if (!bars_at) return false;
    {
        Scratch<Pos> fill_at(ticks);
        if (!fill_at) return false;
        std::copy(first.data(), first.data() + ticks, fill_at.data());
        for (Py_ssize_t b = 0; b < B; ++b)
            if (bar_tick[b] >= 0) bars_at[fill_at[bar_tick[b]]++] = static_cast<Pos>(b);
    }
    Py_ssize_t pairs = 0;
    for (Py_ssize_t g = 0; g < G; ++g) {
        p.unmatched = p.unmatched || !met[tick_id[g]];
        pairs += first[tick_id[g] + 1] - first[tick_id[g]];
    }
    if (pairs == 0 || pairs > kMaxPos) return false;

    // The pairs: grid points in sort order, each with its keyed bars; then
    // stable by key, then stable by event group.
    p.gi = new_array(pairs, "int64"_n);
    p.bi = new_array(pairs, "int64"_n);
    Slots gi_view(p.gi, Slots::int64s, true), bi_view(p.bi, Slots::int64s, true);
    if (!gi_view.holds(pairs) || !bi_view.holds(pairs)) return false;
    long long *og = gi_view.values(), *ob = bi_view.values();
    Scratch<Pos> seat(groups);
    if (!seat) return false;
    Pos seen = 0;
    {
        Py_ssize_t j = 0;
        for (Py_ssize_t i = 0; i < G; ++i) {
            const Pos g = by_sort[i], d = tick_id[g];
            if (first[d + 1] == first[d]) continue;
            if (seen == 0 || seat[seen - 1] != group[g]) seat[seen++] = group[g];
            for (Pos k = first[d]; k < first[d + 1]; ++k) {
                og[j] = g;
                ob[j++] = bars_at[k];
            }
        }
    }
    p.reps = new_array(seen, "int64"_n);
    Slots reps_view(p.reps, Slots::int64s, true);
    if (!reps_view.holds(seen)) return false;
    Scratch<Pos> place(groups);
    if (!place) return false;
    for (Pos q = 0; q < seen; ++q) place[seat[q]] = q;
    for (Py_ssize_t i = 0, q = 0; i < G && q < seen; ++i)
        if (group[by_sort[i]] == seat[q]) reps_view.values()[q++] = by_sort[i];
    if (keys > 1) {
        Scratch<Pos> tg(pairs), tb(pairs);
        if (!tg || !tb) return false;
        if (!counting_pass(pairs, keys, og, ob, tg.data(), tb.data(), [&](Py_ssize_t x) { return bk[ob[x]]; }) ||
            !counting_pass(pairs, groups, tg.data(), tb.data(), og, ob, [&](Py_ssize_t x) { return group[tg[x]]; }))
            return false;
    }
    p.ci = new_array(pairs, "int64"_n);
    Slots ci_view(p.ci, Slots::int64s, true);
    if (!ci_view.holds(pairs)) return false;
    for (Py_ssize_t x = 0; x < pairs; ++x) ci_view.values()[x] = place[group[og[x]]];
    return true;
}

// An int64 bar column's values at the pairs' bars (each below `bars`) as
// float64, the join's upcast where a grid point met no bar, in one pass;
// null when its values are not one contiguous int64 array of `bars` items.
Ref int64_as_float_at(const Ref& column, const Ref& bi, Py_ssize_t bars) {
    Ref values = call{in.contiguous, call{in.series_to_numpy, column}};
    if (!values) return Ref();
    Slots from(values, Slots::int64s, false);
    const Py_ssize_t n = PyObject_Length(bi.ptr());
    Slots at(bi, Slots::int64s, false);
    if (!ok(n) || !at.holds(n) || !from.holds(bars)) return Ref();
    Ref out = new_array(n, "float64"_n);
    Slots to(out, Slots::float64s, true);
    if (!to.holds(n)) return Ref();
    for (Py_ssize_t x = 0; x < n; ++x) to.reals()[x] = static_cast<double>(from.values()[at.values()[x]]);
    return out;
}

// Where a group meets several calendar rows: each row of the event bars once
// for each, in the merge's order. `places` holds, for each row of the
// merge, the place of the group it came from (ascending, every group at
// least once).
bool each_calendar_row(EventPairs& p, const Ref& places, Py_ssize_t groups) {
    const Py_ssize_t rows = places ? PyObject_Length(places.ptr()) : -1;
    Slots place(places, Slots::int64s, false);
    if (!ok(rows) || !place.holds(rows)) return false;
    Scratch<Py_ssize_t> start(groups + 1);
    if (!start) return false;
    std::fill(start.data(), start.data() + groups + 1, Py_ssize_t{0});
    for (Py_ssize_t r = 0; r < rows; ++r) {
        const long long q = place.values()[r];
        if (q < 0 || q >= groups || (r && q < place.values()[r - 1])) return false;
        ++start[q + 1];
    }
    for (Py_ssize_t q = 0; q < groups; ++q) {
        if (start[q + 1] == 0) return false;
        start[q + 1] += start[q];
    }
    const Py_ssize_t pairs = PyObject_Length(p.gi.ptr());
    Slots gi(p.gi, Slots::int64s, false), bi(p.bi, Slots::int64s, false), ci(p.ci, Slots::int64s, false);
    if (!ok(pairs) || !gi.holds(pairs) || !bi.holds(pairs) || !ci.holds(pairs)) return false;
    Py_ssize_t total = 0;
    for (Py_ssize_t j = 0; j < pairs; ++j) total += start[ci.values()[j] + 1] - start[ci.values()[j]];
    if (total > kMaxPos) return false;
    Ref gi2 = new_array(total, "int64"_n), bi2 = new_array(total, "int64"_n), ci2 = new_array(total, "int64"_n);
    Slots g2(gi2, Slots::int64s, true), b2(bi2, Slots::int64s, true), c2(ci2, Slots::int64s, true);
    if (!g2.holds(total) || !b2.holds(total) || !c2.holds(total)) return false;
    for (Py_ssize_t j = 0, at = 0; j < pairs; ++j) {
        const long long q = ci.values()[j];
        for (Py_ssize_t r = start[q]; r < start[q + 1]; ++r, ++at) {
            g2.values()[at] = gi.values()[j];
            b2.values()[at] = bi.values()[j];
            c2.values()[at] = r;
        }
    }
    p.gi = std::move(gi2);
    p.bi = std::move(bi2);
    p.ci = std::move(ci2);
    return true;
}

// Steps 2 to 10 as one pass over positions (event_pairs), for grid and bars
// in the same zone (or both naive), then every column taken once. The join's
// "datetime" is the grid's own column when both zones are the one object.
// The calendar's columns come from a left merge of the event groups that met
// a bar with the calendar rows, taken at each pair's group: the big join
// gives each row its group's calendar rows, and missing values (with their
// upcast) exactly when some group that met a bar meets no calendar row, and
// each of its calendar rows in turn where it meets several. An unmatched
// grid point with a bar column whose missing-value dtype is not plain, or no
// pair at all, leave the call to the joins below.
bool event_bars_direct(PyObject* df_bars, const Ref& grid, const Ref& calendar_rows, const Ref& grid_array,
                       const Ref& bar_array, const Ref& bar_labels, const Ref& calendar_labels, Ref& out) {
    Ref grid_zone = attr(grid_array, "tz"_n);
    Ref bar_zone = attr(bar_array, "tz"_n);
    if (!grid_zone || !bar_zone || grid_zone.ptr() != bar_zone.ptr()) return false;
    EventPairs p;
    if (!event_pairs(df_bars, grid, grid_array, bar_array, p)) return false;

    // Step 10 over the groups that met a bar, each group's place riding
    // along as "time_diff" (a name the calendar does not hold: step 10 would
    // raise).
    Ref keys_list = make_list{"EVENT_NAME"_n, "event_datetime"_n};
    Ref events = call{in.frame_take, call{in.frame_getitem, grid, keys_list}, p.reps};
    const Py_ssize_t seen = PyObject_Length(p.reps.ptr());
    if (!ok(seen)) return false;
    run(call{in.frame_setitem, events, "time_diff"_n, call{in.np_arange, integer(seen), kw("dtype"_n, "int64"_n)}});
    Ref calendar = call{in.merge, events, calendar_rows, kw("on"_n, keys_list), kw("how"_n, "left"_n)};
    if (!calendar) return false;
    const Py_ssize_t calendar_count = PyObject_Length(calendar.ptr());
    if (!ok(calendar_count)) return false;
    if (calendar_count != seen) {
        Ref places = call{in.contiguous, call{in.frame_getitem, calendar, "time_diff"_n}, kw("dtype"_n, "int64"_n)};
        if (!each_calendar_row(p, places, seen)) return false;
    }
    Ref calendar_columns = steal(PyList_New(0));
    if (!calendar_columns) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(calendar_labels.ptr()); ++i) {
        PyObject* label = PyList_GET_ITEM(calendar_labels.ptr(), i);
        if (PyUnicode_Compare(label, "EVENT_NAME"_n) != 0 && PyUnicode_Compare(label, "event_datetime"_n) != 0)
            append(calendar_columns, label);
    }
    if (failed()) return false;

    // Where a grid point met no bar, the join's bar columns hold missing
    // values: int64 ones are made float64 here in one pass, other integers
    // after the take.
    Ref taken = steal(PyList_New(0)), cast = steal(PyList_New(0)), floats = steal(PyDict_New());
    Ref bar_columns = steal(PyList_New(0));
    const Py_ssize_t bar_count = PyObject_Length(df_bars);
    if (!taken || !cast || !floats || !bar_columns || !ok(bar_count)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bar_labels.ptr()); ++i) {
        PyObject* label = PyList_GET_ITEM(bar_labels.ptr(), i);
        if (PyUnicode_Compare(label, "datetime"_n) == 0) continue;
        append(bar_columns, label);
        Fill fill = Fill::keeps;
        Ref dtype;
        if (p.unmatched) {
            dtype = attr(call{in.frame_getitem, df_bars, label}, "dtype"_n);
            fill = fill_of(dtype);
        }
        if (failed() || fill == Fill::unknown) return false;
        if (fill == Fill::to_float && equals_or_throw{dtype, "int64"_n}) {
            Ref made = int64_as_float_at(call{in.frame_getitem, df_bars, label}, p.bi, bar_count);
            if (made) {
                set_item{floats, label, made};
                continue;
            }
            if (failed()) return false;  // else values it does not read in place: taken, then cast
        }
        if (fill == Fill::to_float) append(cast, label);
        append(taken, label);
        if (failed()) return false;
    }

    // Every column taken once, each index array let go once used.
    Ref calendar_part = call{in.frame_take, call{in.frame_getitem, calendar, calendar_columns}, p.ci};
    p.ci = Ref();
    Ref grid_labels = make_list{"EVENT_NAME"_n, "event_datetime"_n, "time_diff"_n, "datetime"_n};
    Ref grid_part = call{in.frame_take, call{in.frame_getitem, grid, grid_labels}, p.gi};
    p.gi = Ref();
    Ref bar_part = call{in.frame_take, call{in.frame_getitem, df_bars, taken}, p.bi};
    p.bi = Ref();
    // The columns as Series on one RangeIndex: the frame keeps each dtype as
    // it is (arrays of objects would be read again for texts) and copies
    // nothing.
    Ref data = steal(PyDict_New());
    if (!data || !calendar_part || !grid_part || !bar_part) return false;
    const Py_ssize_t rows = PyObject_Length(grid_part.ptr());  // runs Python code: only with nothing pending
    if (!ok(rows)) return false;
    Ref numbered = call{in.range_index, integer(rows)};
    auto put = [&](const Ref& taken_part, const Ref& labels) {
        Ref part = call{in.frame_set_axis, taken_part, numbered, kw("axis"_n, integer(0))};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()) && !failed(); ++i) {
            PyObject* label = PyList_GET_ITEM(labels.ptr(), i);
            PyObject* made = PyDict_GetItemWithError(floats.ptr(), label);  // borrowed, used at once
            if (made) {
                set_item{data, label, call{in.series, made, kw("index"_n, numbered), kw("copy"_n, Py_False)}};
                continue;
            }
            if (failed()) return;
            Ref column = call{in.frame_getitem, part, label};
            if (column && PySequence_Contains(cast.ptr(), label) == 1)
                column = call{in.series_astype, column, "float64"_n};
            set_item{data, label, column};
        }
    };
    put(grid_part, grid_labels);
    put(bar_part, bar_columns);
    put(calendar_part, calendar_columns);
    if (failed()) return false;
    out = call{in.frame, data, kw("copy"_n, Py_False)};
    return static_cast<bool>(out);
}

// Steps 2 to 10 over the bars that can meet the grid, then the calendar's
// columns by `merge` on the two keys in place of the join on a two-level
// index.
//
// A left join on "datetime" never shows a bar whose time is no grid time:
// taking only the bars that meet some grid point (in their order, every
// column's dtype kept by `take`) leaves every row of the join, its order
// (grid order, then bar order), which grid points met nothing (and so the
// bar columns' missing-value dtypes) and the join's index as they were. From
// there steps 4 to 9 are the steps themselves on the same frame. The times
// are compared as pandas compares them when both "datetime" columns are
// datetime64, both naive or both zoned: by their int64 ticks in the finer of
// the two units; the grid has no NaT. Zoned times of different zones meet by instant, as the join compares
// them, and their asi8 ticks are instants. Step 10's join on the two-level index and reset_index give the frame
// of the left `merge` on the two key columns when the keys are exact texts
// and datetime64 values of the same dtype on both sides and no other column
// name is shared (the join would raise where the merge adds suffixes).
// Everything else (empty inputs, other key types, a calendar index that
// reset_index cannot place, flags other than the defaults, frames of so many
// blocks that the steps' inserts warn of fragmentation) takes the steps.
bool event_bars_fast(PyObject* df_bars, PyObject* df_calendar, const Ref& grid, Ref& out) {
    if (!fast::plain_object(g_event_bars, df_bars, in.frame) ||
        !fast::plain_object(g_event_bars, df_calendar, in.frame) ||
        !fast::plain_object(g_event_bars, grid.ptr(), in.frame))
        return false;
    Ref bar_labels = plain_labels(df_bars);
    Ref grid_labels = plain_labels(grid.ptr());
    if (!bar_labels || !grid_labels) return false;
    if (!equals_or_throw{grid_labels, make_list{"EVENT_NAME"_n, "event_datetime"_n, "datetime"_n, "time_diff"_n}})
        return false;
    if (!has_label(bar_labels, "datetime"_n) || !has_label(bar_labels, "key"_n)) return false;
    for (PyObject* shared : {"EVENT_NAME"_n, "event_datetime"_n, "time_diff"_n})
        if (has_label(bar_labels, shared)) return false;  // step 3 raises
    if (PyObject_Length(df_bars) <= 0 || PyObject_Length(grid.ptr()) <= 0) return false;
    // The joins keep the blocks of both sides, and reset_index inserts up to
    // two columns into them; the calendar's own reset_index inserts one.
    const Py_ssize_t bar_blocks = blocks_of(df_bars), grid_blocks = blocks_of(grid.ptr()),
                     calendar_blocks = blocks_of(df_calendar);
    if (bar_blocks < 0 || grid_blocks < 0 || calendar_blocks < 0 ||
        bar_blocks + grid_blocks + calendar_blocks + 2 > kFragmentedAt)
        return false;

    Ref grid_times = call{in.frame_getitem, grid, "datetime"_n};
    Ref bar_times = call{in.frame_getitem, df_bars, "datetime"_n};
    Ref grid_array, bar_array;
    if (!time_array(grid_times, grid_array) || !time_array(bar_times, bar_array)) return false;
    // Different units meet in the finer one (pandas casts both sides to
    // it), where a time it cannot hold makes the steps raise.
    Ref grid_unit = attr(grid_array, "unit"_n);
    Ref bar_unit = attr(bar_array, "unit"_n);
    const int grid_rank = unit_rank(grid_unit), bar_rank = unit_rank(bar_unit);
    if (grid_rank < 0 || bar_rank < 0) return false;
    Ref& coarser = grid_rank < bar_rank ? grid_array : bar_array;
    if (grid_rank != bar_rank) {
        coarser = call{in.dta_as_unit, coarser, grid_rank < bar_rank ? bar_unit : grid_unit};
        if (!coarser) {
            fast::declines_on(in.out_of_bounds);  // a time the finer unit cannot hold
            return false;
        }
    }
    Ref grid_zone = attr(grid_array, "tz"_n);
    Ref bar_zone = attr(bar_array, "tz"_n);
    if (!grid_zone || !bar_zone || (grid_zone.ptr() == Py_None) != (bar_zone.ptr() == Py_None)) return false;
    if (is_true_or_throw(attr(grid_times, "hasnans"_n))) return false;

    // The calendar's rows as step 9 makes them, and the keys of step 10;
    // reset_index places a single-level index under its name, or "index"
    // ("level_0" when "index" is taken), and raises where that is taken.
    Ref calendar_own = plain_labels(df_calendar);
    if (!calendar_own) return false;
    Ref calendar_index = attr(df_calendar, "index"_n);
    if (!calendar_index || !equals_or_throw{attr(calendar_index, "nlevels"_n), integer(1)}) return false;
    Ref index_name = attr(calendar_index, "name"_n);
    if (!index_name) return false;
    if (index_name.ptr() == Py_None) {
        if (has_label(calendar_own, "index"_n) || has_label(calendar_own, "level_0"_n)) return false;
    } else if (!PyUnicode_CheckExact(index_name.ptr()) || has_label(calendar_own, index_name.ptr())) {
        return false;
    }
    Ref calendar_rows = call{in.frame_reset_index, df_calendar};
    if (!calendar_rows) return false;
    Ref calendar_labels = plain_labels(calendar_rows.ptr());
    if (!calendar_labels || !has_label(calendar_labels, "EVENT_NAME"_n) ||
        !has_label(calendar_labels, "event_datetime"_n))
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(calendar_labels.ptr()); ++i) {
        PyObject* label = PyList_GET_ITEM(calendar_labels.ptr(), i);
        if (!PyUnicode_CheckExact(label)) return false;
        if (PyUnicode_Compare(label, "EVENT_NAME"_n) == 0 || PyUnicode_Compare(label, "event_datetime"_n) == 0)
            continue;
        if (PyUnicode_Compare(label, "time_diff"_n) == 0 || has_label(bar_labels, label))
            return false;  // step 10 raises
    }
    Ref calendar_names = call{in.frame_getitem, calendar_rows, "EVENT_NAME"_n};
    Ref grid_names = call{in.frame_getitem, grid, "EVENT_NAME"_n};
    if (!calendar_names || !grid_names) return false;
    Ref names_dtype = attr(grid_names, "dtype"_n);
    if (!equals_or_throw{attr(calendar_names, "dtype"_n), names_dtype}) return false;
    if (!equals_or_throw{attr(names_dtype, "kind"_n), "O"_n} && !equals_or_throw{attr(names_dtype, "kind"_n), "T"_n})
        return false;
    if (!all_exact_text(call{in.series_tolist, calendar_names})) return false;
    Ref grid_event_times = call{in.frame_getitem, grid, "event_datetime"_n};
    if (!grid_event_times) return false;
    Ref event_dtype = attr(grid_event_times, "dtype"_n);
    if (!event_dtype || !time_column_of(grid_event_times, event_dtype.ptr()) ||
        !time_column_of(call{in.frame_getitem, calendar_rows, "event_datetime"_n}, event_dtype.ptr()))
        return false;

    if (event_bars_direct(df_bars, grid, calendar_rows, grid_array, bar_array, bar_labels, calendar_labels, out))
        return true;
    if (failed()) return false;

    // The bars that meet the grid: the same instant (zoned) or wall time
    // (naive), in the same unit.
    Ref met = call{in.isin, call{in.asi8_of, bar_array}, call{in.asi8_of, grid_array}};
    Ref bars_on_grid = call{in.frame_take, df_bars, call{in.np_flatnonzero, met}};

    // Steps 2 to 9. Steps 4 to 6 each copy every column; here the rows
    // that dropna keeps are ordered by the sort's own call on the four sort
    // columns alone, and every column is taken once, in that order.
    Ref left = call{in.frame_set_index, grid, "datetime"_n};
    Ref right = call{in.frame_set_index, bars_on_grid, "datetime"_n};
    Ref joined = call{in.frame_reset_index, call{in.frame_join, left, right, kw("how"_n, "left"_n)}};
    Ref sort_keys = make_list{"EVENT_NAME"_n, "event_datetime"_n, "key"_n, "datetime"_n};
    Ref keyed = call{in.series_to_numpy, call{in.series_isna, call{in.frame_getitem, joined, "key"_n}}};
    if (!keyed) return false;
    Ref kept = call{in.np_flatnonzero, steal(PyNumber_Invert(keyed.ptr()))};
    Ref sorted_keys = call{in.frame_sort_values, call{in.frame_take, call{in.frame_getitem, joined, sort_keys}, kept},
                           kw("by"_n, sort_keys)};
    // reset_index numbers the join's rows 0, 1, ...: labels are positions.
    Ref order = call{in.index_to_numpy, attr(sorted_keys, "index"_n)};
    Ref columns = add{add{list_of(attr(left, "columns"_n)), make_list{"datetime"_n}},
                      list_of(attr(right, "columns"_n))};
    Ref df_event_bars = call{in.frame_take, call{in.frame_getitem, joined, columns}, order};
    df_event_bars = call{in.frame_reset_index, df_event_bars, kw("drop"_n, Py_True)};
    // Step 10.
    out = call{in.merge, df_event_bars, calendar_rows, kw("on"_n, make_list{"EVENT_NAME"_n, "event_datetime"_n}),
               kw("how"_n, "left"_n)};
    return static_cast<bool>(out);
}

}  // namespace fast_paths
