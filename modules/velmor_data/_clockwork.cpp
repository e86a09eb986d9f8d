// velmor_data._clockwork: the time and index rules that every historical-data
// channel shares: frequency classes, the Yahoo 1-minute range guard, the
// velmor_meta dictionary, exchange time zones, and daily and intraday index
// normalisation.
//
// Text rules (upper-casing, the zone tables) run in C++; pandas work goes
// through pandas with the calls and keywords its callers expect.
#include "module_frame/frame.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

using namespace vf;
using namespace vf::literals;

namespace {

// --- text helpers ------------------------------------------------------------

inline bool is_ascii_text(PyObject* s) { return PyUnicode_IS_ASCII(s); }

// s.upper() for an exact str: ASCII in C++, anything else through str.upper
// itself (full Unicode case mapping: "ß" becomes "SS").
Ref upper(PyObject* s) {
    if (!is_ascii_text(s)) return call_method{s, "upper"_n};
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const char* src = static_cast<const char*>(PyUnicode_DATA(s));
    Ref out = steal(PyUnicode_New(n, 127));
    if (!out) return out;
    char* dst = static_cast<char*>(PyUnicode_DATA(out.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = ascii_to_upper(src[i]);
    return out;
}

// freq.upper() == target, without making the upper-cased text when freq is
// ASCII and target a plain str.
bool upper_equals(PyObject* freq, PyObject* target) {
    if (is_ascii_text(freq) && PyUnicode_CheckExact(target)) {
        if (!is_ascii_text(target)) return false;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(freq);
        if (PyUnicode_GET_LENGTH(target) != n) return false;
        const char* a = static_cast<const char*>(PyUnicode_DATA(freq));
        const char* b = static_cast<const char*>(PyUnicode_DATA(target));
        for (Py_ssize_t i = 0; i < n; ++i)
            if (ascii_to_upper(a[i]) != b[i]) return false;
        return true;
    }
    Ref up = upper(freq);
    return equals_or_throw{up, target};
}

// s == "literal" for an exact str.
inline bool is_text(PyObject* s, const char* literal) {
    return s != Py_None && PyUnicode_CompareWithASCIIString(s, literal) == 0;
}


// --- constants ---------------------------------------------------------------

// Upper-cased intraday frequency -> Yahoo Finance interval, in this order.
constexpr std::pair<const char*, const char*> kYfIntervals[] = {
    {"1M", "1m"},   {"2M", "2m"},   {"5M", "5m"},   {"15M", "15m"},
    {"30M", "30m"}, {"60M", "60m"}, {"90M", "90m"}, {"1H", "1h"},
};

constexpr long kYahoo1mMaxDays = 7;
constexpr long kYahoo1mLookbackDays = 60;

// --- exchange zone heuristics ---------------------------------------------------

// Market prefix before the first "." (HK.01234), first match wins.
struct PrefixZone {
    std::string_view prefix;
    PyObject* (*zone)();
};
PyObject* tz_new_york() { return "America/New_York"_n; }
PyObject* tz_chicago() { return "America/Chicago"_n; }
PyObject* tz_toronto() { return "America/Toronto"_n; }
PyObject* tz_hong_kong() { return "Asia/Hong_Kong"_n; }
PyObject* tz_shanghai() { return "Asia/Shanghai"_n; }
PyObject* tz_singapore() { return "Asia/Singapore"_n; }
PyObject* tz_tokyo() { return "Asia/Tokyo"_n; }
PyObject* tz_kuala_lumpur() { return "Asia/Kuala_Lumpur"_n; }
PyObject* tz_sydney() { return "Australia/Sydney"_n; }

constexpr PrefixZone kMarketPrefixes[] = {
    {"HK", tz_hong_kong}, {"US", tz_new_york},      {"SH", tz_shanghai}, {"SZ", tz_shanghai},
    {"CN", tz_shanghai},  {"SG", tz_singapore},     {"JP", tz_tokyo},    {"MY", tz_kuala_lumpur},
    {"CA", tz_toronto},   {"AU", tz_sydney},
};

// Chicago exchanges, searched as substrings of the upper-cased ticker.
constexpr std::string_view kChicagoMarkers[] = {
    ".CBOT.", ".CME.", ".NYMEX.", ".COMEX.", " CBOT ", " CME ", " NYMEX ", " COMEX ",
};

// The heuristics over the code points of an upper-cased ticker. All needles
// are ASCII, so comparing code points against their bytes is exact for any
// storage width.
template <class Ch>
class TickerText {
public:
    TickerText(const Ch* data, std::size_t n) : data_(data), n_(n) {}

    bool contains(std::string_view needle) const {
        if (needle.size() > n_) return false;
        return std::search(data_, data_ + n_, needle.begin(), needle.end(), same) != data_ + n_;
    }
    // The text before the first ".", when there is a "." at all.
    bool prefix_is(std::string_view prefix, std::size_t dot) const {
        return dot == prefix.size() && std::equal(data_, data_ + dot, prefix.begin(), same);
    }
    std::size_t find_dot() const {
        for (std::size_t i = 0; i < n_; ++i)
            if (code(data_[i]) == '.') return i;
        return n_;
    }

    PyObject* infer() const {
        std::size_t dot = find_dot();
        if (dot != n_) {
            for (const PrefixZone& p : kMarketPrefixes)
                if (prefix_is(p.prefix, dot)) return p.zone();
        }
        for (std::string_view marker : kChicagoMarkers)
            if (contains(marker)) return tz_chicago();
        if (contains(".HK") || contains(" HK ")) return tz_hong_kong();
        if (contains(" US EQUITY") || contains(" US ")) return tz_new_york();
        return nullptr;
    }

private:
    static Py_UCS4 code(Ch c) {
        if constexpr (std::is_same_v<Ch, char>) return static_cast<unsigned char>(c);
        else return static_cast<Py_UCS4>(c);
    }
    static bool same(Ch c, char n) { return code(c) == static_cast<unsigned char>(n); }

    const Ch* data_;
    std::size_t n_;
};

// Zone for an upper-cased str (any storage kind), or nullptr.
PyObject* infer_zone_of_upper(PyObject* up) {
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(up));
    void* data = PyUnicode_DATA(up);
    switch (PyUnicode_KIND(up)) {
        case PyUnicode_1BYTE_KIND: return TickerText<Py_UCS1>(static_cast<Py_UCS1*>(data), n).infer();
        case PyUnicode_2BYTE_KIND: return TickerText<Py_UCS2>(static_cast<Py_UCS2*>(data), n).infer();
        default: return TickerText<Py_UCS4>(static_cast<Py_UCS4*>(data), n).infer();
    }
}

// --- Frequency rules and frame metadata -----------------------------------------

VF_DEF(is_intraday_freq, "is_intraday_freq(str freq: Optional[str]) -> bool", nullptr, (PyObject* freq)) {
    if (freq == Py_None) return boolean(false);
    Ref daily = scope.global("DAILY_FREQ"_n);
    if (!daily) return Ref();
    bool daily_match = upper_equals(freq, daily.ptr());
    return boolean(!daily_match && !upper_equals(freq, "D"_n));
}

VF_DEF(index_time_level, "index_time_level(str freq: Optional[str]) -> str", nullptr, (PyObject* freq)) {
    Ref intraday = call{scope.global("is_intraday_freq"_n), freq};
    return borrow(is_true(intraday) ? "DATETIME"_n : "DATE"_n);
}

VF_DEF(yf_interval_for_freq, "yf_interval_for_freq(str freq: str) -> str", nullptr, (PyObject* freq)) {
    Ref f = upper(freq);
    Ref interval_map = scope.global("YF_INTERVAL_MAP"_n);
    if (!interval_map) return Ref();
    // An exact dict and an exact str: `in` and `[]` are the same one lookup,
    // with no Python code in it (builtin types cannot be patched).
    if (f && PyDict_CheckExact(interval_map.ptr()) && PyUnicode_CheckExact(f.ptr())) {
        if (PyObject* interval = PyDict_GetItemWithError(interval_map.ptr(), f.ptr())) return borrow(interval);
        if (failed()) return Ref();
    } else if (contains_or_throw{interval_map, f}) {
        return item{interval_map, f};
    }
    return raise{scope.global("ValueError"_n),
                 fstring({"Unsupported intraday freq `"_n, freq, "` for Yahoo. Allowed: "_n,
                          str_of(call{scope.global("sorted"_n), interval_map})})};
}

VF_DEF(validate_yahoo_1m_range,
       "validate_yahoo_1m_range(str start: str, str end: str, *, now: Optional[pd.Timestamp] = None) -> None",
       "Guard Yahoo 1m requests: max ~7 days per call, within last ~60 days.",
       (PyObject* start, PyObject* end, PyObject* now)) {
    Ref pd = scope.global("pd"_n);
    Ref timestamp_type = attr(pd, "Timestamp"_n);
    Ref start_ts = call{timestamp_type, start};
    Ref end_ts = call{timestamp_type, end};
    if (!end_ts) return Ref();
    if (compare_or_throw{end_ts, start_ts, Py_LT})
        return raise{scope.global("ValueError"_n),
                     fstring({"end ("_n, end, ") must be on or after start ("_n, start, ")"_n})};

    Ref start_day = call_method{start_ts, "normalize"_n};
    Ref end_day = call_method{end_ts, "normalize"_n};
    Ref days = attr(subtract{end_day, start_day}, "days"_n);
    Ref span = add{days, integer(1)};
    Ref max_days = scope.global("YAHOO_1M_MAX_DAYS"_n);
    if (!max_days) return Ref();
    if (compare_or_throw{span, max_days, Py_GT})
        return raise{scope.global("ValueError"_n),
                     fstring({"Yahoo Finance 1m data is limited to "_n, max_days,
                              " days per request; requested span is "_n, span, " days ("_n, start, " to "_n,
                              end, ")."_n})};

    Ref now_ts = now != Py_None ? borrow(now) : call_method{timestamp_type, "now"_n};
    Ref today = call_method{now_ts, "normalize"_n};
    Ref lookback = scope.global("YAHOO_1M_LOOKBACK_DAYS"_n);
    Ref cutoff = subtract{today, call{attr(pd, "Timedelta"_n), kw("days"_n, lookback)}};
    if (!cutoff) return Ref();
    if (compare_or_throw{start_day, cutoff, Py_LT})
        return raise{scope.global("ValueError"_n),
                     fstring({"Yahoo Finance 1m data is only available within the last "_n, lookback,
                              " days; start "_n, start, " is before "_n, call_method{cutoff, "date"_n}, "."_n})};
    return none();
}

VF_DEF(make_velmor_meta,
       "make_velmor_meta(str freq: str, *, str index_semantics: str, str output_tz: Optional[str] = None, "
       "exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
       "str frame_schema: Optional[str] = None) -> Dict[str, Any]",
       nullptr,
       (PyObject* freq, PyObject* index_semantics, PyObject* output_tz, PyObject* exchange_tz,
        PyObject* frame_schema)) {
    Ref meta = steal(_PyDict_NewPresized(5));
    if (!meta) return Ref();
    PyObject* d = meta.ptr();
    if (!ok(PyDict_SetItem(d, "freq"_n, freq)) || !ok(PyDict_SetItem(d, "index_semantics"_n, index_semantics)) ||
        !ok(PyDict_SetItem(d, "output_tz"_n, output_tz)) ||
        (exchange_tz != Py_None && !ok(PyDict_SetItem(d, "exchange_tz"_n, exchange_tz))) ||
        (frame_schema != Py_None && !ok(PyDict_SetItem(d, "frame_schema"_n, frame_schema))))
        return Ref();
    return meta;
}

VF_DEF(attach_velmor_meta, "attach_velmor_meta(df: pd.DataFrame, **kwargs) -> pd.DataFrame", nullptr,
       (PyObject* df, PyObject* kwargs)) {
    Ref meta = Args().star_star(kwargs).pass_to(scope.global("make_velmor_meta"_n));
    set_item{attr(df, "attrs"_n), "velmor_meta"_n, meta};
    return borrow(df);
}

// --- Exchange time zones ----------------------------------------------------------

VF_DEF(infer_exchange_tz, "infer_exchange_tz(str ticker: str) -> Optional[str]",
       "Best-effort exchange timezone from ticker naming conventions.", (PyObject* ticker)) {
    PyObject* zone;
    if (is_ascii_text(ticker)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(ticker);
        const char* src = static_cast<const char*>(PyUnicode_DATA(ticker));
        std::string up(src, static_cast<std::size_t>(n));
        for (char& ch : up) ch = ascii_to_upper(ch);
        zone = TickerText<char>(up.data(), up.size()).infer();
    } else {
        Ref up = upper(ticker);
        if (!up) return Ref();
        zone = infer_zone_of_upper(up.ptr());
    }
    return zone ? borrow(zone) : none();
}

VF_DEF(resolve_ticker_exchange_tz,
       "resolve_ticker_exchange_tz(str ticker: str, timestamps: pd.DatetimeIndex) -> Optional[str]",
       "Exchange IANA zone for a ticker: index tz when aware, else ticker heuristics.",
       (PyObject* ticker, PyObject* timestamps)) {
    Ref tz = call{scope.global("getattr"_n), timestamps, "tz"_n, Py_None};
    if (tz.ptr() != Py_None) return call{scope.global("str"_n), attr(timestamps, "tz"_n)};
    return call{scope.global("infer_exchange_tz"_n), ticker};
}

VF_DEF(lookup_ticker_exchange_tz,
       "lookup_ticker_exchange_tz(str ticker: str, exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
       "timestamps: Optional[pd.DatetimeIndex] = None) -> Optional[str]",
       "Resolve exchange zone for one ticker from explicit param or heuristics.",
       (PyObject* ticker, PyObject* exchange_tz, PyObject* timestamps)) {
    if (is_true(call{scope.global("isinstance"_n), exchange_tz, scope.global("dict"_n)})) {
        if (contains_or_throw{exchange_tz, ticker}) return item{exchange_tz, ticker};
    } else if (is_true(exchange_tz)) {
        return call{scope.global("str"_n), exchange_tz};
    }
    if (failed()) return Ref();
    if (timestamps != Py_None) return call{scope.global("resolve_ticker_exchange_tz"_n), ticker, timestamps};
    return call{scope.global("infer_exchange_tz"_n), ticker};
}

// dict(mapping) for an exact dict, through whatever `dict` names now.
Ref dict_copy(Scope& scope, PyObject* mapping) {
    Ref dict_type = scope.global("dict"_n);
    if (!dict_type) return Ref();
    if (dict_type.ptr() == reinterpret_cast<PyObject*>(&PyDict_Type)) return steal(PyDict_Copy(mapping));
    return call{dict_type, mapping};
}

VF_DEF(summarize_exchange_tz_meta,
       "summarize_exchange_tz_meta(dict exchange_tz_by_ticker: Dict[str, str]) "
       "-> Optional[Union[str, Dict[str, str]]]",
       "Collapse per-ticker zones to a string when all tickers share one zone.",
       (PyObject* exchange_tz_by_ticker)) {
    if (PyDict_GET_SIZE(exchange_tz_by_ticker) == 0) return none();
    // set(exchange_tz_by_ticker.values()), through whatever `set` names now.
    Ref set_type = scope.global("set"_n);
    if (!set_type) return Ref();
    if (set_type.ptr() != reinterpret_cast<PyObject*>(&PySet_Type)) {
        Ref zones = call{set_type, call_method{exchange_tz_by_ticker, "values"_n}};
        if (!zones) return Ref();
        const Py_ssize_t n = PyObject_Size(zones.ptr());
        if (!ok(n)) return Ref();
        if (n == 1) {
            Ref only = steal(PyObject_GetIter(zones.ptr()));
            return only ? steal(PyIter_Next(only.ptr())) : Ref();
        }
        return dict_copy(scope, exchange_tz_by_ticker);
    }
    // The built-in set: texts and None hash without running Python code, so
    // for them the values are gathered in place; anything else goes through
    // the view, so that a value whose hashing changes the mapping fails as
    // the set() call would.
    bool plain_values = true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (plain_values && PyDict_Next(exchange_tz_by_ticker, &pos, &key, &value))
        plain_values = PyUnicode_CheckExact(value) || value == Py_None;
    if (!plain_values) {
        Ref zones = set_of(call_method{exchange_tz_by_ticker, "values"_n});
        if (!zones) return Ref();
        if (PySet_GET_SIZE(zones.ptr()) == 1) {
            Ref only = steal(PyObject_GetIter(zones.ptr()));
            return only ? steal(PyIter_Next(only.ptr())) : Ref();
        }
        return dict_copy(scope, exchange_tz_by_ticker);
    }
    Ref zones = steal(PySet_New(nullptr));
    if (!zones) return Ref();
    PyObject* first = nullptr;  // borrowed: nothing below runs Python code
    pos = 0;
    while (PyDict_Next(exchange_tz_by_ticker, &pos, &key, &value)) {
        if (!ok(PySet_Add(zones.ptr(), value))) return Ref();
        if (!first) first = value;
    }
    // A set keeps the first of equal elements, so its only element is the
    // first value.
    if (PySet_GET_SIZE(zones.ptr()) == 1) return borrow(first);
    return dict_copy(scope, exchange_tz_by_ticker);
}

// --- Index and timestamp normalisation --------------------------------------------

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
// Index, at least one row, a date level of datetime64 or str values, and
// other levels of bool, integer (no missing row), float, datetime64 or str
// values; anything else, or a date text pandas refuses, goes to the steps.

// The steps of normalize_daily_index: reset_index, the column read and
// written, pd.to_datetime, getattr of the accessor's tz, tz_localize and
// normalize, list of the index names, set_index.
Guard g_daily_index{"velmor_data._clockwork.normalize_daily_index",
                    {"pd.to_datetime", "getattr", "list", "pd.DataFrame.reset_index", "pd.DataFrame.set_index",
                     "pd.DataFrame.__getitem__", "pd.DataFrame.__setitem__", "pd.DataFrame.index",
                     "pd.DataFrame.__getattribute__", "pd.MultiIndex.names", "pd.Series.dt",
                     "pd.core.indexes.accessors.DatetimeProperties.tz",
                     "pd.core.indexes.accessors.DatetimeProperties.tz_localize",
                     "pd.core.indexes.accessors.DatetimeProperties.normalize"}};

// What the fast path calls, bound at load (the steps reach none of these
// by name).
struct DailyInternals {
    PyObject* frame = nullptr;
    PyObject* series = nullptr;
    PyObject* index = nullptr;
    PyObject* range_index = nullptr;
    PyObject* multi_index = nullptr;
    PyObject* ndarray = nullptr;
    PyObject* string_dtype = nullptr;
    PyObject* to_datetime = nullptr;
    PyObject* take = nullptr;                     // pandas.core.algorithms.take
    PyObject* factorize_from_iterable = nullptr;  // what MultiIndex.from_arrays factorizes with
    PyObject* frame_copy = nullptr;
    PyObject* datetime_array = nullptr;
    PyObject* dta_tz_localize = nullptr;          // without the freq inference of the
    PyObject* dta_normalize = nullptr;            // DatetimeIndex that Series.dt goes through
    PyObject* dta_simple_new = nullptr;
    PyObject* arrow_string_array = nullptr;       // the str dtype's storage, with pyarrow
    PyObject* python_string_array = nullptr;      // the "string" dtype's storage without it
    PyObject* index_insert = nullptr;
    PyObject* range_index_insert = nullptr;
    PyObject* index_getitem = nullptr;
    PyObject* index_view = nullptr;  // a new Index object over the same labels
    PyObject* np_empty = nullptr;
    PyObject* np_zeros = nullptr;
    PyObject* np_ones = nullptr;
    PyObject* value_error = nullptr;  // the interpreter's class, as pandas raises it
};
DailyInternals g_daily;

void bind_daily_internals(const Ref& pd) {
    DailyInternals& in = g_daily;
    auto keep = [](Ref r) { return r.get(), r.release(); };
    Ref np = steal(PyImport_ImportModule("numpy"));
    in.frame = keep(attr(pd, "DataFrame"_n));
    in.series = keep(attr(pd, "Series"_n));
    in.index = keep(attr(pd, "Index"_n));
    in.range_index = keep(attr(pd, "RangeIndex"_n));
    in.multi_index = keep(attr(pd, "MultiIndex"_n));
    in.ndarray = keep(attr(np, "ndarray"_n));
    in.string_dtype = keep(attr(pd, "StringDtype"_n));
    in.to_datetime = keep(attr(pd, "to_datetime"_n));
    in.take = keep(attr(steal(PyImport_ImportModule("pandas.core.algorithms")), "take"_n));
    in.factorize_from_iterable =
        keep(attr(steal(PyImport_ImportModule("pandas.core.arrays.categorical")), "factorize_from_iterable"_n));
    in.frame_copy = keep(attr(in.frame, "copy"_n));
    in.datetime_array = keep(attr(attr(pd, "arrays"_n), "DatetimeArray"_n));
    in.dta_tz_localize = keep(attr(in.datetime_array, "tz_localize"_n));
    in.dta_normalize = keep(attr(in.datetime_array, "normalize"_n));
    in.dta_simple_new = keep(attr(in.datetime_array, "_simple_new"_n));
    in.arrow_string_array = keep(attr(attr(pd, "arrays"_n), "ArrowStringArray"_n));
    in.python_string_array = keep(attr(attr(pd, "arrays"_n), "StringArray"_n));
    in.index_insert = keep(attr(in.index, "insert"_n));
    in.range_index_insert = keep(attr(in.range_index, "insert"_n));
    in.index_getitem = keep(attr(in.index, "__getitem__"_n));
    in.index_view = keep(attr(in.index, "view"_n));
    in.np_empty = keep(attr(np, "empty"_n));
    in.np_zeros = keep(attr(np, "zeros"_n));
    in.np_ones = keep(attr(np, "ones"_n));
}

// A contiguous NumPy array's memory, released with the handle.
class ArrayView {
public:
    ArrayView(PyObject* array, bool writable) {
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        held_ = ok(PyObject_GetBuffer(array, &view_, flags));
    }
    ~ArrayView() {
        if (held_) PyBuffer_Release(&view_);
    }
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    bool held() const { return held_; }
    Py_ssize_t length() const { return view_.itemsize ? view_.len / view_.itemsize : 0; }
    Py_ssize_t itemsize() const { return view_.itemsize; }
    void* data() const { return view_.buf; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Calls f with a typed pointer to a signed-integer array's items.
template <class F>
bool with_ints(const ArrayView& v, F&& f) {
    switch (v.itemsize()) {
        case 1: return f(static_cast<const std::int8_t*>(v.data()));
        case 2: return f(static_cast<const std::int16_t*>(v.data()));
        case 4: return f(static_cast<const std::int32_t*>(v.data()));
        case 8: return f(static_cast<const std::int64_t*>(v.data()));
        default: return false;
    }
}

// An exact contiguous NumPy array of signed integers with `rows` items.
bool plain_codes(PyObject* codes, Py_ssize_t rows) {
    if (!codes || Py_TYPE(codes) != reinterpret_cast<PyTypeObject*>(g_daily.ndarray)) return false;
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
    Ref seen = call{g_daily.np_zeros, integer(size), kw("dtype"_n, "uint8"_n)};
    use.order = call{g_daily.np_empty, integer(size), kw("dtype"_n, "intp"_n)};
    if (!seen || !use.order) return false;
    ArrayView c(codes, false), s(seen.ptr(), true), o(use.order.ptr(), true);
    if (!c.held() || !s.held() || !o.held() || o.itemsize() != sizeof(Py_ssize_t)) return false;
    auto* flags = static_cast<unsigned char*>(s.data());
    auto* order = static_cast<Py_ssize_t*>(o.data());
    long long first = -1;
    const bool in_range = with_ints(c, [&](auto* code) {
        const Py_ssize_t n = c.length();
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
    ArrayView o(use.order.ptr(), true);
    if (!o.held()) return;
    auto* order = static_cast<Py_ssize_t*>(o.data());
    std::sort(order, order + use.used);
    use.in_level_order = use.used == PyObject_Length(use.order.ptr());
}

// The row codes of the result: each row's old code through the new code of
// each used old one (`small_codes[j]` for `order[j]`, or j itself when
// `small_codes` is null), -1 kept, as `dtype`.
Ref mapped_codes(PyObject* codes, const LevelUse& use, PyObject* small_codes, PyObject* dtype, Py_ssize_t size) {
    Ref to_new = call{g_daily.np_zeros, integer(size), kw("dtype"_n, "intp"_n)};
    Ref out = call{g_daily.np_empty, integer(PyObject_Length(codes)), kw("dtype"_n, dtype)};
    if (!to_new || !out) return Ref();
    ArrayView m(to_new.ptr(), true), o(use.order.ptr(), false), c(codes, false), w(out.ptr(), true);
    if (!m.held() || !o.held() || !c.held() || !w.held()) return Ref();
    auto* map = static_cast<Py_ssize_t*>(m.data());
    const auto* order = static_cast<const Py_ssize_t*>(o.data());
    if (small_codes) {
        ArrayView k(small_codes, false);
        if (!k.held() || k.length() != use.used) return Ref();
        with_ints(k, [&](auto* small) {
            for (Py_ssize_t j = 0; j < use.used; ++j) map[order[j]] = static_cast<Py_ssize_t>(small[j]);
            return true;
        });
    } else {
        for (Py_ssize_t j = 0; j < use.used; ++j) map[order[j]] = j;
    }
    // The target type by size: the codes factorize made, or the one pandas
    // picks for the number of categories.
    ArrayView typed_out(out.ptr(), true);
    bool done = typed_out.held() && with_ints(c, [&](auto* code) {
        return with_ints(typed_out, [&](auto* typed) {
            using Out = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
            auto* dst = static_cast<Out*>(w.data());
            for (Py_ssize_t r = 0, n = c.length(); r < n; ++r) {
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
    ArrayView t(ticks.ptr(), false);
    if (!t.held() || t.itemsize() != 8) return false;
    const auto* v = static_cast<const std::int64_t*>(t.data());
    const Py_ssize_t n = t.length();
    for (Py_ssize_t i = 0; i < n; ++i)
        if (v[i] == INT64_MIN || (i > 0 && v[i] <= v[i - 1])) return false;
    return true;
}

// The kinds of level values the fast path takes, and how each may be missing.
enum class Values { none, text, datetime, floating, exact_only };
Values kind_of(PyObject* values) {
    Ref dtype = attr(values, "dtype"_n);
    if (is_instance_or_throw{dtype, g_daily.string_dtype}) return Values::text;
    Ref kind = attr(dtype, "kind"_n);
    if (equals_or_throw{kind, "M"_n}) return Values::datetime;
    if (equals_or_throw{kind, "f"_n}) return Values::floating;
    if (equals_or_throw{kind, "i"_n} || equals_or_throw{kind, "u"_n} || equals_or_throw{kind, "b"_n})
        return Values::exact_only;
    return Values::none;
}

// The column made of the level's used values, as reset_index takes it.
Ref small_column(PyObject* level, PyObject* level_values, const LevelUse& use) {
    Ref positions = steal(PySequence_GetSlice(use.order.ptr(), 0, use.used));
    return call{g_daily.series, call{g_daily.take, level_values, positions, kw("allow_fill"_n, Py_True),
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
    ArrayView o(use.order.ptr(), false);
    if (!o.held()) return false;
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
    if (!fast::exact_long(nulls.ptr(), null_count) || null_count != 0) return false;
    Ref first = attr(chunk, "offset"_n);
    if (!fast::exact_long(first.ptr(), offset) || offset < 0) return false;
    Ref buffers = list_of(call_method{chunk, "buffers"_n});
    if (!buffers || PyList_GET_SIZE(buffers.ptr()) != 3) return false;
    PyObject* offsets_buffer = PyList_GET_ITEM(buffers.ptr(), 1);
    PyObject* data_buffer = PyList_GET_ITEM(buffers.ptr(), 2);
    if (offsets_buffer == Py_None || data_buffer == Py_None) return false;
    ArrayView offs(offsets_buffer, false), bytes(data_buffer, false);
    if (!offs.held() || !bytes.held() || offs.itemsize() != 1 || bytes.itemsize() != 1) return false;
    const auto* chars = static_cast<const char*>(bytes.data());
    const long long width = large ? 8 : 4, count = offs.length() / width, limit = bytes.length();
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
    const DailyInternals& in = g_daily;
    PyTypeObject* type = Py_TYPE(level_values);
    const bool arrow = type == reinterpret_cast<PyTypeObject*>(in.arrow_string_array);
    if (!arrow && type != reinterpret_cast<PyTypeObject*>(in.python_string_array)) return Ref();
    Ref ticks = call{in.np_empty, integer(use.used), kw("dtype"_n, "int64"_n)};
    if (!ticks) return Ref();
    bool read;
    {
        ArrayView t(ticks.ptr(), true);
        if (!t.held() || t.itemsize() != 8) return Ref();
        auto* out = static_cast<std::int64_t*>(t.data());
        read = arrow ? arrow_iso_ticks(level_values, use, out) : python_iso_ticks(level_values, use, out);
    }
    if (!read) return Ref();
    Ref times = call_method{ticks, "view"_n, "M8[us]"_n};
    return call{in.dta_simple_new, times, kw("dtype"_n, attr(times, "dtype"_n))};
}

// The date column's used values converted as the steps convert the column:
// pd.to_datetime, the zone dropped (wall time kept), normalize. Null with
// nothing pending when pandas refuses the values (the steps raise then).
Ref converted_dates(PyObject* level, PyObject* level_values, const LevelUse& use) {
    const DailyInternals& in = g_daily;
    if (Ref days = iso_dates(level_values, use)) return days;
    if (failed()) return Ref();
    Ref column = call{in.to_datetime, small_column(level, level_values, use)};
    if (!column) {
        fast::declines_on(in.value_error);  // pandas refuses the texts
        return Ref();
    }
    Ref times = attr(column, "array"_n);
    if (!times || Py_TYPE(times.ptr()) != reinterpret_cast<PyTypeObject*>(in.datetime_array)) return Ref();
    if (attr(times, "tz"_n).ptr() != Py_None) times = call{in.dta_tz_localize, times, Py_None};
    return call{in.dta_normalize, times};
}

bool daily_index_fast(PyObject* df, PyObject* date_level, Ref& out) {
    const DailyInternals& in = g_daily;
    if (Py_TYPE(df) != reinterpret_cast<PyTypeObject*>(in.frame) || g_daily_index.shadowed(df)) return false;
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
        if (is_date) {
            Ref dates = converted_dates(level, values.ptr(), use);
            if (!dates) return false;
            if (strictly_increasing(dates.ptr())) {
                // already sorted and distinct: the categories as they are, each
                // used value's code its place among them
                categories = call{in.index, dates};
                row_codes = use.in_level_order
                                ? borrow(level_codes)
                                : mapped_codes(level_codes, use, nullptr, codes_dtype(use.used), size);
            } else {
                Ref factorized = call{in.factorize_from_iterable, call{in.series, dates}};
                Ref small_codes = item{factorized, integer(0)};
                categories = item{factorized, integer(1)};
                if (!small_codes || !plain_codes(small_codes.ptr(), use.used)) return false;
                Ref dtype = attr(small_codes, "dtype"_n);
                if (!dtype) return false;
                row_codes = mapped_codes(level_codes, use, small_codes.ptr(), dtype.ptr(), size);
            }
        } else {
            sort_positions(use);
            Ref factorized = call{in.factorize_from_iterable, small_column(level, values.ptr(), use)};
            Ref small_codes = item{factorized, integer(0)};
            categories = item{factorized, integer(1)};
            if (!small_codes || !plain_codes(small_codes.ptr(), use.used)) return false;
            Ref dtype = attr(small_codes, "dtype"_n);
            if (!dtype) return false;
            row_codes = mapped_codes(level_codes, use, small_codes.ptr(), dtype.ptr(), size);
        }
        if (!categories || !row_codes) return false;
        PyList_SET_ITEM(new_levels.ptr(), i, categories.release());
        PyList_SET_ITEM(new_codes.ptr(), i, row_codes.release());
    }
    Ref new_index = call{in.multi_index, kw("levels"_n, new_levels), kw("codes"_n, new_codes),
                         kw("sortorder"_n, Py_None), kw("names"_n, names), kw("verify_integrity"_n, Py_False)};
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

Ref normalize_daily_index_steps(Scope& scope, PyObject* df, PyObject* date_level);

VF_DEF(normalize_daily_index,
       "normalize_daily_index(df: pd.DataFrame, str date_level: str = 'DATE') -> pd.DataFrame",
       "Ensure daily index level is naive calendar dates (no timezone).", (PyObject* df, PyObject* date_level)) {
    return fast::either(
        g_daily_index, [&](Ref& out) { return daily_index_fast(df, date_level, out); },
        [&] { return normalize_daily_index_steps(scope, df, date_level); }, fast::same_frame_and_index);
}

Ref normalize_daily_index_steps(Scope& scope, PyObject* df, PyObject* date_level) {
    Ref pd = scope.global("pd"_n);

    Ref flat = call_method{df, "reset_index"_n};
    set_item{flat, date_level, call{attr(pd, "to_datetime"_n), item{flat, date_level}}};

    Ref column = item{flat, date_level};
    Ref tz = call{scope.global("getattr"_n), attr(column, "dt"_n), "tz"_n, Py_None};
    if (tz.ptr() != Py_None) {
        set_item{flat, date_level, call_method{attr(column, "dt"_n), "tz_localize"_n, Py_None}};
        column = item{flat, date_level};
    }
    set_item{flat, date_level, call_method{attr(column, "dt"_n), "normalize"_n}};

    Ref names = call{scope.global("list"_n), attr(attr(df, "index"_n), "names"_n)};
    return call_method{flat, "set_index"_n, names};
}

VF_DEF(process_intraday_timestamps,
       "process_intraday_timestamps(timestamps: pd.DatetimeIndex, *, str exchange_tz: Optional[str] = None, "
       "str output_tz: Optional[str] = None) -> pd.DatetimeIndex",
       "Normalize intraday timestamps per the index/timezone contract.",
       (PyObject* timestamps, PyObject* exchange_tz, PyObject* output_tz)) {
    const bool to_utc = is_text(output_tz, "UTC");
    Ref pd = scope.global("pd"_n);

    Ref ts = call{attr(pd, "DatetimeIndex"_n), call{attr(pd, "to_datetime"_n), timestamps}};
    Ref tz = call{scope.global("getattr"_n), ts, "tz"_n, Py_None};
    if (tz.ptr() != Py_None) {
        if (to_utc) return call_method{call_method{ts, "tz_convert"_n, "UTC"_n}, "tz_localize"_n, Py_None};
        return call_method{ts, "tz_localize"_n, Py_None};
    }
    if (!to_utc) return ts;
    if (exchange_tz == Py_None || PyUnicode_GET_LENGTH(exchange_tz) == 0)
        return raise{scope.global("ValueError"_n),
                     "exchange_tz is required for output_tz='UTC' when timestamps are naive"};
    Ref local = call_method{ts, "tz_localize"_n, exchange_tz, kw("ambiguous"_n, "infer"_n),
                            kw("nonexistent"_n, "shift_forward"_n)};
    return call_method{call_method{local, "tz_convert"_n, "UTC"_n}, "tz_localize"_n, Py_None};
}

VF_DEF(convert_intraday_time_values,
       "convert_intraday_time_values(values, *, str exchange_tz: Optional[str] = None, "
       "str output_tz: Optional[str] = None)",
       "Convert a naive intraday timestamp column/series when ``output_tz='UTC'``.",
       (PyObject* values, PyObject* exchange_tz, PyObject* output_tz)) {
    if (!is_text(output_tz, "UTC")) return borrow(values);
    Ref pd = scope.global("pd"_n);
    Ref converted = call{scope.global("process_intraday_timestamps"_n), call{attr(pd, "DatetimeIndex"_n), values},
                         kw("exchange_tz"_n, exchange_tz), kw("output_tz"_n, output_tz)};
    return call{attr(pd, "Series"_n), converted, kw("index"_n, attr(values, "index"_n))};
}

VF_DEF(apply_intraday_index_level,
       "apply_intraday_index_level(df: pd.DataFrame, str level_name: str, *, "
       "str exchange_tz: Optional[str] = None, str output_tz: Optional[str] = None) -> pd.DataFrame",
       nullptr, (PyObject* df, PyObject* level_name, PyObject* exchange_tz, PyObject* output_tz)) {
    Ref pd = scope.global("pd"_n);

    Ref index = attr(df, "index"_n);
    Ref per_row = call_method{index, "get_level_values"_n, level_name};
    Ref converted = call{scope.global("process_intraday_timestamps"_n), per_row, kw("exchange_tz"_n, exchange_tz),
                         kw("output_tz"_n, output_tz)};
    if (!converted) return Ref();

    // Installing per-row values as the level's values is only right when each
    // timestamp has exactly one row and the rows follow the level's order;
    // shared timestamps (several tickers per bar) or any other row order would
    // be rejected or silently misassigned. Rebuilding the index from per-row
    // arrays keeps every row's own timestamp in every case.
    if (!is_instance_or_throw{index, attr(pd, "MultiIndex"_n)}) {
        // No MultiIndex, no levels to set: fails as set_levels would.
        Ref new_index = call_method{index, "set_levels"_n, converted, kw("level"_n, level_name)};
        return call_method{df, "set_index"_n, new_index};
    }
    Ref names = attr(index, "names"_n);
    Ref position = call_method{names, "index"_n, level_name};
    if (!position) return Ref();
    const Py_ssize_t target = PyLong_AsSsize_t(position.ptr());
    if (target == -1 && failed()) return Ref();
    const Py_ssize_t nlevels = PySequence_Size(names.ptr());  // names gave position: not null
    if (!ok(nlevels)) return Ref();
    // Appended to, never with empty slots: get_level_values runs Python code.
    Ref arrays = steal(PyList_New(0));
    if (!arrays) return Ref();
    for (Py_ssize_t i = 0; i < nlevels; ++i) {
        Ref level_values = i == target ? borrow(converted.ptr())
                                       : call_method{index, "get_level_values"_n, integer(i)};
        if (!level_values || !ok(PyList_Append(arrays.ptr(), level_values.ptr()))) return Ref();
    }
    Ref new_index = call_method{attr(pd, "MultiIndex"_n), "from_arrays"_n, arrays, kw("names"_n, names)};
    return call_method{df, "set_index"_n, new_index};
}

// --- module body ----------------------------------------------------------------

void body(Body& b) {
    b.from_import("typing", {"Any", "Dict", "Optional", "Union"});
    b.import_as("pandas", "pd");

    b.set("DAILY_FREQ", text("1D"));
    {
        Ref interval_map = steal(PyDict_New());
        for (const auto& [freq, interval] : kYfIntervals)
            ok_or_throw(PyDict_SetItem(interval_map.get(), text(freq).get(), text(interval).get()));
        b.set("YF_INTERVAL_MAP", std::move(interval_map));
    }

    b.def(is_intraday_freq);
    b.def(index_time_level);
    b.def(yf_interval_for_freq);

    b.set("YAHOO_1M_MAX_DAYS", integer(kYahoo1mMaxDays));
    b.set("YAHOO_1M_LOOKBACK_DAYS", integer(kYahoo1mLookbackDays));

    for (const Def* d : {&validate_yahoo_1m_range, &infer_exchange_tz, &make_velmor_meta, &attach_velmor_meta,
                         &normalize_daily_index, &resolve_ticker_exchange_tz, &lookup_ticker_exchange_tz,
                         &summarize_exchange_tz_meta, &convert_intraday_time_values,
                         &process_intraday_timestamps, &apply_intraday_index_level})
        b.def(*d);

    g_daily_index.declare(b.globals());
    bind_daily_internals(b.get("pd"));
    g_daily.value_error = PyExc_ValueError;
}

}  // namespace

VF_BUILTINS("ValueError", "dict", "getattr", "isinstance", "list", "set", "sorted", "str");
VF_MODULE(_clockwork, "velmor_data._clockwork", "velmor_data/_clockwork",
          "Shared time/index helpers for historical data channels.", body)
