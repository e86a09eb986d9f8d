// velmor_data.from_bqia.ecocal's fast paths, in place of the steps in
// ecocal.cpp: the sign and zone label helpers, event-time rounding, the
// calendar's four derived columns and the FIGI suffix rule.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "module_frame/fast/slots.hpp"
#include "module_frame/frame.hpp"
#include "modules/velmor_data/from_bqia/missing.hpp"

#include <datetime.h>

using namespace vf;
using namespace vf::literals;
using vf::missing::is_missing;

namespace fast_paths {

using namespace vf::fast;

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

// _invert_sign looks nothing up.
Guard g_invert_sign{"velmor_data.from_bqia.ecocal._invert_sign", {}};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - "-" kept: `case '-': return "+"_n;` => `case '-': return "-"_n;`

// None and an exact str compare with "-" and "+" as plain values; a
// subclass may compare any way it likes, so it takes the steps.
bool invert_sign_fast(PyObject* sign, Ref& out) {
    if (sign != Py_None && !PyUnicode_CheckExact(sign)) return false;
    out = sign == Py_None ? none() : borrow(inverted_sign(sign));
    return true;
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

// What the steps of convert_tz read: re.findall, re.split, _invert_sign,
// int, pytz.timezone and pytz.FixedOffset.
Guard g_convert_tz{"velmor_data.from_bqia.ecocal.convert_tz",
                   {"re.findall", "re.split", "_invert_sign", "int", "pytz.timezone", "pytz.FixedOffset"}};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - Etc/GMT's sign not inverted: `label.sign == '+' ? '-' : '+', label.hours` => `label.sign, label.hours`
//  - the minutes' sign lost: `(label.sign == '+' ? 1 : -1)` => `1`
//  - minutes of 60 and more read: `if (m > 0 && m < 60) out.minutes = m;` => `if (m > 0) out.minutes = m;`

// pytz.timezone and pytz.FixedOffset as g_convert_tz recorded them (what the
// steps call while it holds).
PyObject* g_pytz_timezone = nullptr;
PyObject* g_pytz_fixed_offset = nullptr;

bool convert_tz_fast(PyObject* custom_timezone, Ref& out) {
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
}

// dt.timedelta was the datetime module's own at load (the fast path of
// round_event_datetime makes the same values without calling it).
bool g_standard_timedelta = false;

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
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - a carry at minute 59 made in place: `if (down || minute < 59) {` => `if (down || minute < 60) {`
//  - fold kept: `PyDateTime_DATE_GET_TZINFO(d), 0,` => `PyDateTime_DATE_GET_TZINFO(d), PyDateTime_DATE_GET_FOLD(d),`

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
// at all (.notna().any()); the frame's columns read and written. A missing
// release time is NaT, whose class (pd.api.typing.NaTType, not a Timestamp)
// answers tz_localize, tz_convert, .second and .tz for it.
Guard g_calendar_columns{"velmor_data.from_bqia.ecocal.get_eco_calendar_data",
                         {"pd.to_datetime",
                          "pd.Series.apply",
                          "pd.Series.notna",
                          "pd.Series.any",
                          "pd.Series.__getattribute__",
                          "pd.Timestamp.tz_localize",
                          "pd.Timestamp.tz_convert",
                          "pd.Timestamp.second",
                          "pd.Timestamp.__add__",
                          "pd.Timestamp.date",
                          "pd.Timestamp.time",
                          "pd.Timestamp.tz",
                          "pd.Timestamp.__getattribute__",
                          "pd.DataFrame.__getitem__",
                          "pd.DataFrame.__setitem__",
                          "pd.DataFrame.__getattribute__",
                          "pd.api.typing.NaTType.tz_localize",
                          "pd.api.typing.NaTType.tz_convert",
                          "pd.api.typing.NaTType.second",
                          "pd.api.typing.NaTType.tz",
                          "pd.api.typing.NaTType.__getattribute__",
                          "round_event_datetime",
                          "dt.timedelta",
                          "Exception"},
                         "frame series array_of datetime_array unit_of tz_of asi8_of dta_tz_localize dta_tz_convert "
                         "dta_getitem nat np_empty static_zone utc_zone fixed_offset_zone base_zone dst_zone flags_of "
                         "allows_duplicate_labels_of"};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - the seconds read on UTC: `shift[i] = (floor_div(w[i], per_second)` => `shift[i] = (floor_div(u[i], per_second)`
//  - the date read on UTC: `floor_div(local, per_day)` => `floor_div(rounded, per_day)`
//  - fold never set: `const int fold = p > 0 &&` => `const int fold = false &&`
//  - a column of NaT alone taken: `if (present == 0) return false;` => ``

// isinstance(o, classes) for a tuple of classes, in the same order.
bool instance_of_any(PyObject* o, std::initializer_list<PyObject*> classes) {
    for (PyObject* cls : classes)
        if (is_instance_or_throw{o, cls}) return true;
    return false;
}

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
    if (!instance_of_any(default_timezone, {in.static_zone, in.utc_zone, in.fixed_offset_zone}) ||
        !instance_of_any(standard_timezone, {in.base_zone, in.fixed_offset_zone}))
        return false;
    if (!fast::plain_object(g_calendar_columns, df_calendar.ptr(), in.frame)) return false;
    if (!is_true_or_throw(attr(attr(df_calendar, "columns"_n), "is_unique"_n))) return false;
    // without it the steps raise KeyError
    if (!contains_or_throw{attr(df_calendar, "columns"_n), "RELEASE_DATE_TIME"_n}) return false;
    Ref release = item{df_calendar, "RELEASE_DATE_TIME"_n};
    if (!release || Py_TYPE(release.ptr()) != reinterpret_cast<PyTypeObject*>(in.series)) return false;
    Ref values = call{in.array_of, release};
    if (!values || Py_TYPE(values.ptr()) != reinterpret_cast<PyTypeObject*>(in.datetime_array)) return false;
    Ref unit = call{in.unit_of, values};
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
    const bool dst = is_instance_or_throw{standard_timezone, in.dst_zone};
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
        edge_ticks[k - 1] = (day * 86400 + PyDateTime_DATE_GET_HOUR(t) * 3600LL + PyDateTime_DATE_GET_MINUTE(t) * 60LL +
                             PyDateTime_DATE_GET_SECOND(t)) *
                                per_second +
                            PyDateTime_DATE_GET_MICROSECOND(t) * (per_second / 1000000);
        if (k > 1 && edge_ticks[k - 1] < edge_ticks[k - 2]) return false;   // searched as a sorted table
    }

    const bool zoned = call{in.tz_of, values}.ptr() != Py_None;
    Ref index = attr(release, "index"_n);
    Ref converted = zoned ? std::move(values) : call{in.dta_tz_localize, values, default_timezone};
    converted = call{in.dta_tz_convert, converted, standard_timezone};
    Ref instants = call{in.asi8_of, converted};
    Ref walls = call{in.asi8_of, call{in.dta_tz_localize, converted, Py_None}};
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
    PyObject* nat = in.nat;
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
                                second = tod / per_second % 60, micro = tod % per_second / (per_second / 1000000);
                cached = PyDateTimeAPI->Time_FromTimeAndFold(static_cast<int>(hour), static_cast<int>(minute),
                                                             static_cast<int>(second), static_cast<int>(micro), Py_None,
                                                             fold, PyDateTimeAPI->TimeType);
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
        Py_TYPE(rounded_values.ptr()) != reinterpret_cast<PyTypeObject*>(in.datetime_array))
        return false;
    for (Py_ssize_t k = 0; k <= edge_count; ++k) {
        if (first_row[k] < 0) continue;
        Ref zone = attr(call{in.dta_getitem, rounded_values, steal(PyLong_FromSsize_t(first_row[k]))}, "tz"_n);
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
    Ref zone_column = call{in.series, zone_cells, kw("index"_n, index), kw("dtype"_n, object), kw("copy"_n, Py_False)};
    if (failed() || !rounded || !date_column || !time_column || !zone_column) return false;

    set_item{df_calendar, "event_datetime"_n, rounded};
    set_item{df_calendar, "event_date"_n, date_column};
    set_item{df_calendar, "event_time"_n, time_column};
    set_item{df_calendar, "event_timezone"_n, zone_column};
    return true;
}

// The FIGI suffix rule of get_id_to_figi_mapping: frame.apply(rule, axis=1),
// one row Series per row, read by x["ID"] and x[figi_col_name].
Guard g_figi_suffix{"velmor_data.from_bqia.ecocal.get_id_to_figi_mapping",
                    {"pd.DataFrame.apply", "pd.DataFrame.__getattribute__", "pd.DataFrame.__setitem__",
                     "pd.Series.__getitem__", "pd.Series.__getattribute__"},
                    "frame frame_getitem series series_tolist flags_of allows_duplicate_labels_of"};
// Mutants (tools/mutants.py): the decisions that make it equal to its steps,
// each changed in turn; the tests must fail on every one.
//  - a missing FIGI suffixed: `return (!suffix || missing) ? borrow(f)` => `return (!suffix) ? borrow(f)`
//  - the suffix rule's case kept: `call_method{steal(PyUnicode_Substring(id, blank + 1, n)), "lower"_n}`
//      => `steal(PyUnicode_Substring(id, blank + 1, n))`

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
    // A column of missing FIGIs alone takes the steps: the dtype the rows'
    // apply infers for it depends on the row Series' dtypes.
    bool present = false;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
        PyObject* f = PyList_GET_ITEM(figis.ptr(), i);
        if (!PyUnicode_CheckExact(id)) return false;
        if (PyUnicode_CheckExact(f) || PyLong_CheckExact(f) || PyFloat_CheckExact(f)) {
            present = present || !PyFloat_CheckExact(f) || PyFloat_AS_DOUBLE(f) == PyFloat_AS_DOUBLE(f);
            continue;
        }
        if (is_missing(f) != 1) return false;
    }
    if (!present) return false;
    Ref out = appended_rows(rows, [&](Py_ssize_t i) {
        PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
        PyObject* f = PyList_GET_ITEM(figis.ptr(), i);
        bool suffix;
        if (tickers_to_add_pcs == Py_None) {
            // The last piece of id.split(" "), lower-cased.
            const Py_ssize_t n = PyUnicode_GET_LENGTH(id);
            Py_ssize_t blank = PyUnicode_FindChar(id, ' ', 0, n, -1);
            if (blank == -2) return Ref();
            Ref lowered = call_method{steal(PyUnicode_Substring(id, blank + 1, n)), "lower"_n};
            if (!lowered) return Ref();
            suffix = PyUnicode_CompareWithASCIIString(lowered.ptr(), "curncy") == 0 ||
                     PyUnicode_CompareWithASCIIString(lowered.ptr(), "corp") == 0;
        } else {
            const int found = PySequence_Contains(tickers_to_add_pcs, id);
            if (!ok(found)) return Ref();
            suffix = found == 1;
        }
        const int missing = suffix ? is_missing(f) : 0;
        if (!ok(missing)) return Ref();
        return (!suffix || missing) ? borrow(f) : Ref(fstring({f, ".BGN"_n}));
    });
    if (!out) return false;
    Ref column = call{in.series, out, kw("index"_n, attr(figi_mapping, "index"_n))};
    if (!column) return false;
    return set_item{figi_mapping, figi_col_name, column};
}

void load() {
    g_pytz_timezone = g_convert_tz.loaded("pytz.timezone");
    g_pytz_fixed_offset = g_convert_tz.loaded("pytz.FixedOffset");
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw_error();
    g_standard_timedelta = g_round_event.loaded("dt.timedelta") ==
                           reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType);
}

}  // namespace fast_paths
