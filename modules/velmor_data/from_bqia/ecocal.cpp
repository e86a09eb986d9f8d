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
#include "modules/velmor_data/from_bqia/missing.hpp"

using namespace vf;
using namespace vf::literals;
using vf::missing::is_missing;

// The fast paths (ecocal_fast.cpp) and the guards that hold what their steps
// here look up.
namespace fast_paths {
extern Guard g_invert_sign, g_convert_tz, g_round_event, g_calendar_columns, g_figi_suffix;
void load();  // after the guards are declared
bool invert_sign_fast(PyObject* sign, Ref& out);
bool convert_tz_fast(PyObject* custom_timezone, Ref& out);
bool round_datetime_directly(PyObject* d, PyObject* round_down, Ref& out);
bool event_columns_fast(const Ref& df_calendar, PyObject* default_timezone, PyObject* standard_timezone);
bool figi_suffix_fast(const Ref& figi_mapping, PyObject* figi_col_name, PyObject* tickers_to_add_pcs);
}  // namespace fast_paths
using namespace fast_paths;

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

VF_DEF(_on_request_error, "_on_request_error(*args)", nullptr, ([[maybe_unused]] PyObject* args)) { return none(); }

Ref invert_sign_steps(PyObject* sign) {
    if (equals_or_throw{sign, "-"_n}) return borrow("+"_n);
    if (equals_or_throw{sign, "+"_n}) return borrow("-"_n);
    return none();
}

VF_DEF(_invert_sign, "_invert_sign(sign)", nullptr, (PyObject* sign)) {
    return fast::either(
        g_invert_sign, [&](Ref& out) { return invert_sign_fast(sign, out); }, [&] { return invert_sign_steps(sign); },
        fast::same_object);
}

// The minutes of a label such as GMT+05:30, or None when it has none:
// pieces[2] if len(pieces) > 2 and it is ASCII digits and 0 < int(it) < 60.
// All of it in Python ints, so no label can overflow a C integer.
Ref label_minutes(Scope& scope, const Ref& pieces) {
    if (!pieces) return Ref();
    const Py_ssize_t n = length(pieces);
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

Ref convert_tz_steps(Scope& scope, PyObject* custom_timezone);

VF_DEF(convert_tz, "convert_tz(custom_timezone)",
       "convert the eco calendar output timezone (i.e. GMT+08:00)\nto the pytz timezone obj (i.e. Etc/GMT-8)",
       (PyObject* custom_timezone)) {
    return fast::either(
        g_convert_tz, [&](Ref& out) { return convert_tz_fast(custom_timezone, out); },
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
        Ref minus_sec = negative{sec};
        Ref timedelta = attr(scope.global("dt"_n), "timedelta"_n);
        if (is_true_or_throw(round_down)) return add{datetime_obj, call{timedelta, kw("seconds"_n, minus_sec)}};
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
    const Py_ssize_t rows = length(df_calendar);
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

// The four derived columns, row by row.
Ref event_columns_steps(Scope& scope, Ref df_calendar, const Ref& default_timezone, const Ref& standard_timezone) {
    Ref release = item{df_calendar, "RELEASE_DATE_TIME"_n};
    Ref event_datetime;
    try_except(
        [&] { event_datetime = apply_with(release, g_localize_then_convert, default_timezone, standard_timezone); },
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
        Ref calendar = call_method{data,
                                   "calendar"_n,
                                   kw("dates"_n, range),
                                   kw("subtype"_n, subtype),
                                   kw("relevancy"_n, relevancy),
                                   kw("view"_n, view)};
        Ref calendar_eco = tickers != Py_None ? call_method{calendar, "matches"_n,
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
    Ref responses = list_of(
        call_method{bq, "execute_many"_n, requests, kw("on_request_error"_n, scope.global("_on_request_error"_n))});
    Ref frames = steal(PyList_New(0));
    for (Ref response : iterate(responses)) append(frames, call_method{item{response, integer(0)}, "df"_n});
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
    const Py_ssize_t rows = length(df_calendar);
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

// bq.execute(bql.Request(universe, {column: field()})).get(column).df().reset_index()
template <class Field>
Ref mapping_frame(Scope& scope, PyObject* universe, PyObject* column, Field&& field) {
    Ref request_class = attr(scope.global("bql"_n), "Request"_n);
    Ref items = steal(PyDict_New());
    set_item{items, column, field()};
    Ref result = call_method{scope.global("bq"_n), "execute"_n, call{request_class, universe, items}};
    return call_method{call_method{call_method{result, "get"_n, column}, "df"_n}, "reset_index"_n};
}

VF_DEF(get_id_to_figi_mapping,
       "get_id_to_figi_mapping(universe, figi_col_name='figi', id_col_name='parsekey', tickers_to_add_pcs=None)",
       "function to map input id to figi\n    ",
       (PyObject* universe, PyObject* figi_col_name, PyObject* id_col_name, PyObject* tickers_to_add_pcs)) {
    Ref figi_mapping = mapping_frame(scope, universe, figi_col_name, [&] {
        return Ref(call_method{attr(scope.global("bq"_n), "data"_n), "ID_BB_GLOBAL"_n});
    });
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
    Ref figi_mapping = mapping_frame(scope, universe, id_col_name, [&] {
        Ref data = attr(scope.global("bq"_n), "data"_n);
        return data ? Ref(call{steal(PyObject_GetAttr(data.ptr(), id_data_item))}) : Ref();
    });
    Ref columns = steal(PyDict_New());
    set_item{columns, "ID"_n, figi_col_name};
    return call_method{figi_mapping, "rename"_n, kw("columns"_n, columns)};
}

// --- module body ----------------------------------------------------------------------

PyObject* keep(Body& b, const Def& d) { return b.function(d).release(); }

void body(Body& b) {
    b.import({"os", "warnings", "pandas as pd", "datetime as dt", "pytz", "re"});
    b.from_import("typing", {"Union"});
    b.show_warnings_from_environment();
    b.guarded_import(PyExc_Exception /* any exception */, {}, "[bqia] 'bql' is not installed.", [&] {
        b.import("bql");
        b.set("bq", call{attr(b.get("bql"), "Service"_n)});
    });

    for (const Def* d : {&_split_date_range, &_on_request_error, &_invert_sign, &convert_tz, &round_event_datetime,
                         &get_eco_calendar_data, &get_id_to_figi_mapping, &get_figi_to_id_mapping})
        b.def(*d);

    fast::bind_internals();
    for (Guard* g : {&g_invert_sign, &g_convert_tz, &g_round_event, &g_calendar_columns, &g_figi_suffix})
        g->declare(b.globals());
    fast_paths::load();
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
