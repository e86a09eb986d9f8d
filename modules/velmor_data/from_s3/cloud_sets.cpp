// velmor_data.from_s3.cloud_sets: snapshot datasets kept in S3 (supply-chain
// relationships, economists' estimates), the FIGI <-> ticker mapping through a
// BQL service, and two date helpers for 'yyyymmdd' texts.
//
// Every step reaches pandas, boto3, pyarrow, tqdm and the objstore functions
// through the module's names at call time; class attributes are read through
// the instance, so a subclass or an instance attribute overrides them.
#include "module_frame/frame.hpp"

using namespace vf;
using namespace vf::literals;

// The fast paths of the two date helpers (cloud_sets_fast.cpp) and the guards
// that hold what their steps here look up.
namespace fast_paths {
extern Guard g_next_friday, g_closest_date;
void load();  // after the guards are declared
bool next_friday_fast(PyObject* date_string, Ref& out);
bool closest_date_fast(PyObject* target_date_str, PyObject* date_list, Ref& out);
}  // namespace fast_paths
using namespace fast_paths;

namespace {

constexpr const char* kPyarrowMissing =
    "pyarrow is required for source='s3'. Install with: pip install pyarrow  or  pip install velmor-data[s3]";
constexpr const char* kBoto3Missing =
    "boto3 is required for source='s3'. Install with: pip install boto3  or  pip install velmor-data[s3]";

// frame.reset_index(drop=True)
Ref renumbered(Obj frame) { return call_method{frame, "reset_index"_n, kw("drop"_n, Py_True)}; }

// pd.to_datetime(bound).date()
Ref bound_date(Scope& scope, PyObject* bound) {
    // Reduces the bound to a plain date with no time of day, so '2024-01-05' and '20240105' give
    // the same value. SPLC's two date columns are converted to the same kind of value when the
    // snapshot is loaded.
    return call_method{call_method{scope.global("pd"_n), "to_datetime"_n, bound}, "date"_n};
}

// The rows of a get_data frame within its date bounds, renumbered: with
// both bounds, df[(df[from_column] <from_op> start_date) Join (df[to_column]
// <to_op> end_date)]; with one, that bound's test alone; with none, df.
template <class Join>
Ref within_bounds(Scope& scope, Ref df, PyObject* start, PyObject* end, PyObject* from_column, int from_op,
                  PyObject* to_column, int to_op) {
    // With no bounds the caller gets the very frame it passed in, not a copy. For the get_data
    // methods that is the frame stored in self.data, so a method that adds columns has to make its
    // own frame first.
    if (start == Py_None && end == Py_None) return df;
    // Both bounds are parsed before a column is looked up. An omitted bound stays an empty Ref and
    // is not used again, because the later steps test start and end themselves.
    Ref start_date = start != Py_None ? bound_date(scope, start) : Ref();
    Ref end_date = end != Py_None ? bound_date(scope, end) : Ref();
    Ref mask = start != Py_None ? rich_compare{item{df, from_column}, start_date, from_op} : Ref();
    if (end != Py_None) {
        Ref to_end = rich_compare{item{df, to_column}, end_date, to_op};
        // With only an end bound there is no first mask to join, so the second test becomes the
        // whole mask.
        if (start == Py_None) mask = std::move(to_end);
        else mask = Join{mask, to_end};
    }
    // A boolean mask keeps the old row labels, so rows 3 and 7 would still be labelled 3 and 7;
    // after renumbering they are 0 and 1.
    return renumbered(item{df, mask});
}

// --- guards and date helpers ------------------------------------------------------------

VF_DEF(_require_pyarrow, "_require_pyarrow() -> None", nullptr, ()) {
    // pa is None or pq is None
    if (scope.global("pa"_n).ptr() == Py_None || scope.global("pq"_n).ptr() == Py_None)
        return raise{scope.global("ModuleNotFoundError"_n), kPyarrowMissing};
    return none();
}

VF_DEF(_require_boto3, "_require_boto3() -> None", nullptr, ()) {
    // The name is read at call time, so the outcome follows what boto3 is bound to now, not what
    // it was at import.
    if (scope.global("boto3"_n).ptr() == Py_None) return raise{scope.global("ModuleNotFoundError"_n), kBoto3Missing};
    return none();
}

constexpr const char* kNextFridayDoc =
    "Calculates the date of the next Friday from a given date string.\n"
    "\n"
    "Args:\n"
    "    date_string (str): A date string in the format 'yyyymmdd'.\n"
    "\n"
    "Returns:\n"
    "    str: The date of the next Friday in 'yyyymmdd' format.";

VF_DEF(get_next_friday, "get_next_friday(str date_string: str) -> str", kNextFridayDoc, (PyObject* date_string)) {
    // Two routes to one answer: the C++ fast path, tied to g_next_friday, and the steps below,
    // which look up datetime and timedelta by name. A change to the rule has to be made in both.
    return fast::either(
        g_next_friday, [&](Ref& out) { return next_friday_fast(date_string, out); },
        [&] {
            Ref date = call_method{scope.global("datetime"_n), "strptime"_n, date_string, "%Y%m%d"_n};
            // weekday() counts Monday as 0, so Friday is 4. Python's modulo is never negative for
            // a positive divisor: Saturday gives (4 - 5) % 7 = 6, so 20240106 leads to 20240112.
            Ref w = call_method{date, "weekday"_n};
            Ref days_ahead = modulo{subtract{integer(4), w}, integer(7)};
            if (!days_ahead) return Ref();
            // A Friday gives 0 and is pushed a whole week on, so the result is strictly later than
            // the input: 20240105 gives 20240112, not itself.
            if (equals_or_throw{days_ahead, integer(0)}) days_ahead = integer(7);
            Ref next = add{date, call{scope.global("timedelta"_n), kw("days"_n, days_ahead)}};
            return Ref(call_method{next, "strftime"_n, "%Y%m%d"_n});
        },
        fast::same_object);
}

constexpr const char* kClosestDoc =
    "Finds the closest date in a sorted list that is earlier than the target date.\n"
    "\n"
    "Args:\n"
    "    target_date_str (str): The target date in 'yyyymmdd' string format.\n"
    "    date_list (list[str]): A sorted list of dates in 'yyyymmdd' string format.\n"
    "\n"
    "Returns:\n"
    "    str | None: The closest date string that is earlier, or None if no such date exists.";

VF_DEF(find_closest_earlier_date,
       "find_closest_earlier_date(str target_date_str: str, list date_list: list[str]) -> Optional[str]", kClosestDoc,
       (PyObject* target_date_str, PyObject* date_list)) {
    // As in get_next_friday, the fast path and the steps below have to agree, here also on the
    // None result.
    return fast::either(
        g_closest_date, [&](Ref& out) { return closest_date_fast(target_date_str, date_list, out); },
        [&] {
            // Texts of the form yyyymmdd sort in date order, so comparing strings is enough. The
            // list must already be in ascending order; bisect does not check this, and an unsorted
            // list gives a meaningless position.
            Ref i = call{attr(scope.global("bisect"_n), "bisect_right"_n), date_list, target_date_str};
            if (!i) return Ref();
            // i counts the entries that are not later than the target. For ['20240105',
            // '20240112'] and '20240110', i is 1 and entry 0, '20240105', is returned. An entry
            // equal to the target is counted too, so it is returned itself. When i is 0, as for an
            // empty list, the answer is None.
            if (compare_or_throw{i, integer(0), Py_GT}) return Ref(item{date_list, subtract{i, integer(1)}});
            return none();
        },
        fast::same_object);
}

// --- FIGI and ticker mapping ---------------------------------------------------------------

constexpr const char* kTickerToFigiDoc =
    "Convert parsekey tickers to FIGI codes.\n"
    "\n"
    "Args:\n"
    "    tickers: The tickers that need to be converted to FIGI codes.\n"
    "    bq     : BQL service.\n"
    "\n"
    "Return:\n"
    "    The dictionary of parsekey:FIGI.";

// type(x) == str, through whatever `type` and `str` name now; false with the
// failure pending when a step fails.
bool is_exactly_str(Scope& scope, PyObject* x) {
    return is_true(rich_compare{call{scope.global("type"_n), x}, scope.global("str"_n), Py_EQ});
}

VF_DEF(ticker_to_figi, "ticker_to_figi(tickers: Union[List[str], str], bq: bql_Service) -> Dict[str, str]",
       kTickerToFigiDoc, (PyObject* tickers, PyObject* bq)) {
    // Only an exact str is wrapped; a list, a tuple or a str subclass goes in
    // as its own display text.
    Ref universe = is_exactly_str(scope, tickers) ? make_list{tickers} : borrow(tickers);
    // The list goes into the query as its Python display text: the single ticker 'IBM US Equity'
    // becomes get(ID_BB_GLOBAL) for(['IBM US Equity']).
    Ref query = fstring({"get(ID_BB_GLOBAL) for("_n, universe, ")"_n});
    Ref response = call_method{bq, "execute"_n, query};
    // The query asks for one item, so only the first result is read. to_dict then keys the FIGIs
    // by the frame's index, which therefore has to hold the tickers.
    Ref frame = call_method{item{response, integer(0)}, "df"_n};
    return call_method{item{frame, "ID_BB_GLOBAL"_n}, "to_dict"_n};
}

constexpr const char* kFigiToTickerDoc =
    "Convert FIGI codes to parsekey tickers.\n"
    "\n"
    "Args:\n"
    "    figis: The FIGI codes that need to be converted to parsekey tickers.\n"
    "    bq   : BQL service.\n"
    "\n"
    "Return:\n"
    "    The dictionary of FIGI:parsekey.";

VF_DEF(figi_to_ticker, "figi_to_ticker(figis: Union[List[str], str], bq: bql_Service) -> Dict[str, str]",
       kFigiToTickerDoc, (PyObject* figis, PyObject* bq)) {
    Ref universe = is_exactly_str(scope, figis) ? make_list{figis} : borrow(figis);
    Ref query = fstring({"get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for("_n, universe, ")"_n});
    Ref response = call_method{bq, "execute"_n, query};
    Ref frames = steal(PyList_New(0));
    // Three items are requested here, so every result in the response is turned into a frame,
    // unlike in ticker_to_figi, which reads only the first.
    for (Ref result : iterate(response)) append(frames, call_method{result, "df"_n});
    // axis=1 sets the frames side by side and lines them up on their index, so each security ends
    // up as one row holding all three fields.
    Ref df = call_method{scope.global("pd"_n), "concat"_n, frames, kw("axis"_n, integer(1))};
    // Left to right, as Python evaluates the sum (a missing column fails first
    // for TICKER, then EXCH_CODE, then MARKET_SECTOR_DES).
    Ref parsekey = add{item{df, "TICKER"_n}, " "_n};
    // The sum works on whole columns: 'IBM', 'US' and 'Equity' in one row give 'IBM US Equity',
    // the form that ticker_to_figi takes as input.
    parsekey = add{parsekey, item{df, "EXCH_CODE"_n}};
    parsekey = add{parsekey, " "_n};
    parsekey = add{parsekey, item{df, "MARKET_SECTOR_DES"_n}};
    set_item{df, "parsekey"_n, parsekey};
    return call_method{item{df, "parsekey"_n}, "to_dict"_n};
}

// --- CloudSets ---------------------------------------------------------------------------------

VF_DEF(cloudsets_load_snapshot, "CloudSets._load_snapshot(self)", nullptr, ([[maybe_unused]] PyObject* self)) {
    // Only a placeholder body: the class setup below marks this method abstract, and SPLC and
    // ECOEST each supply their own.
    return none();
}

VF_DEF(cloudsets_get_data, "CloudSets.get_data(self, str as_of_date: str) -> pd.DataFrame", nullptr,
       ([[maybe_unused]] PyObject* self, [[maybe_unused]] PyObject* as_of_date)) {
    return none();
}

// The snapshot date the caller asked for, or the latest one. A date that is
// not a snapshot date fails the assertion; under python -O, where assertions
// do not run, it raises ValueError with the same text instead of going on.
Ref chosen_snapshot_date(Scope& scope, PyObject* as_of_date, const Ref& dates, const Ref& latest_date,
                         bool must_be_listed) {
    // An empty latest_date means that finding the maximum failed, for example because the list of
    // dates was empty. Returning empty passes that pending failure on.
    if (!latest_date) return Ref();
    if (as_of_date == Py_None) return borrow(latest_date.ptr());
    // Dashes are dropped so that '2024-01-05' matches the listed form '20240105'. No other date
    // format is converted.
    Ref date = call_method{as_of_date, "replace"_n, "-"_n, ""_n};
    auto message = [&] { return fstring({date, " is not valid. Valid snapshot dates: "_n, dates, "."_n}); };
    // The message is handed over as a callable because it formats the whole list of dates, which
    // is only of use when the check fails.
    assert_that([&] { return contains_or_throw{dates, date}; }, message);
    // This check matters only when assertions are off. ECOEST asks for it because its date becomes
    // a row filter, and an unlisted date could otherwise load an empty frame without an error.
    // SPLC passes false, so there the date goes on into the object key.
    if (must_be_listed && !failed() && !assertions_enabled() && !contains_or_throw{dates, date})
        return raise{scope.global("ValueError"_n), message()};
    return date;
}

// --- SPLC --------------------------------------------------------------------------------------

// lambda _, dataset_name, file_date: f"alt_data/.../{dataset_name}/snapshots/{file_date}/..."
VF_LAMBDA(splc_file_path_func, "SPLC.<lambda>(_, dataset_name, file_date)",
          ([[maybe_unused]] PyObject* _, PyObject* dataset_name, PyObject* file_date)) {
    // The date is the seventh part of this path when split at '/', and get_distinct relies on that
    // position. Changing the number of folders here means changing the unpacking there.
    return fstring({"alt_data/supply_chain/dl/datasets/"_n, dataset_name, "/snapshots/"_n, file_date,
                    "/distributions/"_n, dataset_name, ".csv.gz"_n});
}

VF_DEF(splc_init,
       "SPLC.__init__(self, str as_of_date: str = None, str dataset: str = 'supplier', "
       "bq: Optional[bql_Service] = None)",
       nullptr, (PyObject* self, PyObject* as_of_date, PyObject* dataset, PyObject* bq)) {
    // The lookup comes before any attribute is set, so an unknown dataset leaves the instance
    // without partial state.
    Ref dataset_name = call_method{attr(self, "dataset_names"_n), "get"_n, dataset};
    if (dataset_name.ptr() == Py_None)
        return raise{scope.global("ValueError"_n),
                     fstring({"`dataset`="_n, dataset,
                              " is invalid. Only `suppliers` or `customers` or `competitors` are allowed."_n})};
    // Both names are kept: supplier and customer share one dataset_name, so only self.dataset
    // still tells get_data which kind of row to keep.
    set_attr{self, "dataset"_n, dataset};
    set_attr{self, "dataset_name"_n, dataset_name};
    set_attr{self, "bq"_n, bq};
    // Has to come last, because _load_snapshot and the get_distinct call inside it read
    // self.dataset_name.
    run(call_method{self, "_load_snapshot"_n, as_of_date});
    return none();
}

// The seventh "/"-separated part of every key of the dataset folder, in
// listing order, repeats kept.
VF_DEF(splc_get_distinct, "SPLC.get_distinct(self) -> List[Any]", nullptr, (PyObject* self)) {
    Ref folder = attr(self, "dataset_name"_n);
    Ref bucket = attr(self, "bucket"_n);
    Ref prefix = attr(self, "folder_path"_n);
    Ref keys = call{scope.global("list_s3_objects"_n), kw("folder_path"_n, folder), kw("bucket"_n, bucket),
                    kw("prefix"_n, prefix)};
    Ref dates = steal(PyList_New(0));
    for (Ref key : iterate(keys)) {
        // For alt_data/supply_chain/dl/datasets/NAME/snapshots/20240105/... the parts 0 to 5 are
        // the folders up to 'snapshots', and part 6 is 20240105.
        Ref parts = call_method{key, "split"_n, "/"_n};
        if (!parts) break;
        // _, _, _, _, _, _, date, *_ = parts
        Ref first_seven = steal(PySequence_GetSlice(parts.ptr(), 0, 7));
        // The slice has dropped everything after the seventh part, which stands in for the starred
        // rest of the Python unpacking. A key with fewer than seven parts fails here instead of
        // giving a wrong date.
        auto seven = unpack<7>(first_seven, Unpacking::Binding);
        append(dates, seven[6]);
    }
    return dates;
}

VF_DEF(splc_load_snapshot, "SPLC._load_snapshot(self, str as_of_date: str = None)",
       "Retrieve the latest snapshot.\n        ", (PyObject* self, PyObject* as_of_date)) {
    Ref dates = call_method{self, "get_distinct"_n};
    // The dates are compared as text, which gives the latest day as long as they are all yyyymmdd.
    // Repeats in the list do not affect the result.
    Ref latest_date = call{scope.global("max"_n), dates};
    Ref file_date = chosen_snapshot_date(scope, as_of_date, dates, latest_date, false);
    Ref dataset_name = attr(self, "dataset_name"_n);
    // file_path_func is a plain function stored on the class, so calling it through the instance
    // fills its first parameter, the ignored '_', with self.
    Ref key = call_method{self, "file_path_func"_n, kw("dataset_name"_n, dataset_name), kw("file_date"_n, file_date)};
    Ref bucket = attr(self, "bucket"_n);
    // Although the read is requested in chunks of 100000, the code below uses the result as one
    // frame, through loc and column assignment.
    Ref data = call{scope.global("read_from_s3"_n),
                    kw("file_path"_n, key),
                    kw("data_format"_n, "csv.gz"_n),
                    kw("bucket"_n, bucket),
                    kw("prefix"_n, ""_n),
                    kw("by_chunks"_n, Py_True),
                    kw("chunksize"_n, integer(100000))};
    Ref pd = scope.global("pd"_n);
    for (PyObject* column : {"RELTNSHP_START_DT"_n, "RELTNSHP_END_DT"_n}) {
        // Checked on each pass, because the slice and tuple below are built with raw Python C API
        // calls, which should not run while an error is pending.
        if (!data || failed()) return Ref();
        Ref every_row = steal(PySlice_New(nullptr, nullptr, nullptr));
        if (!every_row) return Ref();
        // The pair (slice(None), column) is what data.loc[:, column] passes as its key: every row
        // of one column.
        Ref all_rows = steal(PyTuple_Pack(2, every_row.ptr(), column));
        // The column ends up holding plain date objects, which get_data can compare with the dates
        // that bound_date returns.
        Ref stamps = call_method{pd, "to_datetime"_n, item{attr(data, "loc"_n), all_rows}};
        set_item{data, column, attr(attr(stamps, "dt"_n), "date"_n)};
    }
    // Stored only after both columns are converted, so a load that fails midway does not put a
    // half-converted frame in self.data.
    set_attr{self, "data"_n, data};
    return none();
}

VF_DEF_NONE_TOO(splc_get_data,
                "SPLC.get_data(self, list tickers: List[str], str start: str, str end: str) -> pd.DataFrame", nullptr,
                "start end", (PyObject* self, PyObject* tickers, PyObject* start, PyObject* end)) {
    // Either bound suffices: a relationship that started by `start` or that
    // lasts until `end`.
    Ref df = within_bounds<bit_or>(scope, attr(self, "data"_n), start, end, "RELTNSHP_START_DT"_n, Py_LE,
                                   "RELTNSHP_END_DT"_n, Py_GE);
    Ref dataset = attr(self, "dataset"_n);
    Ref bq = attr(self, "bq"_n);
    // Without a BQL service tickers cannot be translated, so the tickers argument has no effect
    // and the rows are limited by date alone. If both bounds are None as well, this is the stored
    // frame itself.
    if (bq.ptr() == Py_None) return df;

    // Looked up by name in the module, not called directly in C++, so rebinding ticker_to_figi
    // there changes what runs here.
    Ref ticker_to_figi_map = call{scope.global("ticker_to_figi"_n), tickers, bq};
    Ref figis = call{scope.global("list"_n), call_method{ticker_to_figi_map, "values"_n}};
    if (!figis) return Ref();
    // Supplier and customer rows come from the same dataset, so the company filter alone would mix
    // them. The RELATIONSHIP test separates them: 'supplier' is compared as 'SUPPLIER'.
    if (equals_or_throw{dataset, "supplier"_n} || equals_or_throw{dataset, "customer"_n}) {
        Ref of_companies = call_method{item{df, "ID_BB_GLOBAL"_n}, "isin"_n, figis};
        Ref of_kind = rich_compare{item{df, "RELATIONSHIP"_n}, call_method{dataset, "upper"_n}, Py_EQ};
        df = renumbered(item{df, bit_and{of_companies, of_kind}});
    } else if (equals_or_throw{dataset, "competitor"_n}) {
        // Competitors have a dataset of their own, so the company filter is enough.
        df = renumbered(item{df, call_method{item{df, "ID_BB_GLOBAL"_n}, "isin"_n, figis}});
    } else {
        // No filter, but a frame of its own all the same: the columns added
        // below must never land in the stored snapshot.
        df = renumbered(df);
    }
    // Taken after filtering, so only the companies in the remaining rows are sent to the service,
    // one entry per row with repeats kept.
    Ref related_figis = call_method{item{df, "RELATED_FIGI"_n}, "tolist"_n};
    Ref figi_to_ticker_map = call{scope.global("figi_to_ticker"_n), related_figis, bq};
    if (!figi_to_ticker_map) return Ref();
    // Inverts the ticker-to-FIGI map, so that the TICKER column shows the tickers as that map
    // spells them, without a second query.
    Ref figi_to_queried = steal(PyDict_New());
    for (Ref pair : iterate(call_method{ticker_to_figi_map, "items"_n})) {
        auto [ticker, figi] = unpack<2>(pair);
        // If two tickers share a FIGI, the later pair overwrites the earlier one, and rows with
        // that FIGI show the later ticker.
        set_item{figi_to_queried, figi, ticker};
    }
    // Series.map leaves a missing value where the dictionary has no entry, so an unmapped FIGI
    // does not drop its row.
    set_item{df, "TICKER"_n, call_method{item{df, "ID_BB_GLOBAL"_n}, "map"_n, figi_to_queried}};
    set_item{df, "RELATED_TICKER"_n, call_method{item{df, "RELATED_FIGI"_n}, "map"_n, figi_to_ticker_map}};
    return df;
}

// --- ECOEST ------------------------------------------------------------------------------------

VF_DEF(ecoest_init, "ECOEST.__init__(self, str as_of_date: str = None)", nullptr,
       (PyObject* self, PyObject* as_of_date)) {
    // Nothing needs to be set first: bucket and file_path are class attributes, and _load_snapshot
    // reads nothing else from the instance before it fills self.data.
    run(call_method{self, "_load_snapshot"_n, as_of_date});
    return none();
}

// The distinct values of one column of a Parquet object, read row group by
// row group from one download.
VF_DEF(ecoest_get_distinct, "ECOEST.get_distinct(self, str column: str, str bucket: str, str key: str) -> List[Any]",
       nullptr, ([[maybe_unused]] PyObject* self, PyObject* column, PyObject* bucket, PyObject* key)) {
    // Both checks run before the download, so a missing library gives the install hint, not an
    // attribute error on None.
    run(call{scope.global("_require_boto3"_n)});
    run(call{scope.global("_require_pyarrow"_n)});
    Ref s3 = call_method{scope.global("boto3"_n), "resource"_n, "s3"_n};
    Ref object = call_method{s3, "Object"_n, bucket, key};
    // The whole object is read into memory once. The Parquet reader then moves around in that
    // buffer without further requests, at the cost of holding the complete file during the scan.
    Ref body = call_method{item{call_method{object, "get"_n}, "Body"_n}, "read"_n};
    Ref reader = call_method{scope.global("pa"_n), "BufferReader"_n, body};
    Ref parquet_file = call_method{scope.global("pq"_n), "ParquetFile"_n, reader};
    // Shared by all row groups, so a date that occurs in several of them is kept once.
    Ref values = call{scope.global("set"_n)};
    Ref row_groups = call{scope.global("range"_n), attr(parquet_file, "num_row_groups"_n)};
    Ref bar = call{scope.global("tqdm"_n), row_groups};
    for (Ref i : iterate(bar)) {
        // Row groups are numbered from 0, the display from 1: the first pass shows 'Retrieving
        // snapshot dates 1'.
        run(call_method{bar, "set_description"_n, fstring({"Retrieving snapshot dates "_n, add{i, integer(1)}})});
        // Only the requested column is decoded, and one row group at a time, which keeps the
        // decoded data small even for a large file.
        Ref row_group = call_method{parquet_file, "read_row_group"_n, i, kw("columns"_n, make_list{column})};
        Ref column_values = call_method{call_method{row_group, "column"_n, column}, "to_pylist"_n};
        run(call_method{values, "update"_n, column_values});
    }
    // A set has no fixed order, so the list is unsorted. _load_snapshot takes a maximum and does
    // not rely on position.
    return call{scope.global("list"_n), values};
}

VF_DEF(ecoest_load_snapshot, "ECOEST._load_snapshot(self, str as_of_date: str = None)",
       "Retrieve the latest snapshot.\n        ", (PyObject* self, PyObject* as_of_date)) {
    Ref bucket = attr(self, "bucket"_n);
    Ref file_path = attr(self, "file_path"_n);
    Ref values = call_method{self, "get_distinct"_n, kw("column"_n, "dlSnapshotDate"_n), kw("bucket"_n, bucket),
                             kw("key"_n, file_path)};
    Ref dates = steal(PyList_New(0));
    // The values need a strftime method, as dates and timestamps have. As yyyymmdd text they can
    // be compared with the date the caller asked for.
    for (Ref value : iterate(values)) append(dates, call_method{value, "strftime"_n, "%Y%m%d"_n});
    Ref latest_date = call{scope.global("max"_n), dates};
    // Passing true keeps the date check in force even when assertions are off.
    Ref date = chosen_snapshot_date(scope, as_of_date, dates, latest_date, true);
    Ref s3_path = fstring({"s3://"_n, attr(self, "bucket"_n), "/"_n, attr(self, "file_path"_n)});
    Ref pd = scope.global("pd"_n);
    Ref snapshot = call_method{pd, "to_datetime"_n, date};
    if (!snapshot) return Ref();
    // read_parquet takes its filters as a list of (column, operator, value) tuples. With this one,
    // self.data holds the rows of a single snapshot, not the whole history.
    Ref filter = steal(PyTuple_Pack(3, "dlSnapshotDate"_n, "=="_n, snapshot.ptr()));
    Ref data = call_method{pd, "read_parquet"_n, s3_path, kw("filters"_n, make_list{filter})};
    set_attr{self, "data"_n, data};
    return none();
}

VF_DEF(ecoest_get_data,
       "ECOEST.get_data(self, list tickers: List[str], str start: str = None, str end: str = None) -> pd.DataFrame",
       nullptr, (PyObject* self, PyObject* tickers, PyObject* start, PyObject* end)) {
    // Both ends inclusive.
    Ref df = within_bounds<bit_and>(scope, attr(self, "data"_n), start, end, "economistSurveyTimestamp"_n, Py_GE,
                                    "economistSurveyTimestamp"_n, Py_LE);
    // rename returns a new frame, so the stored snapshot keeps the name column0 and the method can
    // be called repeatedly.
    Ref columns = steal(PyDict_New());
    set_item{columns, "column0"_n, "event_ticker"_n};
    df = call_method{df, "rename"_n, kw("columns"_n, columns)};
    // An empty list means no ticker filter, so all rows within the dates are returned.
    // PyList_GET_SIZE does not check its argument, which has to be a real list as the signature
    // declares.
    if (PyList_GET_SIZE(tickers) > 0)
        df = renumbered(item{df, call_method{item{df, "event_ticker"_n}, "isin"_n, tickers}});
    return df;
}

// --- module body -----------------------------------------------------------------------------------

void body(Body& b) {
    b.import("os");
    b.import_as("pandas", "pd");
    b.from_import("typing", {"Dict", "List", "Any", "Union", "Optional"});
    b.from_import("datetime", {"datetime", "timedelta"});
    b.from_import("tqdm", {"tqdm"});
    b.import("bisect");
    b.from_import("abc", {"ABC", "abstractmethod"});
    b.import("warnings");
    b.from_import("objstore", {"list_s3_objects", "read_from_s3"}, 1);

    // Placed after the imports above, so datetime, timedelta and bisect, which the date helpers
    // look up, are already bound in the module's globals.
    g_next_friday.declare(b.globals());
    g_closest_date.declare(b.globals());
    fast_paths::load();

    b.show_warnings_from_environment();
    // The service class and an instance of it are set up in the same step, so importing this
    // module where bql is installed also creates a service object, bq.
    b.guarded_import(PyExc_ModuleNotFoundError, {"bql_Service"}, "'bql' is not installed.", [&] {
        b.import("bql");
        b.set("bql_Service", attr(b.get("bql"), "Service"_n));
        b.set("bq", call{b.get("bql_Service")});
    });
    b.guarded_import(PyExc_ModuleNotFoundError, {"boto3"}, "'boto3' is not installed.", [&] { b.import("boto3"); });
    // Both names are listed together because _require_pyarrow tests each of them against None.
    b.guarded_import(PyExc_ModuleNotFoundError, {"pa", "pq"}, "'pyarrow' is not installed.", [&] {
        b.import_as("pyarrow", "pa");
        b.import_as("pyarrow.parquet", "pq");
    });

    for (const Def* d : {&_require_pyarrow, &_require_boto3, &get_next_friday, &find_closest_earlier_date,
                         &ticker_to_figi, &figi_to_ticker})
        b.def(*d);

    Ref abc_base = b.get("ABC");
    Ref abstract = b.get("abstractmethod");
    // Both methods are wrapped in abstractmethod, so Python refuses to create an instance of a
    // subclass until it defines _load_snapshot and get_data.
    Ref cloud_sets = b.cls("CloudSets", "\n    A base class for S3 data models.\n    ", {abc_base.get()})
                         .def(cloudsets_load_snapshot, {abstract.get()})
                         .def(cloudsets_get_data, {abstract.get()})
                         .make();

    // The two buckets are deployment settings: a deployment subclasses, or
    // rebinds SPLC.bucket / ECOEST.bucket.
    Ref dataset_names = steal(PyDict_New());
    // The keys are the accepted values of the dataset argument, and the values are folder names in
    // the bucket. A new key also needs a branch in get_data, or its rows are not filtered by
    // company.
    set_item{dataset_names, "supplier"_n, "supplyChainHistoryV2"_n};
    set_item{dataset_names, "customer"_n, "supplyChainHistoryV2"_n};
    set_item{dataset_names, "competitor"_n, "supplyChainCompetitorsHistory"_n};
    // A failure while filling the dictionary is only pending up to here; it is thrown now so that
    // SPLC is not built with an incomplete table.
    if (failed()) throw_error();
    b.cls("SPLC", "Supply Chain/Competitor APIs.", {cloud_sets.get()})
        .set("bucket", text("velmor-equity-alt-data"))
        .set("folder_path", text("alt_data/supply_chain/dl/datasets"))
        .set("dataset_names", dataset_names)
        .set("file_path_func", b.function(splc_file_path_func))
        .def(splc_init)
        .def(splc_get_distinct)
        .def(splc_load_snapshot)
        .def(splc_get_data)
        .make();

    // ECOEST has one fixed object holding all snapshots, where SPLC has one object per date. That
    // is why its dates come from a column and not from a listing of keys.
    b.cls("ECOEST", "Economist estimates APIs.", {cloud_sets.get()})
        .set("bucket", text("velmor-macro-alt-data"))
        .set("file_path",
             text("economistEstimates/economistEstimatesHistory/current_economistEstimatesHistory.parquet"))
        .def(ecoest_init)
        .def(ecoest_get_distinct)
        .def(ecoest_load_snapshot)
        .def(ecoest_get_data)
        .make();
}

}  // namespace

// These are the builtins that the functions above look up through scope.global.
VF_BUILTINS("ModuleNotFoundError", "ValueError", "list", "max", "range", "set", "str", "type");
VF_MODULE(cloud_sets, "velmor_data.from_s3.cloud_sets", "velmor_data/from_s3/cloud_sets", nullptr, body)
