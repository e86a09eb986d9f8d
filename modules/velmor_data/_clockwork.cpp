// velmor_data._clockwork: the time and index rules that every historical-data
// channel shares: frequency classes, the Yahoo 1-minute range guard, the
// velmor_meta dictionary, exchange time zones, and daily and intraday index
// normalisation.
//
// Text rules (upper-casing, the zone tables) run in C++; pandas work goes
// through pandas with the calls and keywords its callers expect.
#include "module_frame/frame.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

using namespace vf;
using namespace vf::literals;

// The fast path of normalize_daily_index (_clockwork_fast.cpp).
namespace fast_paths {
extern Guard g_daily_index;
bool daily_index_fast(PyObject* df, PyObject* date_level, Ref& out);
}  // namespace fast_paths
using fast_paths::g_daily_index;

namespace {

// --- text helpers ------------------------------------------------------------

inline bool is_ascii_text(PyObject* s) { return PyUnicode_IS_ASCII(s); }

// s.upper() for an exact str: ASCII in C++, anything else through str.upper
// itself (full Unicode case mapping: "ß" becomes "SS").
Ref upper(PyObject* s) {
    if (!is_ascii_text(s)) return call_method{s, "upper"_n};
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const char* src = static_cast<const char*>(PyUnicode_DATA(s));
    // A maximum character of 127 makes a compact ASCII str with one byte per character, so writing
    // n bytes through a char pointer fits exactly.
    Ref out = steal(PyUnicode_New(n, 127));
    if (!out) return out;
    char* dst = static_cast<char*>(PyUnicode_DATA(out.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = ascii_to_upper(src[i]);
    return out;
}

// freq.upper() == target, without making the upper-cased text when freq is
// ASCII and target a plain str.
bool upper_equals(PyObject* freq, PyObject* target) {
    // Only freq is upper-cased, never target: "1d" equals "1D", but nothing equals a target of
    // "1d". An ASCII freq stays ASCII when upper-cased, so a target with other characters is a
    // mismatch at once.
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
    // None is ruled out first because the comparison call accepts str objects only.
    return s != Py_None && PyUnicode_CompareWithASCIIString(s, literal) == 0;
}

// --- constants ---------------------------------------------------------------

// Upper-cased intraday frequency -> Yahoo Finance interval, in this order.
constexpr std::pair<const char*, const char*> kYfIntervals[] = {
    {"1M", "1m"},   {"2M", "2m"},   {"5M", "5m"},   {"15M", "15m"},
    {"30M", "30m"}, {"60M", "60m"}, {"90M", "90m"}, {"1H", "1h"},
};

// These two numbers only seed the module globals set in body. validate_yahoo_1m_range reads the
// globals at each call, so a value rebound in the module's namespace is the one that counts.
constexpr long kYahoo1mMaxDays = 7;
constexpr long kYahoo1mLookbackDays = 60;

// --- exchange zone heuristics ---------------------------------------------------

// Market prefix before the first "." (HK.01234), first match wins.
struct PrefixZone {
    std::string_view prefix;
    // A function rather than an object, since the str exists only at run time while the table is
    // constexpr. The pointer it returns is borrowed; infer_exchange_tz takes the reference it
    // hands out.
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

// A prefix has to match everything before the first dot, and no two rows share one, so the order
// of the rows does not affect the result.
constexpr PrefixZone kMarketPrefixes[] = {
    {"HK", tz_hong_kong}, {"US", tz_new_york}, {"SH", tz_shanghai},     {"SZ", tz_shanghai}, {"CN", tz_shanghai},
    {"SG", tz_singapore}, {"JP", tz_tokyo},    {"MY", tz_kuala_lumpur}, {"CA", tz_toronto},  {"AU", tz_sydney},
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
    // Keeps the pointer without copying, so the text must outlive this object.
    TickerText(const Ch* data, std::size_t n) : data_(data), n_(n) {}

    bool contains(std::string_view needle) const {
        if (needle.size() > n_) return false;
        return std::search(data_, data_ + n_, needle.begin(), needle.end(), same) != data_ + n_;
    }
    // The text before the first ".", when there is a "." at all.
    bool prefix_is(std::string_view prefix, std::size_t dot) const {
        // The length test comes first: it keeps std::equal inside the prefix and rejects longer
        // beginnings. "HK.01234" has its dot at 2 and matches "HK"; "HKG.1" has it at 3 and does
        // not.
        return dot == prefix.size() && std::equal(data_, data_ + dot, prefix.begin(), same);
    }
    std::size_t find_dot() const {
        for (std::size_t i = 0; i < n_; ++i)
            if (code(data_[i]) == '.') return i;
        // The length stands for "no dot", which infer tests before it tries any prefix.
        return n_;
    }

    // The rules run from the most specific to the loosest, and the first hit decides. "US.ABC.HK"
    // gives New York through its prefix although it also contains ".HK". "0700.HK" has the unknown
    // prefix "0700" and no Chicago marker, so the ".HK" test gives Hong Kong. "AAPL US EQUITY"
    // reaches the last test, and plain "AAPL" gives nullptr.
    PyObject* infer() const {
        std::size_t dot = find_dot();
        if (dot != n_) {
            for (const PrefixZone& p : kMarketPrefixes)
                if (prefix_is(p.prefix, dot)) return p.zone();
        }
        // The delimiters on both sides are part of the marker: "ES.CME.X" matches ".CME.", while
        // "ES.CME" does not.
        for (std::string_view marker : kChicagoMarkers)
            if (contains(marker)) return tz_chicago();
        if (contains(".HK") || contains(" HK ")) return tz_hong_kong();
        if (contains(" US EQUITY") || contains(" US ")) return tz_new_york();
        return nullptr;
    }

private:
    static Py_UCS4 code(Ch c) {
        // Where char is signed, a byte above 127 would otherwise be sign-extended into a huge code
        // point.
        if constexpr (std::is_same_v<Ch, char>) return static_cast<unsigned char>(c);
        else return static_cast<Py_UCS4>(c);
    }
    static bool same(Ch c, char n) { return code(c) == static_cast<unsigned char>(n); }

    const Ch* data_;
    std::size_t n_;
};

// Zone for an upper-cased str (any storage kind), or nullptr.
PyObject* infer_zone_of_upper(PyObject* up) {
    // A str stores its code points in 1, 2 or 4 bytes, depending on the widest one, and each width
    // gets its own instantiation. The data pointer belongs to `up`, which the caller must keep
    // alive during the call; the zone returned does not point into it.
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
    // No frequency counts as daily, so index_time_level(None) gives "DATE".
    if (freq == Py_None) return boolean(false);
    Ref daily = scope.global("DAILY_FREQ"_n);
    if (!daily) return Ref();
    bool daily_match = upper_equals(freq, daily.ptr());
    // Everything except DAILY_FREQ and "D", in either case, is intraday. "1d" and "d" give false
    // and "5m" gives true, but so does "1W": longer periods are not recognised as such.
    return boolean(!daily_match && !upper_equals(freq, "D"_n));
}

VF_DEF(index_time_level, "index_time_level(str freq: Optional[str]) -> str", nullptr, (PyObject* freq)) {
    // Goes through the module's global name rather than straight to the C++ function, so a
    // replacement bound to that name also decides the level here.
    Ref intraday = call{scope.global("is_intraday_freq"_n), freq};
    return borrow(is_true(intraday) ? "DATETIME"_n : "DATE"_n);
}

VF_DEF(yf_interval_for_freq, "yf_interval_for_freq(str freq: str) -> str", nullptr, (PyObject* freq)) {
    // The map's keys are upper-case, so the lookup ignores the case of the request: "1h" becomes
    // "1H", which maps to "1h".
    Ref f = upper(freq);
    Ref interval_map = scope.global("YF_INTERVAL_MAP"_n);
    if (!interval_map) return Ref();
    // An exact dict and an exact str: `in` and `[]` are the same one lookup,
    // with no Python code in it (builtin types cannot be patched).
    if (f && PyDict_CheckExact(interval_map.ptr()) && PyUnicode_CheckExact(f.ptr())) {
        // The lookup returns a borrowed pointer, and null both for a missing key and for a
        // failure. The check for a pending error on the next line separates the two; a key that is
        // merely missing goes on to the ValueError below.
        if (PyObject* interval = PyDict_GetItemWithError(interval_map.ptr(), f.ptr())) return borrow(interval);
        if (failed()) return Ref();
    } else if (contains_or_throw{interval_map, f}) {
        // A replaced map of another type takes the two separate steps, membership and then
        // subscript, so its own methods are honoured.
        return item{interval_map, f};
    }
    // Reached for a key that is not in the map, such as "3m", looked up as "3M". The message
    // quotes freq as the caller wrote it, and sorted() over the map lists its upper-case keys in
    // text order, so '15M' comes before '1H' and '1M'.
    return raise{scope.global("ValueError"_n),
                 fstring({"Unsupported intraday freq `"_n, freq, "` for Yahoo. Allowed: "_n,
                          str_of(call{scope.global("sorted"_n), interval_map})})};
}

// Three checks run in order: end not before start, then the length of the span, then the age of
// the start. The first compares full timestamps, while the other two work on midnights, so the
// time of day matters only for the first.
VF_DEF(validate_yahoo_1m_range,
       "validate_yahoo_1m_range(str start: str, str end: str, *, now: Optional[pd.Timestamp] = None) -> None",
       "Guard Yahoo 1m requests: max ~7 days per call, within last ~60 days.",
       (PyObject* start, PyObject* end, PyObject* now)) {
    Ref pd = scope.global("pd"_n);
    Ref timestamp_type = attr(pd, "Timestamp"_n);
    Ref start_ts = call{timestamp_type, start};
    Ref end_ts = call{timestamp_type, end};
    if (!end_ts) return Ref();
    // Strictly less: equal start and end pass and count as a span of one day.
    if (compare_or_throw{end_ts, start_ts, Py_LT})
        return raise{scope.global("ValueError"_n),
                     fstring({"end ("_n, end, ") must be on or after start ("_n, start, ")"_n})};

    Ref start_day = call_method{start_ts, "normalize"_n};
    Ref end_day = call_method{end_ts, "normalize"_n};
    Ref days = attr(subtract{end_day, start_day}, "days"_n);
    // Both end days count. From the 1st to the 7th the difference is 6 days and the span 7, which
    // the default limit of 7 allows; from the 1st to the 8th the span is 8 and is refused.
    Ref span = add{days, integer(1)};
    Ref max_days = scope.global("YAHOO_1M_MAX_DAYS"_n);
    if (!max_days) return Ref();
    if (compare_or_throw{span, max_days, Py_GT})
        return raise{scope.global("ValueError"_n), fstring({"Yahoo Finance 1m data is limited to "_n, max_days,
                                                            " days per request; requested span is "_n, span,
                                                            " days ("_n, start, " to "_n, end, ")."_n})};

    // Without `now` the clock is pandas' naive local time. A timezone-aware start then fails in
    // the cutoff comparison, because pandas does not order naive against aware timestamps; such
    // callers have to pass an aware `now`.
    Ref now_ts = now != Py_None ? borrow(now) : call_method{timestamp_type, "now"_n};
    Ref today = call_method{now_ts, "normalize"_n};
    Ref lookback = scope.global("YAHOO_1M_LOOKBACK_DAYS"_n);
    // With the default of 60, a start exactly 60 days before today equals the cutoff and passes
    // the strict comparison below, while one 61 days back is refused.
    Ref cutoff = subtract{today, call{attr(pd, "Timedelta"_n), kw("days"_n, lookback)}};
    if (!cutoff) return Ref();
    if (compare_or_throw{start_day, cutoff, Py_LT})
        return raise{scope.global("ValueError"_n),
                     fstring({"Yahoo Finance 1m data is only available within the last "_n, lookback, " days; start "_n,
                              start, " is before "_n, call_method{cutoff, "date"_n}, "."_n})};
    return none();
}

VF_DEF(make_velmor_meta,
       "make_velmor_meta(str freq: str, *, str index_semantics: str, str output_tz: Optional[str] = None, "
       "exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
       "str frame_schema: Optional[str] = None) -> Dict[str, Any]",
       nullptr,
       (PyObject* freq, PyObject* index_semantics, PyObject* output_tz, PyObject* exchange_tz,
        PyObject* frame_schema)) {
    // Sized for the five keys this function can set, so that filling it need not grow the table.
    Ref meta = steal(_PyDict_NewPresized(5));
    if (!meta) return Ref();
    PyObject* d = meta.ptr();
    // output_tz is stored even when it is None, while exchange_tz and frame_schema are left out
    // when None. Readers can therefore subscript the first three keys but must allow for the
    // absence of the last two. The order of these calls is also the order of the keys in the dict.
    if (!ok(PyDict_SetItem(d, "freq"_n, freq)) || !ok(PyDict_SetItem(d, "index_semantics"_n, index_semantics)) ||
        !ok(PyDict_SetItem(d, "output_tz"_n, output_tz)) ||
        (exchange_tz != Py_None && !ok(PyDict_SetItem(d, "exchange_tz"_n, exchange_tz))) ||
        (frame_schema != Py_None && !ok(PyDict_SetItem(d, "frame_schema"_n, frame_schema))))
        return Ref();
    return meta;
}

VF_DEF(attach_velmor_meta, "attach_velmor_meta(df: pd.DataFrame, **kwargs) -> pd.DataFrame", nullptr,
       (PyObject* df, PyObject* kwargs)) {
    // The keywords are forwarded as they came, so make_velmor_meta's own signature decides which
    // are required; freq has to arrive as a keyword here too.
    Ref meta = Args().star_star(kwargs).pass_to(scope.global("make_velmor_meta"_n));
    // Changes the caller's frame in place and replaces any earlier "velmor_meta" entry. The frame
    // returned is that same object, not a copy.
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
        // The usual ASCII ticker is upper-cased in a plain C++ buffer, without making a Python
        // str. The buffer may go away afterwards because the zone found is a separate object, not
        // a piece of this text.
        std::string up(src, static_cast<std::size_t>(n));
        for (char& ch : up) ch = ascii_to_upper(ch);
        zone = TickerText<char>(up.data(), up.size()).infer();
    } else {
        Ref up = upper(ticker);
        if (!up) return Ref();
        zone = infer_zone_of_upper(up.ptr());
    }
    // The zone pointer is borrowed, so a reference is taken for the caller. A ticker that no rule
    // recognises gives None, not an error.
    return zone ? borrow(zone) : none();
}

VF_DEF(resolve_ticker_exchange_tz,
       "resolve_ticker_exchange_tz(str ticker: str, timestamps: pd.DatetimeIndex) -> Optional[str]",
       "Exchange IANA zone for a ticker: index tz when aware, else ticker heuristics.",
       (PyObject* ticker, PyObject* timestamps)) {
    // The default of None makes an object without a tz attribute count as naive, which leads to
    // the ticker rules below.
    Ref tz = call{scope.global("getattr"_n), timestamps, "tz"_n, Py_None};
    if (tz.ptr() != Py_None) return call{scope.global("str"_n), attr(timestamps, "tz"_n)};
    return call{scope.global("infer_exchange_tz"_n), ticker};
}

VF_DEF(lookup_ticker_exchange_tz,
       "lookup_ticker_exchange_tz(str ticker: str, exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
       "timestamps: Optional[pd.DatetimeIndex] = None) -> Optional[str]",
       "Resolve exchange zone for one ticker from explicit param or heuristics.",
       (PyObject* ticker, PyObject* exchange_tz, PyObject* timestamps)) {
    // An explicit zone wins over the timestamps and the ticker rules. A dict that lacks this
    // ticker falls through to them, and so do None and an empty string, both being false.
    if (is_true(call{scope.global("isinstance"_n), exchange_tz, scope.global("dict"_n)})) {
        if (contains_or_throw{exchange_tz, ticker}) return item{exchange_tz, ticker};
    } else if (is_true(exchange_tz)) {
        return call{scope.global("str"_n), exchange_tz};
    }
    // An error raised by the tests above must not be taken for "no zone given" and be followed by
    // a guess from the ticker.
    if (failed()) return Ref();
    if (timestamps != Py_None) return call{scope.global("resolve_ticker_exchange_tz"_n), ticker, timestamps};
    return call{scope.global("infer_exchange_tz"_n), ticker};
}

// dict(mapping) for an exact dict, through whatever `dict` names now.
Ref dict_copy(Scope& scope, PyObject* mapping) {
    Ref dict_type = scope.global("dict"_n);
    if (!dict_type) return Ref();
    // While the name still means the built-in type, a direct shallow copy does the same work. The
    // caller gets a new dict, so adding or removing keys there leaves the argument alone.
    if (dict_type.ptr() == reinterpret_cast<PyObject*>(&PyDict_Type)) return steal(PyDict_Copy(mapping));
    return call{dict_type, mapping};
}

VF_DEF(summarize_exchange_tz_meta,
       "summarize_exchange_tz_meta(dict exchange_tz_by_ticker: Dict[str, str]) "
       "-> Optional[Union[str, Dict[str, str]]]",
       "Collapse per-ticker zones to a string when all tickers share one zone.", (PyObject* exchange_tz_by_ticker)) {
    // The `dict` word in the signature admits exact dicts only, which the size macro and the
    // PyDict_Next walks below rely on. An empty mapping gives None, two tickers with one zone give
    // that zone, and two with different zones give a copy of the mapping.
    if (PyDict_GET_SIZE(exchange_tz_by_ticker) == 0) return none();
    // set(exchange_tz_by_ticker.values()), through whatever `set` names now.
    Ref set_type = scope.global("set"_n);
    if (!set_type) return Ref();
    if (set_type.ptr() != reinterpret_cast<PyObject*>(&PySet_Type)) {
        Ref zones = call{set_type, call_method{exchange_tz_by_ticker, "values"_n}};
        if (!zones) return Ref();
        // A replacement for `set` may return any type, so size and items are read through the
        // general protocols instead of the set macros.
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
    // The scan stops at the first value that is neither an exact str nor None. It only reads, as
    // PyDict_Next requires the dict to keep its keys during the walk, and the key and value it
    // gives are borrowed.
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
    // The scan above left the position at the end of the dict. Without this reset the second walk
    // would see nothing, and the set would stay empty.
    pos = 0;
    while (PyDict_Next(exchange_tz_by_ticker, &pos, &key, &value)) {
        if (!ok(PySet_Add(zones.ptr(), value))) return Ref();
        if (!first) first = value;
    }
    // A set keeps the first of equal elements, so its only element is the
    // first value.
    if (PySet_GET_SIZE(zones.ptr()) == 1) return borrow(first);
    // At least two distinct zones are present here, so the mapping cannot collapse to one value.
    return dict_copy(scope, exchange_tz_by_ticker);
}

// --- Index and timestamp normalisation --------------------------------------------

Ref normalize_daily_index_steps(Scope& scope, PyObject* df, PyObject* date_level);

VF_DEF(normalize_daily_index, "normalize_daily_index(df: pd.DataFrame, str date_level: str = 'DATE') -> pd.DataFrame",
       "Ensure daily index level is naive calendar dates (no timezone).", (PyObject* df, PyObject* date_level)) {
    // Both callbacks answer the same call, so a change to the result of
    // normalize_daily_index_steps needs the matching change in daily_index_fast.
    return fast::either(
        g_daily_index, [&](Ref& out) { return fast_paths::daily_index_fast(df, date_level, out); },
        [&] { return normalize_daily_index_steps(scope, df, date_level); }, fast::same_frame_and_index);
}

Ref normalize_daily_index_steps(Scope& scope, PyObject* df, PyObject* date_level) {
    Ref pd = scope.global("pd"_n);

    // Moves the index levels into columns of a new frame. The assignments below go to that frame
    // and leave df as it was.
    Ref flat = call_method{df, "reset_index"_n};
    set_item{flat, date_level, call{attr(pd, "to_datetime"_n), item{flat, date_level}}};

    Ref column = item{flat, date_level};
    Ref tz = call{scope.global("getattr"_n), attr(column, "dt"_n), "tz"_n, Py_None};
    if (tz.ptr() != Py_None) {
        // Dropping the zone keeps the local wall time, and with it the exchange's calendar date:
        // 23:30 in New York on the 5th stays on the 5th, where a conversion to UTC would move it
        // to the 6th.
        set_item{flat, date_level, call_method{attr(column, "dt"_n), "tz_localize"_n, Py_None}};
        // The column has to be fetched again, because the earlier reference still holds the
        // timezone-aware values.
        column = item{flat, date_level};
    }
    // Sets each time to midnight, so that rows of one day share one index value.
    set_item{flat, date_level, call_method{attr(column, "dt"_n), "normalize"_n}};

    // The names come from the original frame, since flat now has a plain row-number index. Setting
    // all of them again restores a MultiIndex with its levels in their old order; each level needs
    // a name for its column to be found.
    Ref names = call{scope.global("list"_n), attr(attr(df, "index"_n), "names"_n)};
    return call_method{flat, "set_index"_n, names};
}

VF_DEF(process_intraday_timestamps,
       "process_intraday_timestamps(timestamps: pd.DatetimeIndex, *, str exchange_tz: Optional[str] = None, "
       "str output_tz: Optional[str] = None) -> pd.DatetimeIndex",
       "Normalize intraday timestamps per the index/timezone contract.",
       (PyObject* timestamps, PyObject* exchange_tz, PyObject* output_tz)) {
    // Only the exact text "UTC" asks for conversion. None, "utc" or another zone name all mean
    // that wall times are kept and a zone, if present, is dropped.
    const bool to_utc = is_text(output_tz, "UTC");
    Ref pd = scope.global("pd"_n);

    Ref ts = call{attr(pd, "DatetimeIndex"_n), call{attr(pd, "to_datetime"_n), timestamps}};
    Ref tz = call{scope.global("getattr"_n), ts, "tz"_n, Py_None};
    // Aware input carries its own zone, so exchange_tz is ignored. In winter, 09:30 in New York
    // becomes a naive 14:30 for "UTC" and a naive 09:30 otherwise.
    if (tz.ptr() != Py_None) {
        if (to_utc) return call_method{call_method{ts, "tz_convert"_n, "UTC"_n}, "tz_localize"_n, Py_None};
        return call_method{ts, "tz_localize"_n, Py_None};
    }
    // Naive input without a conversion is taken to be in the wanted wall time already, so
    // exchange_tz is not needed either.
    if (!to_utc) return ts;
    // None is tested first because the length macro needs a str. An empty zone counts as no zone.
    if (exchange_tz == Py_None || PyUnicode_GET_LENGTH(exchange_tz) == 0)
        return raise{scope.global("ValueError"_n),
                     "exchange_tz is required for output_tz='UTC' when timestamps are naive"};
    // When clocks go back, an hour occurs twice, and "infer" tells the two apart by the order of
    // the timestamps, so the input should be chronological; pandas raises when the order does not
    // settle it. When clocks go forward, a time inside the gap, such as 02:30, moves to the first
    // valid moment, 03:00.
    Ref local = call_method{ts, "tz_localize"_n, exchange_tz, kw("ambiguous"_n, "infer"_n),
                            kw("nonexistent"_n, "shift_forward"_n)};
    // The zone is dropped only after the conversion, so the result is naive but holds UTC times.
    return call_method{call_method{local, "tz_convert"_n, "UTC"_n}, "tz_localize"_n, Py_None};
}

VF_DEF(convert_intraday_time_values,
       "convert_intraday_time_values(values, *, str exchange_tz: Optional[str] = None, "
       "str output_tz: Optional[str] = None)",
       "Convert a naive intraday timestamp column/series when ``output_tz='UTC'``.",
       (PyObject* values, PyObject* exchange_tz, PyObject* output_tz)) {
    // Without a conversion to UTC the caller gets the same object back, neither parsed nor
    // stripped of a zone.
    if (!is_text(output_tz, "UTC")) return borrow(values);
    Ref pd = scope.global("pd"_n);
    Ref converted = call{scope.global("process_intraday_timestamps"_n), call{attr(pd, "DatetimeIndex"_n), values},
                         kw("exchange_tz"_n, exchange_tz), kw("output_tz"_n, output_tz)};
    // The converted values come back as an index, which has no row labels of its own. Giving the
    // new Series the labels of the input lets it align row by row when assigned to a frame;
    // `values` must therefore have an index, as a Series does.
    return call{attr(pd, "Series"_n), converted, kw("index"_n, attr(values, "index"_n))};
}

VF_DEF(apply_intraday_index_level,
       "apply_intraday_index_level(df: pd.DataFrame, str level_name: str, *, "
       "str exchange_tz: Optional[str] = None, str output_tz: Optional[str] = None) -> pd.DataFrame",
       nullptr, (PyObject* df, PyObject* level_name, PyObject* exchange_tz, PyObject* output_tz)) {
    Ref pd = scope.global("pd"_n);

    Ref index = attr(df, "index"_n);
    // Gives one timestamp per row, repeats included, and not the level's list of distinct values.
    // The conversion thus keeps the row count and order that the rebuilt index needs.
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
    // -1 is the conversion's error value but could also be a real number, so only a pending error
    // makes it a failure.
    if (target == -1 && failed()) return Ref();
    const Py_ssize_t nlevels = PySequence_Size(names.ptr());  // names gave position: not null
    if (!ok(nlevels)) return Ref();
    // Appended to, never with empty slots: get_level_values runs Python code.
    Ref arrays = steal(PyList_New(0));
    if (!arrays) return Ref();
    for (Py_ssize_t i = 0; i < nlevels; ++i) {
        // The converted timestamps take the place of their level, and the other levels are copied
        // row by row. With levels DATETIME and TICKER and a target of 0, the arrays are the
        // converted times and the unchanged tickers. Asking by position also works for levels
        // without a name.
        Ref level_values = i == target ? borrow(converted.ptr()) : call_method{index, "get_level_values"_n, integer(i)};
        if (!level_values || !ok(PyList_Append(arrays.ptr(), level_values.ptr()))) return Ref();
    }
    // Arrays carry no level names, so the old ones are passed along; without them, later lookups
    // by level name would fail.
    Ref new_index = call_method{attr(pd, "MultiIndex"_n), "from_arrays"_n, arrays, kw("names"_n, names)};
    // set_index returns a new frame, so the caller's df keeps its old index.
    return call_method{df, "set_index"_n, new_index};
}

// --- module body ----------------------------------------------------------------

void body(Body& b) {
    b.from_import("typing", {"Any", "Dict", "Optional", "Union"});
    b.import_as("pandas", "pd");

    // Has to be upper-case, because upper_equals upper-cases only the frequency it is compared
    // with.
    b.set("DAILY_FREQ", text("1D"));
    {
        Ref interval_map = steal(PyDict_New());
        // The dict takes its own references to key and value, so the temporaries may go at the end
        // of the statement. Insertion follows the table, which fixes the map's iteration order.
        for (const auto& [freq, interval] : kYfIntervals)
            ok_or_throw(PyDict_SetItem(interval_map.get(), text(freq).get(), text(interval).get()));
        b.set("YF_INTERVAL_MAP", std::move(interval_map));
    }

    b.def(is_intraday_freq);
    b.def(index_time_level);
    b.def(yf_interval_for_freq);

    b.set("YAHOO_1M_MAX_DAYS", integer(kYahoo1mMaxDays));
    b.set("YAHOO_1M_LOOKBACK_DAYS", integer(kYahoo1mLookbackDays));

    for (const Def* d :
         {&validate_yahoo_1m_range, &infer_exchange_tz, &make_velmor_meta, &attach_velmor_meta, &normalize_daily_index,
          &resolve_ticker_exchange_tz, &lookup_ticker_exchange_tz, &summarize_exchange_tz_meta,
          &convert_intraday_time_values, &process_intraday_timestamps, &apply_intraday_index_level})
        b.def(*d);

    fast::bind_internals();
    // Runs last, when the namespace handed to the guard already holds pd, the constants and the
    // functions defined above.
    g_daily_index.declare(b.globals());
}

}  // namespace

// These are the built-ins that the functions above fetch by name through scope.global.
VF_BUILTINS("ValueError", "dict", "getattr", "isinstance", "list", "set", "sorted", "str");
VF_MODULE(_clockwork, "velmor_data._clockwork", "velmor_data/_clockwork",
          "Shared time/index helpers for historical data channels.", body)
