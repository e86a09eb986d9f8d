// velmor_data.from_bqia.barfeed: configures Bloomberg's intraday package
// (security mapping, futures rolls, enabled packages), fetches intraday bars,
// and cuts them to minute windows around economic events.
//
// pandas 3 deprecates `inplace=`; every frame changed in place by these steps
// is one this call made itself, so the changed copy is rebound instead.
#include "module_frame/frame.hpp"
#include "modules/velmor_data/from_bqia/missing.hpp"

using namespace vf;
using namespace vf::literals;

// The fast paths (barfeed_fast.cpp) and the guards that hold what their
// steps here look up.
namespace fast_paths {
extern Guard g_figi_with_pcs_rule, g_descriptions, g_event_grid, g_event_bars;
extern PyObject* g_describe;
bool figi_with_pcs_fast(const Ref& id_mapping);
bool descriptions_fast(Ref& df_bars, PyObject* name_mapping, PyObject* pk_mapping);
bool event_grid_fast(PyObject* df_calendar, PyObject* pre_event_window, PyObject* post_event_window, Ref& out);
bool event_bars_fast(PyObject* df_bars, PyObject* df_calendar, const Ref& grid, Ref& out);
}  // namespace fast_paths
using namespace fast_paths;

namespace {

// Per-row callables handed to pandas, made once at load and kept for the life
// of the process, as the loaded module is.
PyObject* g_figi_with_pcs = nullptr;

Ref one_entry_dict(PyObject* key, Obj value) {
    if (!value.p || failed()) return Ref();
    Ref d = steal(PyDict_New());
    set_item{d, key, value};
    return d;
}

// --- configuration ---------------------------------------------------------------

constexpr const char* kIdMappingDoc =
    "Function to get id mapping\n"
    "\n"
    "Params:\n"
    "------------\n"
    "dict_sec_pcs:\n"
    "    Dictionary of the input securities (non-futures).\n"
    "    Key is the custom name (user-defined) of the security.\n"
    "    Value is a tuple of (parsekey, pcs which is optional)\n"
    "    \n"
    "Returns:\n"
    "    DataFrame contains: custom, figi, parsekey";

constexpr const char* kRollConfigDoc =
    "Function to get the FuturesRollConfig\n"
    "\n"
    "Params:\n"
    "------------\n"
    "dict_fut:\n"
    "    Dictionary of the input futures. \n"
    "    Key is the custom name (user-defined) of the future roll.\n"
    "    Value is a tuple of (future_root, yellow_key, roll_offset)\n"
    "    \n"
    "Returns:\n"
    "    FuturesRollFactory";

// lambda x: x["figi"] + "." + x["pcs"] if x["pcs"] != "" else x["figi"]
VF_LAMBDA(figi_with_pcs, "<lambda>(x)", (PyObject* x)) {
    Ref pcs = item{x, "pcs"_n};
    if (compare_or_throw{pcs, ""_n, Py_NE}) return add{add{item{x, "figi"_n}, "."_n}, pcs};
    return item{x, "figi"_n};
}

// id_mapping.drop(columns=["pcs"], inplace=True); return id_mapping
// The frame is the one merge returned, which a replaced merge may share with
// its caller: the column goes from that very frame, and that frame is the
// result. `del frame["pcs"]` changes an exact frame in place as the drop
// does, without pandas' deprecation warning for `inplace`. Any other object,
// or a frame without the column (drop's KeyError), gets the drop itself,
// rebound.
Ref without_pcs(Ref id_mapping) {
    if (!id_mapping) return Ref();
    if (Py_TYPE(id_mapping.ptr()) == reinterpret_cast<PyTypeObject*>(fast::in.frame)) {
        Ref columns = attr(id_mapping, "columns"_n);
        if (!columns) return Ref();
        if (Py_TYPE(columns.ptr()) == reinterpret_cast<PyTypeObject*>(fast::in.index) &&
            contains_or_throw{columns, "pcs"_n}) {
            if (!del_item{id_mapping, "pcs"_n}) return Ref();
            return id_mapping;
        }
    }
    return call_method{id_mapping, "drop"_n, kw("columns"_n, make_list{"pcs"_n})};
}

VF_DEF(get_id_mapping, "get_id_mapping(dict_sec_pcs)", kIdMappingDoc, (PyObject* dict_sec_pcs)) {
    Ref lst_custom = list_of(call_method{dict_sec_pcs, "keys"_n});
    Ref lst_pk = steal(PyList_New(0));
    for (Ref v : iterate(call_method{dict_sec_pcs, "values"_n})) append(lst_pk, item{v, integer(0)});
    Ref lst_pcs = steal(PyList_New(0));
    for (Ref v : iterate(call_method{dict_sec_pcs, "values"_n})) append(lst_pcs, item{v, integer(1)});
    Ref data = steal(PyDict_New());
    set_item{data, "custom"_n, lst_custom};
    set_item{data, "parsekey"_n, lst_pk};
    set_item{data, "pcs"_n, lst_pcs};
    Ref pd = scope.global("pd"_n);
    Ref df_sec_pcs = call{attr(pd, "DataFrame"_n), kw("data"_n, data)};

    Ref univ = call_method{attr(scope.global("bq"_n), "univ"_n), "list"_n, lst_pk};
    Ref figi_item = call_method{call_method{attr(scope.global("bq"_n), "data"_n), "id_bb_global"_n}, "droppe"_n};
    Ref flds = one_entry_dict("figi"_n, figi_item);
    Ref req = call{attr(scope.global("bql"_n), "Request"_n), univ, flds};
    Ref res = call_method{scope.global("bq"_n), "execute"_n, req};
    Ref df = call_method{call_method{item{res, integer(0)}, "df"_n}, "reset_index"_n};
    df = call_method{df, "rename"_n, kw("columns"_n, one_entry_dict("ID"_n, "parsekey"_n))};

    Ref id_mapping = call_method{pd,
                                 "merge"_n,
                                 kw("left"_n, df_sec_pcs),
                                 kw("left_on"_n, "parsekey"_n),
                                 kw("right"_n, df),
                                 kw("right_on"_n, "parsekey"_n)};
    id_mapping = fast::complete(g_figi_with_pcs_rule, std::move(id_mapping), figi_with_pcs_fast, [](Ref df) {
        set_item{df, "figi"_n, call_method{df, "apply"_n, g_figi_with_pcs, kw("axis"_n, integer(1))}};
        return df;
    });
    return without_pcs(std::move(id_mapping));
}

VF_DEF(get_roll_config, "get_roll_config(dict_fut)", kRollConfigDoc, (PyObject* dict_fut)) {
    Ref roll_configs = steal(PyDict_New());
    for (Ref pair : iterate(call_method{dict_fut, "items"_n})) {
        auto [key, value] = unpack<2>(pair);
        auto [future_root, yellow_key, roll_offset] = unpack<3>(value, Unpacking::Binding);
        Ref config_class = attr(scope.global("bqia"_n), "FuturesRollConfig"_n);
        Ref offset = call{scope.global("DateOffset"_n), roll_offset};
        set_item{roll_configs, key, call{config_class, future_root, yellow_key, offset}};
    }
    return call{attr(scope.global("bqia"_n), "FuturesRollFactory"_n), roll_configs};
}

VF_DEF(set_intraday_config,
       "set_intraday_config(id_mapping=None, roll_config=None, packages=['equity', 'macro', 'fixed-income'])",
       "function to set bqintraday config\n    ", (PyObject* id_mapping, PyObject* roll_config, PyObject* packages)) {
    Ref bqia_configs = steal(PyDict_New());
    if (id_mapping != Py_None) set_item{bqia_configs, "security_id_mapping"_n, id_mapping};
    if (roll_config != Py_None) set_item{bqia_configs, "futures_roll_factory"_n, roll_config};
    set_item{bqia_configs, "enabled_packages"_n, packages};
    run(call_method{scope.global("bqia"_n), "set_config"_n, bqia_configs});
    return none();
}

// --- bars and event windows --------------------------------------------------------

// lambda x: x if mapping[x] is None else mapping[x]
// where "is None" counts every kind of missing value: a name that BQL leaves
// out may reach the mapping as NaN or pd.NA (a float or "string" column)
// just as well as None, and the FIGI stands in for it all the same.
VF_LAMBDA(describe, "<lambda>(x, mapping)", (PyObject* x, PyObject* mapping)) {
    Ref entry = item{mapping, x};
    if (!entry) return Ref();
    const int missing = vf::missing::is_missing(entry.ptr());
    if (!ok(missing)) return Ref();
    if (missing) return borrow(x);
    return item{mapping, x};
}

// get_figi_to_id_mapping(figis, id_col_name=..., id_data_item=...)
//     .set_index("figi")[id_col_name].to_dict()
Ref figi_mapping_dict(Scope& scope, const Ref& figis, PyObject* id_col_name, PyObject* id_data_item) {
    Ref frame = call{scope.global("get_figi_to_id_mapping"_n), figis, kw("id_col_name"_n, id_col_name),
                     kw("id_data_item"_n, id_data_item)};
    return call_method{item{call_method{frame, "set_index"_n, "figi"_n}, id_col_name}, "to_dict"_n};
}

VF_DEF(get_intraday_bars,
       "get_intraday_bars(dict_sec_pcs={'spx': ('spx index', '')}, dict_fut=None, start='2024-06-01', "
       "end='2024-07-01', security_id_type='custom', downsample_freq=None, tz=None, "
       "packages=['equity', 'macro', 'fixed-income'], add_description=True)",
       nullptr,
       (PyObject* dict_sec_pcs, PyObject* dict_fut, PyObject* start, PyObject* end, PyObject* security_id_type,
        PyObject* downsample_freq, PyObject* tz, PyObject* packages, PyObject* add_description)) {
    Ref list_sec = steal(PyList_New(0));
    Ref id_mapping = none();
    if (dict_sec_pcs != Py_None) {
        id_mapping = call{scope.global("get_id_mapping"_n), dict_sec_pcs};
        run(call_method{list_sec, "extend"_n, call_method{item{id_mapping, security_id_type}, "tolist"_n}});
    }
    Ref roll_config = none();
    if (dict_fut != Py_None) {
        roll_config = call{scope.global("get_roll_config"_n), dict_fut};
        run(call_method{list_sec, "extend"_n, list_of(call_method{dict_fut, "keys"_n})});
    }
    run(call{scope.global("set_intraday_config"_n), id_mapping, roll_config, packages});
    Ref df_bars = call_method{scope.global("bqia"_n),
                              "get_bars"_n,
                              kw("securities"_n, list_sec),
                              kw("security_id_type"_n, security_id_type),
                              kw("start"_n, start),
                              kw("end"_n, end),
                              kw("tz"_n, tz),
                              kw("downsample_freq"_n, downsample_freq)};
    if (!is_true(add_description)) return df_bars;

    Ref figis = list_of(call_method{item{df_bars, "security"_n}, "unique"_n});
    Ref figi_to_name_mapping = figi_mapping_dict(scope, figis, "short_name"_n, "name"_n);
    Ref figi_to_pk_mapping = figi_mapping_dict(scope, figis, "parsekey"_n, "parsekyable_des"_n);
    if (!figi_to_pk_mapping) return Ref();
    return fast::complete(
        g_descriptions, std::move(df_bars),
        [&](Ref& df) { return descriptions_fast(df, figi_to_name_mapping.ptr(), figi_to_pk_mapping.ptr()); },
        [&](Ref df) {
            for (auto [column, mapping] : {std::pair{"short_name"_n, figi_to_name_mapping.ptr()},
                                           std::pair{"parsekey"_n, figi_to_pk_mapping.ptr()}}) {
                Ref args = steal(PyTuple_Pack(1, mapping));
                set_item{df, column, call_method{item{df, "security"_n}, "apply"_n, g_describe, kw("args"_n, args)}};
            }
            return df;
        });
}

Ref event_grid_steps(Scope& scope, PyObject* df_calendar, PyObject* pre_event_window, PyObject* post_event_window);

VF_DEF(get_event_metadata, "get_event_metadata(df_calendar, pre_event_window=-5, post_event_window=10)", nullptr,
       (PyObject* df_calendar, PyObject* pre_event_window, PyObject* post_event_window)) {
    return fast::either(
        g_event_grid,
        [&](Ref& grid) { return event_grid_fast(df_calendar, pre_event_window, post_event_window, grid); },
        [&] { return event_grid_steps(scope, df_calendar, pre_event_window, post_event_window); }, fast::same_frame);
}

// The event grid, event by event.
Ref event_grid_steps(Scope& scope, PyObject* df_calendar, PyObject* pre_event_window, PyObject* post_event_window) {
    Ref temp_data = steal(PyList_New(0));
    for (Ref event : iterate(call_method{item{df_calendar, "EVENT_NAME"_n}, "unique"_n})) {
        Ref mask = rich_compare{item{df_calendar, "EVENT_NAME"_n}, event, Py_EQ};
        Ref df_calendar_subset = item{df_calendar, mask};
        Ref list_event_datetime = list_of(call_method{item{df_calendar_subset, "event_datetime"_n}, "unique"_n});
        Ref rounded = steal(PyList_New(0));
        for (Ref x : iterate(list_event_datetime)) append(rounded, call{scope.global("round_event_datetime"_n), x});
        for (Ref event_datetime : iterate(rounded)) {
            // A row without an event time places no grid point: NaT plus a
            // minute is NaT, a time that meets no bar, and a grid of NaT
            // alone would be naive and could not meet zoned bars at all.
            if (event_datetime.ptr() == fast::in.nat) continue;  // pandas' NaT, as bound at load
            Ref minutes = call{scope.global("range"_n), pre_event_window, add{post_event_window, integer(1)}};
            for (Ref m : iterate(minutes)) {
                Ref shifted = add{event_datetime, call{scope.global("timedelta"_n), kw("minutes"_n, m)}};
                if (!shifted) break;
                Ref row = steal(PyTuple_Pack(4, event.ptr(), event_datetime.ptr(), shifted.ptr(), m.ptr()));
                append(temp_data, row);
            }
        }
    }
    Ref list_col_names = make_list{"EVENT_NAME"_n, "event_datetime"_n, "datetime"_n, "time_diff"_n};
    return call{attr(scope.global("pd"_n), "DataFrame"_n), temp_data, kw("columns"_n, list_col_names)};
}

// The steps after the event grid (step 1): 2 both frames indexed by
// "datetime"; 3 the left join, reset_index; 4 the rows without a "key"
// dropped; 5 the columns in order; 6 the sort; 7 the rows renumbered; 8 and 9
// the event bars and the calendar's rows indexed by event name and time;
// 10 the left join, reset_index.
Ref event_bars_steps(PyObject* df_bars, PyObject* df_calendar, const Ref& df_event_metadata) {
    Ref left = call_method{df_event_metadata, "set_index"_n, "datetime"_n};
    Ref right = call_method{df_bars, "set_index"_n, "datetime"_n};
    Ref df_event_bars = call_method{call_method{left, "join"_n, right, kw("how"_n, "left"_n)}, "reset_index"_n};
    df_event_bars = call_method{df_event_bars, "dropna"_n, kw("subset"_n, make_list{"key"_n})};
    Ref columns = add{add{list_of(attr(left, "columns"_n)), make_list{"datetime"_n}},
                      list_of(attr(right, "columns"_n))};
    df_event_bars = item{df_event_bars, columns};
    df_event_bars = call_method{df_event_bars, "sort_values"_n,
                                kw("by"_n, make_list{"EVENT_NAME"_n, "event_datetime"_n, "key"_n, "datetime"_n})};
    df_event_bars = call_method{df_event_bars, "reset_index"_n, kw("drop"_n, Py_True)};
    Ref keys = make_list{"EVENT_NAME"_n, "event_datetime"_n};
    left = call_method{df_event_bars, "set_index"_n, keys};
    right = call_method{call_method{df_calendar, "reset_index"_n}, "set_index"_n, keys};
    return call_method{call_method{left, "join"_n, right, kw("how"_n, "left"_n)}, "reset_index"_n};
}

VF_DEF(filter_bars_around_events,
       "filter_bars_around_events(df_bars, df_calendar, pre_event_window=-5, post_event_window=10)", nullptr,
       (PyObject* df_bars, PyObject* df_calendar, PyObject* pre_event_window, PyObject* post_event_window)) {
    Ref df_event_metadata = call{scope.global("get_event_metadata"_n), df_calendar, pre_event_window,
                                 post_event_window};
    if (!df_event_metadata) return Ref();
    return fast::either(
        g_event_bars, [&](Ref& out) { return event_bars_fast(df_bars, df_calendar, df_event_metadata, out); },
        [&] { return event_bars_steps(df_bars, df_calendar, df_event_metadata); }, fast::same_frame);
}

// --- module body ---------------------------------------------------------------------

void body(Body& b) {
    b.import({"os", "warnings", "pandas as pd", "datetime as dt", "pytz", "re"});
    b.from_import("pandas.tseries.offsets", {"BusinessDay", "DateOffset"});
    b.from_import("datetime", {"timedelta"});
    b.show_warnings_from_environment();
    b.guarded_import(PyExc_Exception /* any exception */, {}, "[bqia] 'bqia' is not installed.",
                     [&] { b.import_as("bloomberg.bquant.intraday", "bqia"); });
    b.guarded_import(PyExc_Exception /* any exception */, {}, "'bql' is not installed.", [&] {
        b.import("bql");
        b.set("bq", call{attr(b.get("bql"), "Service"_n)});
    });
    b.from_import("ecocal", {"get_figi_to_id_mapping", "round_event_datetime"}, 1);
    b.set("PACKAGES", make_list{"macro"_n, "equity"_n, "fixed-income"_n});

    for (const Def* d : {&get_id_mapping, &get_roll_config, &set_intraday_config, &get_intraday_bars,
                         &get_event_metadata, &filter_bars_around_events})
        b.def(*d);

    fast::bind_internals();
    for (Guard* g : {&g_figi_with_pcs_rule, &g_event_grid, &g_descriptions, &g_event_bars}) g->declare(b.globals());
    vf::missing::bind(b.get("pd"));

    // Made once per process: the loader refuses a second load.
    g_figi_with_pcs = b.function(figi_with_pcs).release();
    g_describe = b.function(describe).release();
}

}  // namespace

VF_BUILTINS("range");
VF_MODULE(barfeed, "velmor_data.from_bqia.barfeed", "velmor_data/from_bqia/barfeed", nullptr, body)
