// velmor_data._clockwork's fast path: normalize_daily_index over the levels
// of the index instead of its rows, in place of the steps in _clockwork.cpp.
#include "module_frame/fast/slots.hpp"
#include "module_frame/frame.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

using namespace vf;
using namespace vf::literals;

namespace fast_paths {

using namespace vf::fast;

// --- the daily index over its levels ----------------------------------------
//
// normalize_daily_index flattens the frame, converts the date column row by
// row and sets the index again, which factorizes every level column anew.
// Each level of the result depends only on its own column: its sorted
// distinct values and each row's position among them. Those follow from the
// level's values that the rows use (a few thousand dates for a million rows)
// and the row codes, so the fast path converts the used date values only
// and maps the codes, with pandas' own conversion and factorization on the
// small arrays. It takes a plain DataFrame with a MultiIndex of two or more
// uniquely named levels (exact str names, none also a column), a flat column
// Index, at least one row, default flags, columns in few enough blocks that
// reset_index does not warn of fragmentation, a date level of datetime64 or str values, and
// other levels of bool, integer (no missing row), float, datetime64 or str
// values; anything else, or a date text pandas refuses, goes to the steps.

// The steps of normalize_daily_index: reset_index, the column read and
// written, pd.to_datetime, getattr of the accessor's tz, tz_localize and
// normalize, list of the index names, set_index.
Guard g_daily_index{
    "velmor_data._clockwork.normalize_daily_index",
    {"pd.to_datetime", "getattr", "list", "pd.DataFrame.reset_index", "pd.DataFrame.set_index",
     "pd.DataFrame.__getitem__", "pd.DataFrame.__setitem__", "pd.DataFrame.index", "pd.DataFrame.__getattribute__",
     "pd.MultiIndex.names", "pd.MultiIndex.__getattribute__", "pd.Series.dt", "pd.Series.__getattribute__",
     "pd.core.indexes.accessors.DatetimeProperties.__getattribute__", "pd.core.indexes.accessors.DatetimeProperties.tz",
     "pd.core.indexes.accessors.DatetimeProperties.tz_localize",
     "pd.core.indexes.accessors.DatetimeProperties.normalize"},
    "frame multi_index index range_index ndarray series string_dtype arrow_string_array "
    "python_string_array datetime_array dta_simple_new dta_tz_localize dta_normalize to_datetime take "
    "factorize_from_iterable frame_copy index_view index_insert range_index_insert index_getitem "
    "np_empty np_zeros np_ones dta_getitem flags_of allows_duplicate_labels_of catch_warnings"};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - leap years by 4 alone: `(year % 4 == 0 && year % 100 != 0) || year % 400 == 0` => `year % 4 == 0`
//  - years 100 to 999 read in place: `if (year < 1000 ||` => `if (year < 100 ||`
//  - the arrow chunk's offset ignored: `const long long i = offset + p;` => `const long long i = p;`
//  - equal days as distinct categories: `v[i] <= v[i - 1]` => `v[i] < v[i - 1]`
//  - the zone kept: `times = call{in.dta_tz_localize, times, Py_None}` => `times = call{in.dta_normalize, times}`
//  - an integer level with missing rows kept: `(use.missing && kind == Values::exact_only)` => `(false)`
//  - a level with unused values kept: `if (!is_date && use.used == size &&` => `if (!is_date &&`
//  - a datetime level's freq kept: `(kind != Values::datetime || attr(level, "freq"_n).ptr() == Py_None)`
//      => `(true)`

// An exact contiguous NumPy array of signed integers with `rows` items.
bool plain_codes(PyObject* codes, Py_ssize_t rows) {
    if (!codes || Py_TYPE(codes) != reinterpret_cast<PyTypeObject*>(in.ndarray)) return false;
    if (PyObject_Length(codes) != rows) return false;
    Ref dtype = attr(codes, "dtype"_n);
    if (!equals_or_throw{attr(dtype, "kind"_n), "i"_n}) return false;
    return is_true_or_throw(attr(attr(codes, "flags"_n), "c_contiguous"_n));
}

// One pass over a level's row codes: which of the level's `size` values the
// rows use (`order`: their positions, `used` of them, in level order except
// that the first row's value comes first), and whether a row has none (-1).
// False for a code outside the level. Only the first value's place matters
// to the date conversion (pandas guesses a text format from the first value
// it meets); every other value converts on its own.
struct LevelUse {
    Ref order;  // intp array of `size`
    Py_ssize_t used = 0;
    bool missing = false;
    bool in_level_order = false;  // order is 0, 1, ... size - 1
};
// The lowest and highest of n codes, in a loop the compiler vectorizes.
template <class Code>
void code_bounds(const Code* code, Py_ssize_t n, long long& lo, long long& hi) {
    Code a = std::numeric_limits<Code>::max(), b = std::numeric_limits<Code>::min();
    for (Py_ssize_t i = 0; i < n; ++i) {
        a = code[i] < a ? code[i] : a;
        b = code[i] > b ? code[i] : b;
    }
    lo = a;
    hi = b;
}

// Marks in `flags` the values that codes in [0, size) use, until all `size`
// are marked; the count marked. Runs of one code (the outer levels of a
// sorted index) are skipped a block at a time.
template <class Code>
Py_ssize_t mark_used(const Code* code, Py_ssize_t n, Py_ssize_t size, unsigned char* flags) {
    constexpr Py_ssize_t kBlock = 32;
    Py_ssize_t count = 0, i = 0;
    Code last = -1;
    while (i < n && count < size) {
        if (i + kBlock <= n) {
            bool same = true;
            for (Py_ssize_t j = 0; j < kBlock; ++j) same &= code[i + j] == last;
            if (same) {
                i += kBlock;
                continue;
            }
        }
        const Py_ssize_t end = std::min(n, i + kBlock);
        for (; i < end; ++i) {
            const Code k = code[i];
            if (k >= 0 && !flags[k]) {
                flags[k] = 1;
                ++count;
            }
        }
        last = code[end - 1];
    }
    return count;
}

bool level_use(PyObject* codes, Py_ssize_t size, LevelUse& use) {
    Ref seen = call{in.np_zeros, integer(size), kw("dtype"_n, "uint8"_n)};
    use.order = call{in.np_empty, integer(size), kw("dtype"_n, "intp"_n)};
    if (!seen || !use.order) return false;
    Slots c(codes, Slots::integers, false), s(seen, Slots::integers, true), o(use.order, Slots::int64s, true);
    if (!c.usable() || !s.usable() || !o.usable()) return false;
    auto* flags = static_cast<unsigned char*>(s.data());
    auto* order = static_cast<Py_ssize_t*>(o.data());
    long long first = -1;
    const bool in_range = c.with_ints([&](auto* code) {
        const Py_ssize_t n = c.size();
        if (n == 0) return true;
        long long lo, hi;
        code_bounds(code, n, lo, hi);
        if (lo < -1 || hi >= size) return false;
        use.missing = lo == -1;
        Py_ssize_t r = 0;
        while (r < n && code[r] == -1) ++r;
        if (r < n) first = code[r];
        mark_used(code, n, size, flags);
        return true;
    });
    if (!in_range) return false;
    if (first < 0) return true;  // no row has a value
    order[use.used++] = static_cast<Py_ssize_t>(first);
    for (Py_ssize_t k = 0; k < size; ++k)
        if (flags[k] && k != first) order[use.used++] = k;
    use.in_level_order = use.used == size && first == 0;
    return true;
}

// The used positions in level order.
void sort_positions(LevelUse& use) {
    Slots o(use.order, Slots::int64s, true);
    if (!o.usable()) return;
    auto* order = static_cast<Py_ssize_t*>(o.data());
    std::sort(order, order + use.used);
    use.in_level_order = use.used == PyObject_Length(use.order.ptr());
}

// The row codes of the result: each row's old code through the new code of
// each used old one (`small_codes[j]` for `order[j]`, or j itself when
// `small_codes` is null), -1 kept, as `dtype`.
Ref mapped_codes(PyObject* codes, const LevelUse& use, PyObject* small_codes, PyObject* dtype, Py_ssize_t size) {
    Ref to_new = call{in.np_zeros, integer(size), kw("dtype"_n, "intp"_n)};
    Ref out = call{in.np_empty, integer(PyObject_Length(codes)), kw("dtype"_n, dtype)};
    if (!to_new || !out) return Ref();
    Slots m(to_new, Slots::int64s, true), o(use.order, Slots::int64s, false), c(codes, Slots::integers, false),
        w(out, Slots::integers, true);
    if (!m.usable() || !o.usable() || !c.usable() || !w.usable()) return Ref();
    auto* map = static_cast<Py_ssize_t*>(m.data());
    const auto* order = static_cast<const Py_ssize_t*>(o.data());
    if (small_codes) {
        Slots k(small_codes, Slots::integers, false);
        if (!k.holds(use.used)) return Ref();
        k.with_ints([&](auto* small) {
            for (Py_ssize_t j = 0; j < use.used; ++j) map[order[j]] = static_cast<Py_ssize_t>(small[j]);
            return true;
        });
    } else {
        for (Py_ssize_t j = 0; j < use.used; ++j) map[order[j]] = j;
    }
    // The target type by size: the codes factorize made, or the one pandas
    // picks for the number of categories.
    bool done = c.with_ints([&](auto* code) {
        return w.with_ints([&](auto* typed) {
            using Out = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
            auto* dst = static_cast<Out*>(w.data());
            for (Py_ssize_t r = 0, n = c.size(); r < n; ++r) {
                const long long v = code[r];
                if (v < -1 || v >= size) return false;
                dst[r] = v == -1 ? Out(-1) : static_cast<Out>(map[v]);
            }
            return true;
        });
    });
    return done ? std::move(out) : Ref();
}

// The codes dtype pandas gives `count` categories (coerce_indexer_dtype).
PyObject* codes_dtype(Py_ssize_t count) {
    if (count < 127) return "int8"_n;
    if (count < 32767) return "int16"_n;
    if (count < 2147483647) return "int32"_n;
    return "int64"_n;
}

// True when the datetime values are strictly increasing and none is NaT:
// then they are their own sorted distinct values.
bool strictly_increasing(PyObject* times) {
    Ref ticks = attr(times, "asi8"_n);
    if (!ticks) return false;
    Slots t(ticks, Slots::int64s, false);
    if (!t.usable()) return false;
    const auto* v = static_cast<const std::int64_t*>(t.data());
    const Py_ssize_t n = t.size();
    for (Py_ssize_t i = 0; i < n; ++i)
        if (v[i] == INT64_MIN || (i > 0 && v[i] <= v[i - 1])) return false;
    return true;
}

// The kinds of level values the fast path takes, and how each may be missing.
enum class Values { none, text, datetime, floating, exact_only };
Values kind_of(PyObject* values) {
    Ref dtype = attr(values, "dtype"_n);
    if (is_instance_or_throw{dtype, in.string_dtype}) return Values::text;
    Ref kind = attr(dtype, "kind"_n);
    if (equals_or_throw{kind, "M"_n}) return Values::datetime;
    if (equals_or_throw{kind, "f"_n}) return Values::floating;
    if (equals_or_throw{kind, "i"_n} || equals_or_throw{kind, "u"_n} || equals_or_throw{kind, "b"_n})
        return Values::exact_only;
    return Values::none;
}

// The column made of the level's used values, as reset_index takes it;
// `twice`: its one value twice over.
Ref small_column(PyObject* level, PyObject* level_values, const LevelUse& use, bool twice = false) {
    Ref positions = steal(PySequence_GetSlice(use.order.ptr(), 0, use.used));
    if (twice) positions = call_method{positions, "repeat"_n, integer(2)};
    return call{in.series, call{in.take, level_values, positions, kw("allow_fill"_n, Py_True),
                                kw("fill_value"_n, attr(level, "_na_value"_n))}};
}

// --- date texts read in place ---
//
// Texts that are all of the form yyyy-mm-dd (ASCII digits, a day that exists
// in the proleptic Gregorian calendar, a year from 1000 on) are what
// pd.to_datetime reads with the ISO format it guesses from the first of
// them: each becomes its day at midnight, in microseconds, and normalize
// leaves it so. Anything else is for pandas to read.

// Days from 1970-01-01 to a proleptic Gregorian date.
constexpr long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017);

// The day of a text yyyy-mm-dd, else false.
bool iso_day(const char* t, std::size_t n, long long& days) {
    if (n != 10 || t[4] != '-' || t[7] != '-') return false;
    unsigned v[8];
    constexpr int kDigitAt[8] = {0, 1, 2, 3, 5, 6, 8, 9};
    for (int i = 0; i < 8; ++i) {
        const unsigned char c = static_cast<unsigned char>(t[kDigitAt[i]]);
        if (c < '0' || c > '9') return false;
        v[i] = c - '0';
    }
    const unsigned year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
    const unsigned month = v[4] * 10 + v[5], day = v[6] * 10 + v[7];
    if (year < 1000 || month < 1 || month > 12 || day < 1) return false;
    constexpr unsigned kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kMonthDays[month - 1] + (month == 2 && leap)) return false;
    days = days_from_civil(year, month, day);
    return true;
}

// Fills ticks[j] (microseconds) with the day of text `order[j]`, j < used,
// from a text at position p given by `text(p, data, length)`; false at the
// first text that is not a yyyy-mm-dd day.
template <class Text>
bool iso_ticks(const LevelUse& use, std::int64_t* ticks, Text&& text) {
    Slots o(use.order, Slots::int64s, false);
    if (!o.usable()) return false;
    const auto* order = static_cast<const Py_ssize_t*>(o.data());
    constexpr long long kMicrosPerDay = 86400LL * 1000000LL;
    for (Py_ssize_t j = 0; j < use.used; ++j) {
        const char* data;
        std::size_t length;
        long long days;
        if (!text(order[j], data, length) || !iso_day(data, length, days)) return false;
        ticks[j] = days * kMicrosPerDay;
    }
    return true;
}

// The used texts of an ArrowStringArray held in one chunk without nulls.
bool arrow_iso_ticks(PyObject* values, const LevelUse& use, std::int64_t* ticks) {
    Ref chunks = attr(attr(values, "_pa_array"_n), "chunks"_n);
    if (!chunks || !PyList_CheckExact(chunks.ptr()) || PyList_GET_SIZE(chunks.ptr()) != 1) return false;
    Ref chunk = borrow(PyList_GET_ITEM(chunks.ptr(), 0));
    Ref type_name = str_of(attr(chunk, "type"_n));
    const bool large = equals_or_throw{type_name, "large_string"_n};
    if (!large && !equals_or_throw{type_name, "string"_n}) return false;
    Ref nulls = attr(chunk, "null_count"_n);
    long long null_count, offset;
    if (!exact_long(nulls.ptr(), null_count) || null_count != 0) return false;
    Ref first = attr(chunk, "offset"_n);
    if (!exact_long(first.ptr(), offset) || offset < 0) return false;
    Ref buffers = list_of(call_method{chunk, "buffers"_n});
    if (!buffers || PyList_GET_SIZE(buffers.ptr()) != 3) return false;
    PyObject* offsets_buffer = PyList_GET_ITEM(buffers.ptr(), 1);
    PyObject* data_buffer = PyList_GET_ITEM(buffers.ptr(), 2);
    if (offsets_buffer == Py_None || data_buffer == Py_None) return false;
    Slots offs(offsets_buffer, Slots::integers, false), bytes(data_buffer, Slots::integers, false);
    if (!offs.usable() || !bytes.usable() || offs.itemsize() != 1 || bytes.itemsize() != 1) return false;
    const auto* chars = static_cast<const char*>(bytes.data());
    const long long width = large ? 8 : 4, count = offs.size() / width, limit = bytes.size();
    auto read = [&](auto* bounds) {
        return iso_ticks(use, ticks, [&](Py_ssize_t p, const char*& data, std::size_t& length) {
            const long long i = offset + p;
            if (i < 0 || i + 1 >= count) return false;
            const long long from = bounds[i], to = bounds[i + 1];
            if (from < 0 || to < from || to > limit) return false;
            data = chars + from;
            length = static_cast<std::size_t>(to - from);
            return true;
        });
    };
    if (large) return read(static_cast<const std::int64_t*>(offs.data()));
    return read(static_cast<const std::int32_t*>(offs.data()));
}

// The used texts of a StringArray: exact ASCII str objects.
bool python_iso_ticks(PyObject* values, const LevelUse& use, std::int64_t* ticks) {
    Ref texts = call_method{attr(values, "_ndarray"_n), "tolist"_n};
    if (!texts || !PyList_CheckExact(texts.ptr())) return false;
    // Nothing below runs Python code: the list and its items stay as they are.
    const Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
    return iso_ticks(use, ticks, [&](Py_ssize_t p, const char*& data, std::size_t& length) {
        if (p < 0 || p >= n) return false;
        PyObject* t = PyList_GET_ITEM(texts.ptr(), p);
        if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t)) return false;
        data = static_cast<const char*>(PyUnicode_DATA(t));
        length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(t));
        return true;
    });
}

// The used date texts as naive midnight microseconds (a DatetimeArray),
// when every one of them is a yyyy-mm-dd day; else null (an error pending
// only when a step failed).
Ref iso_dates(PyObject* level_values, const LevelUse& use) {
    PyTypeObject* type = Py_TYPE(level_values);
    const bool arrow = type == reinterpret_cast<PyTypeObject*>(in.arrow_string_array);
    if (!arrow && type != reinterpret_cast<PyTypeObject*>(in.python_string_array)) return Ref();
    Ref ticks = call{in.np_empty, integer(use.used), kw("dtype"_n, "int64"_n)};
    if (!ticks) return Ref();
    bool read;
    {
        Slots t(ticks, Slots::int64s, true);
        if (!t.usable()) return Ref();
        auto* out = static_cast<std::int64_t*>(t.data());
        read = arrow ? arrow_iso_ticks(level_values, use, out) : python_iso_ticks(level_values, use, out);
    }
    if (!read) return Ref();
    Ref times = call_method{ticks, "view"_n, "M8[us]"_n};
    return call{in.dta_simple_new, times, kw("dtype"_n, attr(times, "dtype"_n))};
}

// The date column's used values converted as the steps convert the column:
// pd.to_datetime, the zone dropped (wall time kept), normalize. Null with
// nothing pending when pandas refuses the values (the steps raise then) or
// warns while it reads texts.
//
// What pandas warns while it reads texts depends on the whole column: that
// it could not infer a format from the first text, only where the column
// holds another text besides; and per text, once for each row that holds it.
// The used values hold each text once, so their conversion warns whenever
// the column's would, and a warning declines (the steps give the caller
// their own). One used value is converted twice over, so that a format
// pandas cannot infer warns here too.
Ref converted_dates(PyObject* level, PyObject* level_values, const LevelUse& use, bool texts) {
    if (Ref days = iso_dates(level_values, use)) return days;
    if (failed()) return Ref();
    const bool twice = texts && use.used == 1;
    Ref column = texts ? unwarned(
                             in.catch_warnings,
                             [&] { return Ref(call{in.to_datetime, small_column(level, level_values, use, twice)}); })
                       : Ref(call{in.to_datetime, small_column(level, level_values, use)});
    if (!column) {
        declines_on(PyExc_ValueError);  // pandas refuses the texts
        return Ref();
    }
    Ref times = attr(column, "array"_n);
    if (!times || Py_TYPE(times.ptr()) != reinterpret_cast<PyTypeObject*>(in.datetime_array)) return Ref();
    if (twice) {
        Ref first = steal(PySlice_New(integer(0).ptr(), integer(1).ptr(), nullptr));
        if (!first) return Ref();
        times = call{in.dta_getitem, times, first};
    }
    if (attr(times, "tz"_n).ptr() != Py_None) times = call{in.dta_tz_localize, times, Py_None};
    return call{in.dta_normalize, times};
}

bool daily_index_fast(PyObject* df, PyObject* date_level, Ref& out) {
    if (!plain_object(g_daily_index, df, in.frame)) return false;
    Ref index = attr(df, "index"_n);
    if (!index || Py_TYPE(index.ptr()) != reinterpret_cast<PyTypeObject*>(in.multi_index)) return false;
    Ref columns = attr(df, "columns"_n);
    if (!columns || (Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject*>(in.index) &&
                     Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject*>(in.range_index)))
        return false;
    Ref names = list_of(attr(index, "names"_n));
    if (!names) return false;
    const Py_ssize_t nlevels = PyList_GET_SIZE(names.ptr());
    if (nlevels < 2) return false;
    Py_ssize_t date_at = -1;
    for (Py_ssize_t i = 0; i < nlevels; ++i) {
        PyObject* name = PyList_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_CheckExact(name)) return false;
        if (PyUnicode_Compare(name, date_level) == 0) date_at = i;
    }
    if (date_at < 0) return false;
    for (Py_ssize_t i = 0; i < nlevels; ++i)
        if (contains_or_throw{columns, PyList_GET_ITEM(names.ptr(), i)}) return false;
    const Py_ssize_t rows = PyObject_Length(df);
    if (rows <= 0) return false;
    // reset_index inserts each level as a column
    const Py_ssize_t blocks = blocks_of(df);
    if (blocks < 0 || blocks + nlevels > kFragmentedAt) return false;

    Ref levels = list_of(attr(index, "levels"_n));
    Ref codes = list_of(attr(index, "codes"_n));
    if (!levels || !codes || PyList_GET_SIZE(levels.ptr()) != nlevels || PyList_GET_SIZE(codes.ptr()) != nlevels)
        return false;
    Ref new_levels = steal(PyList_New(nlevels));
    Ref new_codes = steal(PyList_New(nlevels));
    if (!new_levels || !new_codes) return false;
    for (Py_ssize_t i = 0; i < nlevels; ++i) {
        PyObject* level = PyList_GET_ITEM(levels.ptr(), i);
        PyObject* level_codes = PyList_GET_ITEM(codes.ptr(), i);
        if (!plain_codes(level_codes, rows)) return false;
        Ref values = attr(level, "_values"_n);
        if (!values) return false;
        const Values kind = kind_of(values.ptr());
        const bool is_date = i == date_at;
        if (is_date ? kind != Values::text && kind != Values::datetime : kind == Values::none) return false;
        if (kind == Values::floating && is_true_or_throw(attr(level, "hasnans"_n))) return false;
        const Py_ssize_t size = PyObject_Length(level);
        LevelUse use;
        if (!ok(size) || !level_use(level_codes, size, use)) return false;
        if (use.used == 0 || (use.missing && kind == Values::exact_only)) return false;
        if (!is_date && use.used == size && is_true_or_throw(attr(level, "is_monotonic_increasing"_n)) &&
            (kind != Values::datetime || attr(level, "freq"_n).ptr() == Py_None)) {
            // Already what factorizing its column gives: sorted, all used.
            PyList_SET_ITEM(new_levels.ptr(), i, Py_NewRef(level));
            PyList_SET_ITEM(new_codes.ptr(), i, Py_NewRef(level_codes));
            continue;
        }
        Ref categories, row_codes;
        // The used values factorized as MultiIndex.from_arrays does, each row's
        // code mapped through them.
        auto factorized = [&](Ref column) {
            Ref pair = call{in.factorize_from_iterable, column};
            Ref small_codes = item{pair, integer(0)};
            categories = item{pair, integer(1)};
            if (!small_codes || !plain_codes(small_codes.ptr(), use.used)) return false;
            Ref dtype = attr(small_codes, "dtype"_n);
            if (!dtype) return false;
            row_codes = mapped_codes(level_codes, use, small_codes.ptr(), dtype.ptr(), size);
            return true;
        };
        if (is_date) {
            Ref dates = converted_dates(level, values.ptr(), use, kind == Values::text);
            if (!dates) return false;
            if (strictly_increasing(dates.ptr())) {
                // already sorted and distinct: the categories as they are, each
                // used value's code its place among them
                categories = call{in.index, dates};
                row_codes = use.in_level_order ? borrow(level_codes)
                                               : mapped_codes(level_codes, use, nullptr, codes_dtype(use.used), size);
            } else if (!factorized(call{in.series, dates})) {
                return false;
            }
        } else {
            sort_positions(use);
            if (!factorized(small_column(level, values.ptr(), use))) return false;
        }
        if (!categories || !row_codes) return false;
        PyList_SET_ITEM(new_levels.ptr(), i, categories.release());
        PyList_SET_ITEM(new_codes.ptr(), i, row_codes.release());
    }
    Ref new_index = call{in.multi_index,           kw("levels"_n, new_levels),
                         kw("codes"_n, new_codes), kw("sortorder"_n, Py_None),
                         kw("names"_n, names),     kw("verify_integrity"_n, Py_False)};
    // The columns as reset_index's inserts and set_index's deletions leave them:
    // text labels stay text, so those come back as they were.
    Ref labels = borrow(columns.ptr());
    if (Py_TYPE(columns.ptr()) == reinterpret_cast<PyTypeObject*>(in.index) &&
        is_instance_or_throw{attr(columns, "dtype"_n), in.string_dtype}) {
        if (!new_index) return false;
        out = call{in.frame_copy, df, kw("deep"_n, Py_False)};
        return set_attr{out, "index"_n, new_index} && set_attr{out, "columns"_n, call{in.index_view, columns}};
    }
    for (Py_ssize_t i = nlevels - 1; i >= 0 && labels; --i) {
        PyObject* insert = Py_TYPE(labels.ptr()) == reinterpret_cast<PyTypeObject*>(in.index) ? in.index_insert
                           : Py_TYPE(labels.ptr()) == reinterpret_cast<PyTypeObject*>(in.range_index)
                               ? in.range_index_insert
                               : nullptr;
        if (!insert) return false;
        labels = call{insert, labels, integer(0), PyList_GET_ITEM(names.ptr(), i)};
    }
    if (!labels || Py_TYPE(labels.ptr()) != reinterpret_cast<PyTypeObject*>(in.index)) return false;
    Ref keep = call{in.np_ones, integer(PyObject_Length(labels.ptr())), kw("dtype"_n, "bool"_n)};
    for (Py_ssize_t i = 0; i < nlevels && keep; ++i) set_item{keep, integer(i), Py_False};
    Ref result_columns = call{in.index_getitem, labels, keep};
    if (!new_index || !result_columns) return false;
    out = call{in.frame_copy, df, kw("deep"_n, Py_False)};
    return set_attr{out, "index"_n, new_index} && set_attr{out, "columns"_n, result_columns};
}

}  // namespace fast_paths
