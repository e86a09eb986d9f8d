// velmor_data.from_bqia.ecocal: helpers around the BQL service: the calendar
// years of a date range, the calendar's "GMT+hh:mm" zone labels, event-time
// rounding, the economic calendar over long ranges, and identifier <-> FIGI
// frames.
//
// pandas 3 deprecates `inplace=` (with a warning that names the caller); where
// a step changes a frame in place, the changed copy is rebound instead. For a
// frame that only this call holds nobody can tell; _split_date_range says why
// it does so with the service's frame too.
#include "module_frame/frame.hpp"
#include "modules/velmor_data/from_bqia/fast_paths.hpp"
#include "modules/velmor_data/from_bqia/missing.hpp"

#include <datetime.h>

#include <algorithm>
#include <cstdio>
#include <limits>


using namespace vf;
using namespace vf::literals;
using vf::missing::is_missing;
using vf::fast::Scratch;
using vf::fast::Slots;

namespace {

constexpr const char* kSignPattern = "\\-|\\+";
constexpr const char* kSplitPattern = "\\-|\\+|\\:";

// The per-row conversions handed to pandas' apply. Each is a lambda of the
// module, made once at load; the values a Python closure would capture reach
// it through apply's `args`. They live as long as the process, as the loaded
// module does (the loader keeps it), so the references are never dropped.
PyObject* g_localize_then_convert = nullptr;
PyObject* g_convert_then_convert = nullptr;
PyObject* g_date_of = nullptr;
PyObject* g_time_of = nullptr;
PyObject* g_tz_of = nullptr;
PyObject* g_figi_suffix_rule = nullptr;

// What the fast paths work with besides fast::g_internals, taken at load:
// pytz's zone classes. What the steps they replace look up is declared in
// the guards below.
struct Originals {
    PyObject* fixed_zones = nullptr;   // (StaticTzInfo, UTC, _FixedOffset) of pytz
    PyObject* pytz_zones = nullptr;    // (BaseTzInfo, _FixedOffset) of pytz
    PyObject* dst_zone = nullptr;      // pytz's DstTzInfo
    PyObject* nat = nullptr;           // pandas' NaT
    // pandas' DatetimeArray and what the calendar pass calls on it: its own
    // methods and the getters of its properties, and the getter of Series.array
    PyObject* datetime_array = nullptr;
    PyObject* array_of = nullptr;      // Series.array
    PyObject* unit_of = nullptr;       // DatetimeArray.unit
    PyObject* tz_of = nullptr;         // DatetimeArray.tz
    PyObject* ticks_of = nullptr;      // DatetimeArray.asi8
    PyObject* localize = nullptr;      // DatetimeArray.tz_localize
    PyObject* convert = nullptr;       // DatetimeArray.tz_convert
    PyObject* value_at = nullptr;      // DatetimeArray.__getitem__
};
Originals g_orig;

// dt.timedelta was the datetime module's own at load (the fast path of
// round_event_datetime makes the same values without calling it).
bool g_standard_timedelta = false;
// pytz.timezone and pytz.FixedOffset as recorded by g_convert_tz (what the
// steps call while it holds).
PyObject* g_pytz_timezone = nullptr;
PyObject* g_pytz_fixed_offset = nullptr;

// --- helpers ----------------------------------------------------------------------

VF_DEF(_split_date_range, "_split_date_range(bq, start, end)",
       "function to split the input date range into sub-ranges\n    ", (PyObject* bq, PyObject* start, PyObject* end)) {
    Ref data = attr(bq, "data"_n);
    Ref range = call_method{attr(bq, "func"_n), "range"_n, start, end};
    Ref px_last = call_method{data, "px_last"_n, kw("dates"_n, range)};
    Ref request = call{attr(scope.global("bql"_n), "Request"_n), "JPY Curncy"_n, px_last};
    Ref df = call_method{item{call_method{bq, "execute"_n, request}, integer(0)}, "df"_n};
    // Sorted by DATE, as a copy. The frame is the service's result, not only
    // this call's: the service may keep it and hand it out again, so sorting
    // it in place would reorder it for its other holders too, besides the
    // deprecation warning. The years read from the copy are the same; the
    // service's frame keeps its own order.
    df = call_method{df, "sort_values"_n, kw("by"_n, "DATE"_n), kw("ascending"_n, Py_True)};
    Ref list_dates = list_of(item{df, "DATE"_n});
    if (!list_dates) return Ref();
    Ref start_year = attr(steal(PySequence_GetItem(list_dates.ptr(), 0)), "year"_n);
    if (!start_year) return Ref();
    Ref end_year = attr(steal(PySequence_GetItem(list_dates.ptr(), PyList_GET_SIZE(list_dates.ptr()) - 1)), "year"_n);
    if (!end_year) return Ref();
    if (compare_or_throw{end_year, start_year, Py_GT})
        return list_of(call{scope.global("range"_n), start_year, add{end_year, integer(1)}});
    return make_list{end_year};
}

VF_DEF(_on_request_error, "_on_request_error(*args)", nullptr, ([[maybe_unused]] PyObject* args)) {
    return none();
}

// "+" for "-", "-" for "+", else None, for an exact str (which compares
// with a str without running Python code). Borrowed: one-character texts are
// the interpreter's own shared objects, the very ones the steps return.
PyObject* inverted_sign(PyObject* sign) noexcept {
    if (PyUnicode_GET_LENGTH(sign) != 1) return Py_None;
    switch (PyUnicode_READ_CHAR(sign, 0)) {
        case '-': return "+"_n;
        case '+': return "-"_n;
        default: return Py_None;
    }
}

Ref invert_sign_steps(PyObject* sign) {
    if (equals_or_throw{sign, "-"_n}) return borrow("+"_n);
    if (equals_or_throw{sign, "+"_n}) return borrow("-"_n);
    return none();
}

// _invert_sign looks nothing up.
Guard g_invert_sign{"velmor_data.from_bqia.ecocal._invert_sign", {}};

VF_DEF(_invert_sign, "_invert_sign(sign)", nullptr, (PyObject* sign)) {
    // None and an exact str compare with "-" and "+" as plain values; a
    // subclass may compare any way it likes, so it takes the steps.
    return fast::either(
        g_invert_sign,
        [&](Ref& out) {
            if (sign != Py_None && !PyUnicode_CheckExact(sign)) return false;
            out = sign == Py_None ? none() : borrow(inverted_sign(sign));
            return true;
        },
        [&] { return invert_sign_steps(sign); }, fast::same_object);
}

// The minutes of a label such as GMT+05:30, or None when it has none:
// pieces[2] if len(pieces) > 2 and it is ASCII digits and 0 < int(it) < 60.
// All of it in Python ints, so no label can overflow a C integer.
Ref label_minutes(Scope& scope, const Ref& pieces) {
    if (!pieces) return Ref();
    const Py_ssize_t n = PyObject_Length(pieces.ptr());
    if (!ok(n)) return Ref();
    if (n <= 2) return none();
    Ref piece = item{pieces, integer(2)};
    bool digits;
    if (piece && PyUnicode_CheckExact(piece.ptr())) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(piece.ptr());
        const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(piece.ptr()));
        digits = PyUnicode_IS_ASCII(piece.ptr()) && len > 0;
        for (Py_ssize_t i = 0; digits && i < len; ++i) digits = s[i] >= '0' && s[i] <= '9';
    } else {
        digits = is_true_or_throw(call_method{piece, "isascii"_n}) && is_true_or_throw(call_method{piece, "isdigit"_n});
    }
    if (!digits) return none();
    Ref minutes = call{scope.global("int"_n), piece};
    if (compare_or_throw{minutes, integer(0), Py_GT} && compare_or_throw{minutes, integer(60), Py_LT}) return minutes;
    return none();
}

// A zone label as the steps read it, for the labels they read without an
// error of their own: an exact ASCII str with a "+" or "-", whose piece after
// the first separator ("+", "-" or ":") is ASCII digits only (int() would also
// take blanks, underscores and other scripts' digits: those take the steps).
struct ZoneLabel {
    char sign;               // the label's first "+" or "-"
    long long hours;         // int(pieces[1])
    long long minutes;       // label_minutes(pieces), 0 for None
};

// The value of a run of ASCII digits, or -1 when it is empty, too long for
// int(), holds anything else, or passes `cap` (the value stays at cap + 1
// once it does, when `saturate`).
long long ascii_digits(const char* s, Py_ssize_t n, long long cap, bool saturate) {
    // int() refuses texts of more digits than sys.get_int_max_str_digits()
    // (at least 640 unless 0), leading zeros included: longer ones take the steps.
    if (n == 0 || n > 640) return -1;
    long long v = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
        if (v > cap) {
            if (!saturate) return -1;
            v = cap + 1;
        }
    }
    return v;
}

bool read_zone_label(PyObject* label, ZoneLabel& out) {
    if (!PyUnicode_CheckExact(label) || !PyUnicode_IS_ASCII(label)) return false;
    const auto* s = static_cast<const char*>(PyUnicode_DATA(label));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(label);
    out.sign = 0;
    Py_ssize_t cut[3];  // where the first three pieces after pieces[0] start
    int cuts = 0;
    for (Py_ssize_t i = 0; i < n && cuts < 3; ++i) {
        const char c = s[i];
        if (c != '+' && c != '-' && c != ':') continue;
        if (!out.sign && c != ':') out.sign = c;
        cut[cuts++] = i + 1;
    }
    for (Py_ssize_t i = cuts == 3 ? cut[2] : n; !out.sign && i < n; ++i)
        if (s[i] == '+' || s[i] == '-') out.sign = s[i];
    if (!out.sign) return false;  // findall(...)[0] raises IndexError
    auto piece_end = [&](int k) { return k + 1 < cuts ? cut[k + 1] - 1 : n; };
    // Up to a million hours: far beyond any zone, and exact in a long long.
    out.hours = ascii_digits(s + cut[0], piece_end(0) - cut[0], 1000000, false);
    if (out.hours < 0) return false;
    out.minutes = 0;
    if (cuts > 1) {  // 0 < int(pieces[2]) < 60 when it is ASCII digits
        const Py_ssize_t len = piece_end(1) - cut[1];
        if (len > 640) return false;
        const long long m = ascii_digits(s + cut[1], len, 60, true);
        if (m > 0 && m < 60) out.minutes = m;
    }
    return true;
}

Ref convert_tz_steps(Scope& scope, PyObject* custom_timezone);

// What the steps of convert_tz read: re.findall, re.split, _invert_sign,
// int, pytz.timezone and pytz.FixedOffset.
Guard g_convert_tz{"velmor_data.from_bqia.ecocal.convert_tz",
                   {"re.findall", "re.split", "_invert_sign", "int", "pytz.timezone", "pytz.FixedOffset"}};

VF_DEF(convert_tz, "convert_tz(custom_timezone)",
       "convert the eco calendar output timezone (i.e. GMT+08:00)\nto the pytz timezone obj (i.e. Etc/GMT-8)",
       (PyObject* custom_timezone)) {
    return fast::either(
        g_convert_tz,
        [&](Ref& out) {
            // The steps' reading of the label without re, ending in the same
            // single call on pytz (the one the guard recorded). Labels whose
            // call would fail in pytz take the steps, which raise its error.
            ZoneLabel label;
            if (!read_zone_label(custom_timezone, label)) return false;
            if (label.minutes) {
                const long long total = (label.hours * 60 + label.minutes) * (label.sign == '+' ? 1 : -1);
                if (total <= -1440 || total >= 1440) return false;  // "absolute offset is too large"
                out = call{g_pytz_fixed_offset, integer(total)};
                return true;
            }
            // pytz's Etc/GMT zones run from Etc/GMT-14 to Etc/GMT+12.
            if (label.hours > (label.sign == '+' ? 14 : 12)) return false;
            char name[32];
            std::snprintf(name, sizeof name, "Etc/GMT%c%lld", label.sign == '+' ? '-' : '+', label.hours);
            out = call{g_pytz_timezone, text(name)};
            return true;
        },
        [&] { return convert_tz_steps(scope, custom_timezone); }, fast::same_object);
}

Ref convert_tz_steps(Scope& scope, PyObject* custom_timezone) {
    Ref re = scope.global("re"_n);
    Ref label_sign = item{call_method{re, "findall"_n, text(kSignPattern), custom_timezone}, integer(0)};
    Ref sign = call{scope.global("_invert_sign"_n), label_sign};
    Ref pieces = call_method{re, "split"_n, text(kSplitPattern), custom_timezone};
    Ref hours = call{scope.global("int"_n), item{pieces, integer(1)}};
    if (!hours) return Ref();
    // The Etc/GMT zones hold whole hours only: a label such as GMT+05:30
    // would lose its half hour and shift every event by 30 minutes. Such a
    // label gets the fixed offset of its whole offset instead; an offset of
    // a day or more fails in pytz, which names it.
    Ref minutes = label_minutes(scope, pieces);
    if (!minutes) return Ref();
    if (minutes.ptr() != Py_None) {
        // (hours * 60 + minutes) * (1 if label_sign == "+" else -1)
        Ref offset = add{multiply{hours, integer(60)}, minutes};
        if (!offset) return Ref();
        Ref total = multiply{offset, integer(equals_or_throw{label_sign, "+"_n} ? 1 : -1)};
        return call{attr(scope.global("pytz"_n), "FixedOffset"_n), total};
    }
    return call_method{scope.global("pytz"_n), "timezone"_n, fstring({"Etc/GMT"_n, sign, hours})};
}

Ref round_event_datetime_steps(Scope& scope, PyObject* datetime_obj, PyObject* round_down);

// The truth value of an object whose truth test runs no Python code and
// cannot fail (None and the exact built-in scalars and containers); false for
// any other object.
bool plain_truth(PyObject* o, bool& truth) noexcept {
    PyTypeObject* t = Py_TYPE(o);
    if (o == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type ||
        t == &PyBytes_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) {
        truth = PyObject_IsTrue(o) == 1;
        return true;
    }
    return false;
}

// round_event_datetime for an exact datetime.datetime: the steps' sum, made
// directly. Taking whole seconds off stays within the minute, so rounding
// down is the same fields with second 0; rounding up adds a minute, and a
// carry into the hour goes through the datetime type's own addition (which
// raises OverflowError at the very end of the range: that input takes the
// steps). Like the addition, the result keeps tzinfo and has fold 0.
bool round_datetime_directly(PyObject* d, PyObject* round_down, Ref& out) {
    if (!g_standard_timedelta || !PyDateTime_CheckExact(d)) return false;
    const int sec = PyDateTime_DATE_GET_SECOND(d);
    if (sec == 0) {
        out = borrow(d);
        return true;
    }
    bool down;
    if (!plain_truth(round_down, down)) return false;  // its __bool__ runs in the steps, once
    const int minute = PyDateTime_DATE_GET_MINUTE(d);
    if (down || minute < 59) {
        out = steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
            PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d), PyDateTime_DATE_GET_HOUR(d),
            down ? minute : minute + 1, 0, PyDateTime_DATE_GET_MICROSECOND(d), PyDateTime_DATE_GET_TZINFO(d), 0,
            PyDateTimeAPI->DateTimeType));
        return true;
    }
    if (PyDateTime_GET_YEAR(d) == 9999 && PyDateTime_GET_MONTH(d) == 12 && PyDateTime_GET_DAY(d) == 31 &&
        PyDateTime_DATE_GET_HOUR(d) == 23)
        return false;
    Ref delta = steal(PyDateTimeAPI->Delta_FromDelta(0, 60 - sec, 0, 1, PyDateTimeAPI->DeltaType));
    out = add{d, delta};
    return true;
}

// round_event_datetime reads dt.timedelta (the datetime type itself is
// immutable: its second and its addition cannot be patched).
Guard g_round_event{"velmor_data.from_bqia.ecocal.round_event_datetime", {"dt.timedelta"}};

VF_DEF(round_event_datetime, "round_event_datetime(datetime_obj, round_down=True)",
       "function to round event_datetime to minutes\n    ", (PyObject* datetime_obj, PyObject* round_down)) {
    return fast::either(
        g_round_event, [&](Ref& out) { return round_datetime_directly(datetime_obj, round_down, out); },
        [&] { return round_event_datetime_steps(scope, datetime_obj, round_down); }, fast::same_object);
}

Ref round_event_datetime_steps(Scope& scope, PyObject* datetime_obj, PyObject* round_down) {
    Ref sec = attr(datetime_obj, "second"_n);
    if (!sec) return Ref();
    if (compare_or_throw{sec, integer(0), Py_GT}) {
        Ref minus_sec = steal(PyNumber_Negative(sec.ptr()));
        Ref timedelta = attr(scope.global("dt"_n), "timedelta"_n);
        if (is_true_or_throw(round_down))
            return add{datetime_obj, call{timedelta, kw("seconds"_n, minus_sec)}};
        return add{datetime_obj, call{timedelta, kw("seconds"_n, minus_sec), kw("minutes"_n, integer(1))}};
    }
    return borrow(datetime_obj);
}

// --- the calendar -------------------------------------------------------------------

// lambda x: pd.to_datetime(x).tz_localize(default_timezone).tz_convert(standard_timezone)
VF_LAMBDA(localize_then_convert, "<lambda>(x, default_timezone, standard_timezone)",
          (PyObject* x, PyObject* default_timezone, PyObject* standard_timezone)) {
    Ref stamp = call_method{scope.global("pd"_n), "to_datetime"_n, x};
    return call_method{call_method{stamp, "tz_localize"_n, default_timezone}, "tz_convert"_n, standard_timezone};
}

// lambda x: pd.to_datetime(x).tz_convert(default_timezone).tz_convert(standard_timezone)
VF_LAMBDA(convert_then_convert, "<lambda>(x, default_timezone, standard_timezone)",
          (PyObject* x, PyObject* default_timezone, PyObject* standard_timezone)) {
    Ref stamp = call_method{scope.global("pd"_n), "to_datetime"_n, x};
    return call_method{call_method{stamp, "tz_convert"_n, default_timezone}, "tz_convert"_n, standard_timezone};
}

// The values of the date and time attributes, not the bound methods: a cell
// holds a date and a time that a user can read, save and compare. A missing
// time stamp (a release without a time) gives a missing date and time: NaT
// has a date (NaT) but no time, and asking for it would fail the whole call.
VF_LAMBDA(date_of, "<lambda>(x)", (PyObject* x)) {
    const int missing = is_missing(x);
    if (!ok(missing)) return Ref();
    return missing ? borrow(x) : call_method{x, "date"_n};
}
VF_LAMBDA(time_of, "<lambda>(x)", (PyObject* x)) {
    const int missing = is_missing(x);
    if (!ok(missing)) return Ref();
    return missing ? borrow(x) : call_method{x, "time"_n};
}
VF_LAMBDA(tz_of, "<lambda>(x)", (PyObject* x)) { return attr(x, "tz"_n); }

constexpr const char* kCalendarDoc =
    "funciton to request eco calendar for a long range\n"
    "\n"
    "Params:\n"
    "----------------\n"
    "bq:\n"
    "    bql service\n"
    "    \n"
    "universe:\n"
    "    bql universe \n"
    "    \n"
    "start, end: str\n"
    "    start date, end date in yyyy-mm-dd format\n"
    "    \n"
    "tickers: list\n"
    "    list of eco tickers to match. default to None.\n"
    "    \n"
    "subtype, relevancy, view: str\n"
    "    BQL eco calendar parameters\n"
    "    \n"
    "event_timezone: str\n"
    "    pytz timeonze. Convert the RELEASE_DATE_TIME to specified timezone by adding additional columns "
    "including: event_datetime, event_date, event_time, event_timezone. default to None. \n"
    "    ";

// series.apply(f, args=(a, b)) / series.apply(f)
Ref apply_with(Obj series, PyObject* f, Obj a, Obj b) {
    if (!a.p || !b.p || failed()) return Ref();
    Ref args = steal(PyTuple_Pack(2, a.p, b.p));
    return call_method{series, "apply"_n, f, kw("args"_n, args)};
}

// The unit of "event_datetime" when no release time is there to give one:
// the unit of the release times when they are datetime64 values, which the
// conversion keeps (rounding only moves to microseconds a second- or
// millisecond-based value that has seconds); else microseconds, the unit of a
// Python datetime.
Ref missing_release_unit(const Ref& df_calendar) {
    if (!contains_or_throw{attr(df_calendar, "columns"_n), "RELEASE_DATE_TIME"_n}) return text("us");
    Ref release = item{df_calendar, "RELEASE_DATE_TIME"_n};
    Ref dtype = attr_or_none(release, "dtype"_n);  // a frame (a repeated label) has none
    if (!dtype) return Ref();
    if (dtype.ptr() == Py_None || !equals_or_throw{attr(dtype, "kind"_n), "M"_n}) return text("us");
    return attr(attr(release, "dt"_n), "unit"_n);
}

// The four derived columns of a frame without a release time to convert (no
// rows, or every time missing), in the form of the missing cells of a frame
// with times: NaT in the target zone, NaT as date and time, no zone.
Ref add_missing_event_columns(Scope& scope, Ref df_calendar, PyObject* standard_timezone) {
    Ref pd = scope.global("pd"_n);
    Ref index = attr(df_calendar, "index"_n);
    Ref nat = attr(pd, "NaT"_n);
    Ref zoned = call{attr(pd, "DatetimeTZDtype"_n), kw("unit"_n, missing_release_unit(df_calendar)),
                     kw("tz"_n, standard_timezone)};
    set_item{df_calendar, "event_datetime"_n,
             call{attr(pd, "Series"_n), nat, kw("index"_n, index), kw("dtype"_n, zoned)}};
    // Lists of cells: pandas would broadcast a single None as NaN.
    if (!df_calendar) return Ref();
    const Py_ssize_t rows = PyObject_Length(df_calendar.ptr());
    if (!ok(rows)) return Ref();
    for (auto [column, cell] : {std::pair{"event_date"_n, nat.ptr()}, std::pair{"event_time"_n, nat.ptr()},
                                std::pair{"event_timezone"_n, Py_None}}) {
        if (!cell || failed()) return Ref();
        Ref one = steal(PyList_New(1));
        if (!one) return Ref();
        PyList_SET_ITEM(one.ptr(), 0, Py_NewRef(cell));
        Ref cells = steal(PySequence_Repeat(one.ptr(), rows));
        set_item{df_calendar, column,
                 call{attr(pd, "Series"_n), cells, kw("index"_n, index), kw("dtype"_n, "object"_n)}};
    }
    return df_calendar;
}

long long floor_div(long long a, long long b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The proleptic Gregorian date of a day count from 1970-01-01.
void civil_from_days(long long z, int& year, int& month, int& day) noexcept {
    z += 719468;
    const long long era = floor_div(z, 146097);
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// The day count from 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long year, int month, int day) noexcept {
    year -= month <= 2;
    const long long era = floor_div(year, 400);
    const long long yoe = year - era * 400;
    const long long doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The ticks of a datetime.timedelta of at most a day either way (an offset
// of pytz's transition table).
bool delta_ticks(PyObject* d, long long per_second, long long& out) noexcept {
    if (!PyDelta_CheckExact(d) || PyDateTime_DELTA_GET_DAYS(d) < -1 || PyDateTime_DELTA_GET_DAYS(d) > 1) return false;
    out = (static_cast<long long>(PyDateTime_DELTA_GET_DAYS(d)) * 86400 + PyDateTime_DELTA_GET_SECONDS(d)) *
              per_second +
          static_cast<long long>(PyDateTime_DELTA_GET_MICROSECONDS(d)) * (per_second / 1000000);
    return true;
}

// The four derived calendar columns of get_eco_calendar_data. Per value,
// the steps call pd.to_datetime, the Timestamp's tz_localize and tz_convert
// (or, for zoned values, after catching Exception), round_event_datetime
// (which reads .second and adds a dt.timedelta), and .date(), .time() and
// .tz, each through a Series.apply; and whether any release time is there
// at all (.notna().any()).
Guard g_calendar_columns{"velmor_data.from_bqia.ecocal.get_eco_calendar_data",
                         {"pd.to_datetime", "pd.Series.apply", "pd.Series.notna", "pd.Series.any",
                          "pd.Series.__getattribute__", "pd.Timestamp.tz_localize", "pd.Timestamp.tz_convert",
                          "pd.Timestamp.second", "pd.Timestamp.__add__", "pd.Timestamp.date", "pd.Timestamp.time",
                          "pd.Timestamp.tz", "pd.Timestamp.__getattribute__", "round_event_datetime",
                          "dt.timedelta", "Exception"}};

// The four derived columns over whole columns, in place of the row-by-row
// applies. The result is the same as theirs when: everything the applies
// look up is what it was at load (g_calendar_columns, checked before this
// runs); the label's zone has a fixed offset (no ambiguous or missing wall
// time, so localizing cannot fail); the target is a pytz zone; the release
// times are micro- or nanosecond datetime64 values between 1900 and 2200, so
// that taking seconds off keeps their unit and stays representable. A
// missing release time (NaT) stays missing in all four columns, as in the
// steps; when every one is missing the steps give a column of their own
// inference, so they run. Zoned release times fail the localizing on their
// first row, and the steps then convert them, which is what is done here for
// them. Anything else (text, objects, seconds or milliseconds) goes through
// the steps themselves.
//
// pandas converts the zones; the rest is one pass over the instants and
// their wall times: the seconds to take off (read on the wall clock), the
// target's transition period of each value, its date, its time with the
// fold a Timestamp gives it (1 in the second pass through a repeated hour:
// the instant is less than the fall-back's size past the transition), and
// its zone. A cell of "event_timezone" is the zone a Timestamp carries when
// taken out of the column: for a pytz zone with transitions, the zone's
// variant of the value's period, read from one value of each period. The
// period table is pytz's own, as pandas reads it; each value's wall time
// from pandas must be its instant plus its period's offset, or the call
// takes the steps. Dates and times are immutable: equal cells share one
// object.
bool event_columns_fast(const Ref& df_calendar, PyObject* default_timezone, PyObject* standard_timezone) {
    const fast::Internals& in = fast::g_internals;
    if (!is_instance_or_throw{default_timezone, g_orig.fixed_zones} ||
        !is_instance_or_throw{standard_timezone, g_orig.pytz_zones})
        return false;
    if (!fast::plain_object(g_calendar_columns, df_calendar.ptr(), in.frame)) return false;
    if (!is_true_or_throw(attr(attr(df_calendar, "columns"_n), "is_unique"_n))) return false;
    // without it the steps raise KeyError
    if (!contains_or_throw{attr(df_calendar, "columns"_n), "RELEASE_DATE_TIME"_n}) return false;
    Ref release = item{df_calendar, "RELEASE_DATE_TIME"_n};
    if (!release || Py_TYPE(release.ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
    Ref values = call{g_orig.array_of, release};
    if (!values || Py_TYPE(values.ptr()) != reinterpret_cast<PyTypeObject*>(g_orig.datetime_array)) return false;
    Ref unit = call{g_orig.unit_of, values};
    long long per_second;
    if (equals_or_throw{unit, "us"_n}) per_second = 1000000LL;
    else if (equals_or_throw{unit, "ns"_n}) per_second = 1000000000LL;
    else return false;
    const long long per_minute = 60 * per_second, per_day = 86400 * per_second;
    const long long lowest = -2208988800LL * per_second, highest = 7258118400LL * per_second;  // 1900, 2200
    constexpr long long kNaT = std::numeric_limits<long long>::min();

    // The target's transition periods: edges[k] opens period k + 1, offsets[k]
    // is period k's; a zone without transitions has the one period of its
    // fixed offset, read off the first value.
    const bool dst = is_instance_or_throw{standard_timezone, g_orig.dst_zone};
    Ref transitions, infos;
    Py_ssize_t edge_count = 0;
    if (dst) {
        transitions = attr(standard_timezone, "_utc_transition_times"_n);
        infos = attr(standard_timezone, "_transition_info"_n);
        if (!transitions || !infos || !PyList_CheckExact(transitions.ptr()) || !PyList_CheckExact(infos.ptr()))
            return false;
        const Py_ssize_t n = PyList_GET_SIZE(transitions.ptr());
        if (n < 1 || PyList_GET_SIZE(infos.ptr()) != n) return false;
        PyObject* first = PyList_GET_ITEM(transitions.ptr(), 0);
        if (!PyDateTime_CheckExact(first) || PyDateTime_GET_YEAR(first) != 1) return false;
        edge_count = n - 1;
    }
    // Read here, where no Python code runs between the lengths and the items.
    Scratch<long long> offsets(edge_count + 1), edge_ticks(edge_count);
    if (!offsets.data() || !edge_ticks.data()) return false;
    for (Py_ssize_t k = 0; dst && k <= edge_count; ++k) {
        PyObject* info = PyList_GET_ITEM(infos.ptr(), k);
        if (!PyTuple_CheckExact(info) || PyTuple_GET_SIZE(info) < 1 ||
            !delta_ticks(PyTuple_GET_ITEM(info, 0), per_second, offsets[k]))
            return false;
        if (k == 0) continue;
        // A naive UTC transition time as ticks from 1970, as NumPy reads it.
        PyObject* t = PyList_GET_ITEM(transitions.ptr(), k);
        if (!PyDateTime_CheckExact(t)) return false;
        const long long day = days_from_civil(PyDateTime_GET_YEAR(t), PyDateTime_GET_MONTH(t), PyDateTime_GET_DAY(t));
        if (day < -100000 || day > 100000) return false;   // within the ticks of either unit (1696 to 2243)
        edge_ticks[k - 1] =
            (day * 86400 + PyDateTime_DATE_GET_HOUR(t) * 3600LL + PyDateTime_DATE_GET_MINUTE(t) * 60LL +
             PyDateTime_DATE_GET_SECOND(t)) * per_second +
            PyDateTime_DATE_GET_MICROSECOND(t) * (per_second / 1000000);
        if (k > 1 && edge_ticks[k - 1] < edge_ticks[k - 2]) return false;   // searched as a sorted table
    }

    const bool zoned = call{g_orig.tz_of, values}.ptr() != Py_None;
    Ref index = attr(release, "index"_n);
    Ref converted = zoned ? std::move(values) : call{g_orig.localize, values, default_timezone};
    converted = call{g_orig.convert, converted, standard_timezone};
    Ref instants = call{g_orig.ticks_of, converted};
    Ref walls = call{g_orig.ticks_of, call{g_orig.localize, converted, Py_None}};
    if (!instants || !walls) return false;
    Slots utc(instants, Slots::int64s, false), wall(walls, Slots::int64s, false);
    if (failed()) return false;
    if (!utc.usable() || !wall.usable()) return false;
    const Py_ssize_t rows = utc.size();
    if (wall.size() != rows) return false;
    const long long* u = utc.values();
    const long long* w = wall.values();
    const long long* edges = edge_ticks.data();

    // First pass, before anything is made: every value in range, its period
    // and offset as pandas has them, no second taken off across a transition.
    Scratch<int> period(rows);
    if (!period.data()) return false;
    Py_ssize_t present = 0;
    long long first_day = 0, last_day = 0;
    InterruptPoll checking;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        if (checking.raised()) return false;
        if (u[i] == kNaT) {
            period[i] = -1;
            continue;
        }
        if (u[i] <= lowest || u[i] >= highest || w[i] <= lowest - per_day || w[i] >= highest + per_day) return false;
        const Py_ssize_t p = dst ? std::upper_bound(edges, edges + edge_count, u[i]) - edges : 0;
        if (!dst && present == 0) offsets[0] = w[i] - u[i];
        if (u[i] + offsets[p] != w[i]) return false;
        const long long shift = (floor_div(w[i], per_second) % 60 + 60) % 60 * per_second;
        if (p > 0 && u[i] - shift < edges[p - 1]) return false;
        period[i] = static_cast<int>(p);
        const long long day = floor_div(w[i] - shift, per_day);
        if (present == 0 || day < first_day) first_day = day;
        if (present == 0 || day > last_day) last_day = day;
        ++present;
    }
    if (present == 0) return false;

    Ref shifts = call{in.np_empty, integer(rows), kw("dtype"_n, "int64"_n)};
    Ref dates = call{in.np_empty, integer(rows), kw("dtype"_n, "object"_n)};
    Ref times = call{in.np_empty, integer(rows), kw("dtype"_n, "object"_n)};
    Slots shift_out(shifts, Slots::int64s, true), date_out(dates, Slots::pointers, true),
        time_out(times, Slots::pointers, true);
    if (failed() || !shift_out.usable() || !date_out.usable() || !time_out.usable()) return false;
    if (shift_out.size() != rows || date_out.size() != rows || time_out.size() != rows) return false;
    long long* shift = shift_out.values();
    Scratch<PyObject*> date_cache(last_day - first_day + 1);
    Scratch<PyObject*> time_cache(2 * 1440);
    Scratch<Py_ssize_t> first_row(edge_count + 1);
    if (!date_cache.data() || !time_cache.data() || !first_row.data()) return false;
    for (Py_ssize_t k = 0; k <= edge_count; ++k) first_row[k] = -1;
    PyObject* nat = g_orig.nat;
    bool made = true;
    {
        InterruptPoll poll;
        for (Py_ssize_t i = 0; i < rows && made; ++i) {
            if (poll.raised()) {
                made = false;
                break;
            }
            const int p = period[i];
            if (p < 0) {
                shift[i] = 0;
                date_out.put(i, Py_NewRef(nat));
                time_out.put(i, Py_NewRef(nat));
                continue;
            }
            if (first_row[p] < 0) first_row[p] = i;
            shift[i] = (floor_div(w[i], per_second) % 60 + 60) % 60 * per_second;
            const long long rounded = u[i] - shift[i], local = w[i] - shift[i];
            const int fold = p > 0 && rounded - (offsets[p - 1] - offsets[p]) < edges[p - 1];
            const long long day = floor_div(local, per_day);
            const long long tod = local - day * per_day;
            PyObject*& date = date_cache[day - first_day];
            if (!date) {
                int y, m, d;
                civil_from_days(day, y, m, d);
                date = PyDateTimeAPI->Date_FromDate(y, m, d, PyDateTimeAPI->DateType);
                if (!date) {
                    made = false;
                    break;
                }
            }
            date_out.put(i, Py_NewRef(date));
            const bool whole_minute = tod % per_minute == 0;
            PyObject* cached = whole_minute ? time_cache[2 * (tod / per_minute) + fold] : nullptr;
            if (!cached) {
                const long long hour = tod / (3600 * per_second), minute = tod / per_minute % 60,
                                second = tod / per_second % 60,
                                micro = tod % per_second / (per_second / 1000000);
                cached = PyDateTimeAPI->Time_FromTimeAndFold(static_cast<int>(hour), static_cast<int>(minute),
                                                              static_cast<int>(second), static_cast<int>(micro),
                                                              Py_None, fold, PyDateTimeAPI->TimeType);
                if (!cached) {
                    made = false;
                    break;
                }
                if (whole_minute) time_cache[2 * (tod / per_minute) + fold] = cached;
                else {
                    time_out.put(i, cached);
                    continue;
                }
            }
            time_out.put(i, Py_NewRef(cached));
        }
    }
    for (long long k = 0; k <= last_day - first_day; ++k) Py_XDECREF(date_cache[k]);
    for (Py_ssize_t k = 0; k < 2 * 1440; ++k) Py_XDECREF(time_cache[k]);
    if (!made || failed()) return false;

    // x - timedelta(seconds=x.second), in the column's unit.
    Ref seconds_off = call_method{shifts, "view"_n, fstring({"m8["_n, unit, "]"_n})};
    Ref rounded_values = subtract{converted, seconds_off};
    Ref rounded = call{in.series, rounded_values, kw("index"_n, index)};
    // The zone of each period, from one value of it taken out of the column.
    Scratch<PyObject*> zone_of(edge_count + 1);
    Ref zones_held = steal(PyList_New(0));   // owns the zones zone_of points to
    if (!zone_of.data() || !zones_held || !rounded_values ||
        Py_TYPE(rounded_values.ptr()) != reinterpret_cast<PyTypeObject*>(g_orig.datetime_array))
        return false;
    for (Py_ssize_t k = 0; k <= edge_count; ++k) {
        if (first_row[k] < 0) continue;
        Ref zone = attr(call{g_orig.value_at, rounded_values, steal(PyLong_FromSsize_t(first_row[k]))}, "tz"_n);
        append(zones_held, zone);
        if (failed()) return false;
        zone_of[k] = zone.ptr();
    }
    Ref zone_cells = call{in.np_empty, integer(rows), kw("dtype"_n, "object"_n)};
    Slots zone_out(zone_cells, Slots::pointers, true);
    if (failed() || !zone_out.usable() || zone_out.size() != rows) return false;
    for (Py_ssize_t i = 0; i < rows; ++i)
        if (period[i] >= 0) zone_out.put(i, Py_NewRef(zone_of[period[i]]));

    // The arrays are this call's own: the columns take them as they are.
    Ref object = text("object");
    Ref date_column = call{in.series, dates, kw("index"_n, index), kw("dtype"_n, object), kw("copy"_n, Py_False)};
    Ref time_column = call{in.series, times, kw("index"_n, index), kw("dtype"_n, object), kw("copy"_n, Py_False)};
    Ref zone_column =
        call{in.series, zone_cells, kw("index"_n, index), kw("dtype"_n, object), kw("copy"_n, Py_False)};
    if (failed() || !rounded || !date_column || !time_column || !zone_column) return false;

    set_item{df_calendar, "event_datetime"_n, rounded};
    set_item{df_calendar, "event_date"_n, date_column};
    set_item{df_calendar, "event_time"_n, time_column};
    set_item{df_calendar, "event_timezone"_n, zone_column};
    return true;
}

// The four derived columns, row by row.
Ref event_columns_steps(Scope& scope, Ref df_calendar, const Ref& default_timezone, const Ref& standard_timezone) {
    Ref release = item{df_calendar, "RELEASE_DATE_TIME"_n};
    Ref event_datetime;
    try_except([&] { event_datetime = apply_with(release, g_localize_then_convert, default_timezone, standard_timezone); },
               [&] { return scope.global("Exception"_n); },
               [&](PyObject*) {
                   event_datetime = apply_with(release, g_convert_then_convert, default_timezone, standard_timezone);
               });
    set_item{df_calendar, "event_datetime"_n, event_datetime};
    // Every release time missing: the applies below would infer naive columns
    // from NaT alone, and such a calendar could not meet zoned bars.
    if (!is_true_or_throw(call_method{call_method{event_datetime, "notna"_n}, "any"_n}))
        return add_missing_event_columns(scope, std::move(df_calendar), standard_timezone.ptr());
    set_item{df_calendar, "event_datetime"_n,
             call_method{item{df_calendar, "event_datetime"_n}, "apply"_n, scope.global("round_event_datetime"_n)}};
    set_item{df_calendar, "event_date"_n, call_method{item{df_calendar, "event_datetime"_n}, "apply"_n, g_date_of}};
    set_item{df_calendar, "event_time"_n, call_method{item{df_calendar, "event_datetime"_n}, "apply"_n, g_time_of}};
    set_item{df_calendar, "event_timezone"_n, call_method{item{df_calendar, "event_datetime"_n}, "apply"_n, g_tz_of}};
    return df_calendar;
}

VF_DEF(get_eco_calendar_data,
       "get_eco_calendar_data(bq, universe, start, end, tickers=None, subtype='all', relevancy='medium', "
       "view='extended', event_timezone=None, verbose=False)",
       kCalendarDoc,
       (PyObject* bq, PyObject* universe, PyObject* start, PyObject* end, PyObject* tickers, PyObject* subtype,
        PyObject* relevancy, PyObject* view, PyObject* event_timezone, PyObject* verbose)) {
    if (is_true(verbose)) run(call{scope.global("print"_n), "Splitting the date range ..."_n});
    Ref list_years = call{scope.global("_split_date_range"_n), bq, start, end};
    Ref requests = steal(PyList_New(0));
    for (Ref y : iterate(list_years)) {
        if (is_true(verbose)) run(call{scope.global("print"_n), fstring({"getting data for year "_n, y})});
        Ref start_date = fstring({y, "-01-01"_n});
        Ref end_date = fstring({y, "-12-31"_n});
        Ref data = attr(bq, "data"_n);
        Ref range = call_method{attr(bq, "func"_n), "range"_n, start_date, end_date};
        Ref calendar = call_method{data, "calendar"_n, kw("dates"_n, range), kw("subtype"_n, subtype),
                                   kw("relevancy"_n, relevancy), kw("view"_n, view)};
        Ref calendar_eco = tickers != Py_None
                               ? call_method{calendar, "matches"_n,
                                             call_method{item{calendar, "ticker"_n}, "in_"_n, tickers}}
                               : std::move(calendar);
        Ref items = steal(PyDict_New());
        set_item{items, "Calendar"_n, calendar_eco};
        Ref addcols = make_list{"surprise"_n, "subtype"_n};
        Ref preferences = steal(PyDict_New());
        set_item{preferences, "addcols"_n, addcols};
        Ref request = call{attr(scope.global("bql"_n), "Request"_n), universe, items, kw("preferences"_n, preferences)};
        append(requests, request);
    }
    Ref responses = list_of(call_method{bq, "execute_many"_n, requests,
                                        kw("on_request_error"_n, scope.global("_on_request_error"_n))});
    Ref frames = steal(PyList_New(0));
    for (Ref response : iterate(responses))
        append(frames, call_method{item{response, integer(0)}, "df"_n});
    Ref pd = scope.global("pd"_n);
    Ref df_calendar = call_method{pd, "concat"_n, frames, kw("axis"_n, integer(0))};
    df_calendar = call_method{df_calendar, "dropna"_n, kw("subset"_n, make_list{"ACTUAL"_n})};
    if (!df_calendar) return Ref();
    if (event_timezone == Py_None) return df_calendar;

    if (!contains_or_throw{attr(df_calendar, "columns"_n), "TIMEZONE"_n})
        return raise{scope.global("Exception"_n),
                     "'TIMEZONE' column not found. Please set 'view' parameter to 'extended'."};
    // With no row left there is no label to read a zone from: the frame
    // comes back with its four (empty) derived columns, as with rows.
    const Py_ssize_t rows = PyObject_Length(df_calendar.ptr());
    if (!ok(rows)) return Ref();
    if (rows == 0) {
        Ref standard_timezone = call_method{scope.global("pytz"_n), "timezone"_n, event_timezone};
        if (!standard_timezone) return Ref();
        return add_missing_event_columns(scope, std::move(df_calendar), standard_timezone.ptr());
    }
    Ref default_timezone = call{scope.global("convert_tz"_n),
                                item{call_method{item{df_calendar, "TIMEZONE"_n}, "unique"_n}, integer(0)}};
    Ref standard_timezone = call_method{scope.global("pytz"_n), "timezone"_n, event_timezone};
    if (!standard_timezone) return Ref();

    return fast::complete(
        g_calendar_columns, std::move(df_calendar),
        [&](const Ref& df) { return event_columns_fast(df, default_timezone.ptr(), standard_timezone.ptr()); },
        [&](Ref df) { return event_columns_steps(scope, std::move(df), default_timezone, standard_timezone); });
}

// --- identifier and FIGI frames ---------------------------------------------------------

// lambda x: f"{x[figi_col_name]}.BGN" if <the suffix rule> else x[figi_col_name]
VF_LAMBDA(figi_suffix, "<lambda>(x, figi_col_name, tickers_to_add_pcs)",
          (PyObject* x, PyObject* figi_col_name, PyObject* tickers_to_add_pcs)) {
    bool suffix;
    if (tickers_to_add_pcs == Py_None) {
        Ref last = item{call_method{item{x, "ID"_n}, "split"_n, " "_n}, integer(-1)};
        Ref lowered = call_method{last, "lower"_n};
        suffix = equals_or_throw{lowered, "curncy"_n} || equals_or_throw{lowered, "corp"_n};
    } else {
        suffix = contains_or_throw{tickers_to_add_pcs, item{x, "ID"_n}};
    }
    Ref figi = item{x, figi_col_name};
    if (!suffix || !figi) return figi;
    // A missing FIGI of any kind stays missing: "None.BGN" or "<NA>.BGN"
    // would pass for a FIGI.
    const int missing = is_missing(figi.ptr());
    if (!ok(missing)) return Ref();
    return missing ? std::move(figi) : fstring({figi, ".BGN"_n});
}

// The FIGI suffix rule of get_id_to_figi_mapping: frame.apply(rule, axis=1),
// one row Series per row, read by x["ID"] and x[figi_col_name].
Guard g_figi_suffix{"velmor_data.from_bqia.ecocal.get_id_to_figi_mapping",
                    {"pd.DataFrame.apply", "pd.DataFrame.__getattribute__", "pd.Series.__getitem__"}};

// The suffix rule over the column values, without a row object per row. A
// row hands out the very values of the columns when the frame is an exact
// DataFrame of just "ID" and the FIGI column, both of objects or texts. Taken
// when every ID is an exact str (split and lower are the text methods) and,
// for an explicit container, it is an exact list, tuple, set or frozenset of
// exact strs (membership is text equality); and every FIGI is an exact str,
// int or float, or missing (None, NaN, pd.NA, NaT, ...), formatted as
// figi_suffix does. Frames without rows take the steps (apply on no rows
// works otherwise).
bool figi_suffix_fast(const Ref& figi_mapping, PyObject* figi_col_name, PyObject* tickers_to_add_pcs) {
    const fast::Internals& in = fast::g_internals;
    if (!fast::plain_object(g_figi_suffix, figi_mapping.ptr(), in.frame)) return false;
    if (!PyUnicode_CheckExact(figi_col_name) || PyUnicode_CompareWithASCIIString(figi_col_name, "ID") == 0)
        return false;
    Ref labels = list_of(attr(figi_mapping, "columns"_n));
    if (!labels || PyList_GET_SIZE(labels.ptr()) != 2) return false;
    PyObject* l0 = PyList_GET_ITEM(labels.ptr(), 0);
    PyObject* l1 = PyList_GET_ITEM(labels.ptr(), 1);
    if (!PyUnicode_CheckExact(l0) || !PyUnicode_CheckExact(l1) || PyUnicode_CompareWithASCIIString(l0, "ID") != 0 ||
        PyUnicode_Compare(l1, figi_col_name) != 0)
        return false;
    if (tickers_to_add_pcs != Py_None) {
        if (!PyList_CheckExact(tickers_to_add_pcs) && !PyTuple_CheckExact(tickers_to_add_pcs) &&
            !PyAnySet_CheckExact(tickers_to_add_pcs))
            return false;
        for (Ref t : iterate(tickers_to_add_pcs))
            if (!PyUnicode_CheckExact(t.ptr())) return false;
        if (failed()) return false;
    }
    Ref id_col = call{in.frame_getitem, figi_mapping, "ID"_n};
    Ref figi_col = call{in.frame_getitem, figi_mapping, figi_col_name};
    for (const Ref* col : {&id_col, &figi_col}) {
        if (!*col || Py_TYPE(col->ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
        Ref kind = attr(attr(*col, "dtype"_n), "kind"_n);
        if (!equals_or_throw{kind, "O"_n}) return false;
    }
    Ref ids = call{in.series_tolist, id_col};
    Ref figis = call{in.series_tolist, figi_col};
    if (!ids || !figis || !PyList_CheckExact(ids.ptr()) || !PyList_CheckExact(figis.ptr())) return false;
    const Py_ssize_t rows = PyList_GET_SIZE(ids.ptr());
    if (rows == 0 || PyList_GET_SIZE(figis.ptr()) != rows) return false;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
        PyObject* f = PyList_GET_ITEM(figis.ptr(), i);
        if (!PyUnicode_CheckExact(id)) return false;
        if (PyUnicode_CheckExact(f) || PyLong_CheckExact(f) || PyFloat_CheckExact(f)) continue;
        if (is_missing(f) != 1) return false;
    }
    // Filled by appending: a Ctrl-C handler may run between rows, and must
    // never meet a list with empty slots.
    Ref out = steal(PyList_New(0));
    if (!out) return false;
    InterruptPoll poll;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        if (poll.raised()) return false;
        PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
        PyObject* f = PyList_GET_ITEM(figis.ptr(), i);
        bool suffix;
        if (tickers_to_add_pcs == Py_None) {
            // The last piece of id.split(" "), lower-cased.
            const Py_ssize_t n = PyUnicode_GET_LENGTH(id);
            Py_ssize_t blank = PyUnicode_FindChar(id, ' ', 0, n, -1);
            if (blank == -2) return false;
            Ref last = steal(PyUnicode_Substring(id, blank + 1, n));
            Ref lowered = call_method{last, "lower"_n};
            if (!lowered) return false;
            suffix = PyUnicode_CompareWithASCIIString(lowered.ptr(), "curncy") == 0 ||
                     PyUnicode_CompareWithASCIIString(lowered.ptr(), "corp") == 0;
        } else {
            const int found = PySequence_Contains(tickers_to_add_pcs, id);
            if (!ok(found)) return false;
            suffix = found == 1;
        }
        const int missing = suffix ? is_missing(f) : 0;
        if (!ok(missing)) return false;
        Ref v = (!suffix || missing) ? borrow(f) : fstring({f, ".BGN"_n});
        if (!v || !ok(PyList_Append(out.ptr(), v.ptr()))) return false;
    }
    Ref column = call{in.series, out, kw("index"_n, attr(figi_mapping, "index"_n))};
    if (!column) return false;
    return set_item{figi_mapping, figi_col_name, column};
}

VF_DEF(get_id_to_figi_mapping,
       "get_id_to_figi_mapping(universe, figi_col_name='figi', id_col_name='parsekey', tickers_to_add_pcs=None)",
       "function to map input id to figi\n    ",
       (PyObject* universe, PyObject* figi_col_name, PyObject* id_col_name, PyObject* tickers_to_add_pcs)) {
    Ref bql = scope.global("bql"_n);
    Ref request_class = attr(bql, "Request"_n);
    Ref items = steal(PyDict_New());
    set_item{items, figi_col_name, call_method{attr(scope.global("bq"_n), "data"_n), "ID_BB_GLOBAL"_n}};
    Ref request = call{request_class, universe, items};
    Ref result = call_method{scope.global("bq"_n), "execute"_n, request};
    Ref figi_mapping = call_method{call_method{call_method{result, "get"_n, figi_col_name}, "df"_n}, "reset_index"_n};
    if (!figi_mapping) return Ref();
    figi_mapping = fast::complete(
        g_figi_suffix, std::move(figi_mapping),
        [&](const Ref& df) { return figi_suffix_fast(df, figi_col_name, tickers_to_add_pcs); },
        [&](Ref df) {
            Ref args = steal(PyTuple_Pack(2, figi_col_name, tickers_to_add_pcs));
            set_item{df, figi_col_name,
                     call_method{df, "apply"_n, g_figi_suffix_rule, kw("axis"_n, integer(1)), kw("args"_n, args)}};
            return df;
        });
    Ref columns = steal(PyDict_New());
    set_item{columns, "ID"_n, id_col_name};
    return call_method{figi_mapping, "rename"_n, kw("columns"_n, columns)};
}

VF_DEF(get_figi_to_id_mapping,
       "get_figi_to_id_mapping(universe, figi_col_name='figi', id_col_name='short_name', id_data_item='name')",
       "function to map figi to parsekey\n    ",
       (PyObject* universe, PyObject* figi_col_name, PyObject* id_col_name, PyObject* id_data_item)) {
    Ref bql = scope.global("bql"_n);
    Ref request_class = attr(bql, "Request"_n);
    Ref data = attr(scope.global("bq"_n), "data"_n);
    if (!data) return Ref();
    Ref field = steal(PyObject_GetAttr(data.ptr(), id_data_item));
    Ref items = steal(PyDict_New());
    set_item{items, id_col_name, call{field}};
    Ref request = call{request_class, universe, items};
    Ref result = call_method{scope.global("bq"_n), "execute"_n, request};
    Ref figi_mapping = call_method{call_method{call_method{result, "get"_n, id_col_name}, "df"_n}, "reset_index"_n};
    Ref columns = steal(PyDict_New());
    set_item{columns, "ID"_n, figi_col_name};
    return call_method{figi_mapping, "rename"_n, kw("columns"_n, columns)};
}

// --- module body ----------------------------------------------------------------------

PyObject* keep(Body& b, const Def& d) { return b.function(d).release(); }

void body(Body& b) {
    b.import("os");
    b.import("warnings");
    b.import_as("pandas", "pd");
    b.import_as("datetime", "dt");
    b.import("pytz");
    b.import("re");
    b.from_import("typing", {"Union"});
    b.show_warnings_from_environment();
    b.guarded_import(PyExc_Exception /* any exception */, {}, "[bqia] 'bql' is not installed.", [&] {
        b.import("bql");
        b.set("bq", call{attr(b.get("bql"), "Service"_n)});
    });

    for (const Def* d : {&_split_date_range, &_on_request_error, &_invert_sign, &convert_tz, &round_event_datetime,
                         &get_eco_calendar_data, &get_id_to_figi_mapping, &get_figi_to_id_mapping})
        b.def(*d);

    g_invert_sign.declare(b.globals());
    g_convert_tz.declare(b.globals());
    g_pytz_timezone = g_convert_tz.loaded("pytz.timezone");
    g_pytz_fixed_offset = g_convert_tz.loaded("pytz.FixedOffset");
    g_round_event.declare(b.globals());
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw_error();
    g_standard_timedelta = g_round_event.loaded("dt.timedelta") == reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType);

    Ref pytz = b.get("pytz");
    Ref pytz_tzinfo = attr(pytz, "tzinfo"_n);
    Ref fixed_offset = attr(pytz, "_FixedOffset"_n);
    g_calendar_columns.declare(b.globals());
    g_figi_suffix.declare(b.globals());
    fast::bind_internals(b.get("pd"));
    g_orig.fixed_zones = steal(PyTuple_Pack(3, attr(pytz_tzinfo, "StaticTzInfo"_n).ptr(),
                                            reinterpret_cast<PyObject*>(Py_TYPE(attr(pytz, "utc"_n).ptr())),
                                            fixed_offset.ptr())).release();
    g_orig.pytz_zones =
        steal(PyTuple_Pack(2, attr(pytz_tzinfo, "BaseTzInfo"_n).ptr(), fixed_offset.ptr())).release();
    g_orig.dst_zone = attr(pytz_tzinfo, "DstTzInfo"_n).release();
    g_orig.nat = attr(b.get("pd"), "NaT"_n).release();
    Ref datetime_array = attr(attr(b.get("pd"), "arrays"_n), "DatetimeArray"_n);
    auto getter = [](const Ref& cls, PyObject* name) { return attr(attr(cls, name), "fget"_n).release(); };
    g_orig.array_of = getter(attr(b.get("pd"), "Series"_n), "array"_n);
    g_orig.unit_of = getter(datetime_array, "unit"_n);
    g_orig.tz_of = getter(datetime_array, "tz"_n);
    g_orig.ticks_of = getter(datetime_array, "asi8"_n);
    g_orig.localize = attr(datetime_array, "tz_localize"_n).release();
    g_orig.convert = attr(datetime_array, "tz_convert"_n).release();
    g_orig.value_at = attr(datetime_array, "__getitem__"_n).release();
    g_orig.datetime_array = datetime_array.release();
    vf::missing::bind(b.get("pd"));

    // Made once per process: the loader refuses a second load.
    g_localize_then_convert = keep(b, localize_then_convert);
    g_convert_then_convert = keep(b, convert_then_convert);
    g_date_of = keep(b, date_of);
    g_time_of = keep(b, time_of);
    g_tz_of = keep(b, tz_of);
    g_figi_suffix_rule = keep(b, figi_suffix);
}

}  // namespace

VF_BUILTINS("Exception", "int", "print", "range");
VF_MODULE(ecocal, "velmor_data.from_bqia.ecocal", "velmor_data/from_bqia/ecocal", nullptr, body)
