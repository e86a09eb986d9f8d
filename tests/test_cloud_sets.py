"""velmor_data.from_s3.cloud_sets against moto's S3 server and the BQL stand-in.

The supply-chain snapshots and the estimates object are uploaded by
``dataset_fixtures`` into the buckets the classes name by default, so the
classes are used as a deployment would use them; tests that need a listing of
their own point a subclass at a bucket of their own.
"""

import datetime as dt
import traceback
from datetime import datetime, timedelta

import botocore.exceptions
import pandas as pd
import pytest
from tqdm import tqdm

import bql
import dataset_fixtures as fx
from helpers import run_python
from velmor_data.from_s3 import cloud_sets as cs
from velmor_data.from_s3 import objstore

MODULE = "velmor_data.from_s3.cloud_sets"
SOURCE = "velmor_data/from_s3/cloud_sets"
AAPL, MSFT, NVDA = fx.figi("AAPL US Equity"), fx.figi("MSFT US Equity"), fx.figi("NVDA US Equity")


@pytest.fixture
def s3(s3_server):
    return s3_server.client()


@pytest.fixture
def datasets(s3_server, s3):
    """The default buckets of SPLC and ECOEST, filled once per server life."""
    if not s3_server.running:
        s3_server.start()
    names = {b["Name"] for b in s3.list_buckets().get("Buckets", [])}
    if cs.SPLC.bucket not in names:
        s3.create_bucket(Bucket=cs.SPLC.bucket)
        fx.put_supply_chain(s3, cs.SPLC.bucket)
    if cs.ECOEST.bucket not in names:
        s3.create_bucket(Bucket=cs.ECOEST.bucket)
        fx.put_estimates(s3, cs.ECOEST.bucket)


def splc_in(bucket, **attrs):
    return type("BucketSPLC", (cs.SPLC,), {"bucket": bucket, **attrs})


# --- the module body -------------------------------------------------------------------


def test_module_body_binds_its_names_in_order():
    names = [n for n in vars(cs) if not n.startswith("__")]
    assert names == ["os", "pd", "Dict", "List", "Any", "Union", "Optional", "datetime", "timedelta", "tqdm",
                     "bisect", "ABC", "abstractmethod", "warnings", "list_s3_objects", "read_from_s3",
                     "SHOW_WARNINGS", "bql", "bql_Service", "bq", "boto3", "pa", "pq", "_require_pyarrow",
                     "_require_boto3", "get_next_friday", "find_closest_earlier_date", "ticker_to_figi",
                     "figi_to_ticker", "CloudSets", "SPLC", "ECOEST"]
    assert cs.__doc__ is None
    assert cs.list_s3_objects is objstore.list_s3_objects and cs.read_from_s3 is objstore.read_from_s3
    assert cs.bql_Service is bql.Service and isinstance(cs.bq, bql.Service)
    assert (cs.datetime, cs.timedelta, cs.tqdm) == (datetime, timedelta, tqdm)
    assert cs.find_closest_earlier_date.__doc__.splitlines()[0] == (
        "find_closest_earlier_date(str target_date_str: str, list date_list: list[str]) -> Optional[str]")
    assert cs.get_next_friday.__doc__.endswith("    str: The date of the next Friday in 'yyyymmdd' format.")
    assert cs.ticker_to_figi.__annotations__ == {"tickers": "Union[List[str], str]", "bq": "bql_Service",
                                                 "return": "Dict[str, str]"}
    assert cs.SPLC._load_snapshot.__doc__ == (
        "SPLC._load_snapshot(self, str as_of_date: str = None)\n\nRetrieve the latest snapshot.\n        ")
    assert cs.ECOEST.get_data.__qualname__ == "ECOEST.get_data" and cs.ECOEST.get_data.__module__ == MODULE


def test_classes_and_their_attributes():
    assert type(cs.CloudSets).__name__ == "ABCMeta" and cs.CloudSets.__bases__ == (cs.ABC,)
    assert cs.CloudSets.__doc__ == "\n    A base class for S3 data models.\n    "
    assert cs.CloudSets.__abstractmethods__ == {"_load_snapshot", "get_data"}
    with pytest.raises(TypeError, match="^Can't instantiate abstract class CloudSets without an implementation "
                                        "for abstract methods '_load_snapshot', 'get_data'$"):
        cs.CloudSets()
    assert cs.CloudSets._load_snapshot(None) is None and cs.CloudSets.get_data(None, "x") is None

    assert (cs.SPLC.__doc__, cs.ECOEST.__doc__) == ("Supply Chain/Competitor APIs.", "Economist estimates APIs.")
    assert cs.SPLC.folder_path == "alt_data/supply_chain/dl/datasets"
    assert list(cs.SPLC.dataset_names.items()) == [("supplier", "supplyChainHistoryV2"),
                                                   ("customer", "supplyChainHistoryV2"),
                                                   ("competitor", "supplyChainCompetitorsHistory")]
    assert cs.ECOEST.file_path == fx.ESTIMATES_KEY
    f = cs.SPLC.file_path_func
    assert (f.__name__, f.__qualname__, f.__doc__) == ("<lambda>", "SPLC.<lambda>", None)
    assert f(None, "supplyChainHistoryV2", "20240105") == fx.snapshot_key("supplyChainHistoryV2", "20240105")
    assert f(None, dataset_name=1, file_date=None) == (
        "alt_data/supply_chain/dl/datasets/1/snapshots/None/distributions/1.csv.gz")


# --- loading with an optional package missing ---------------------------------------------

HIDE = """
    import importlib.abc, sys, warnings
    class Hide(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name in {hidden!r}:
                raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
    sys.meta_path.insert(0, Hide())
    warnings.simplefilter("always")
    with warnings.catch_warnings(record=True) as caught:
        from velmor_data.from_s3 import cloud_sets as cs
    print([str(w.message) for w in caught if w.category is UserWarning])
    def attempt(f, *args):
        try:
            return f(*args)
        except Exception as e:
            return f"{{type(e).__name__}}: {{e}}"
    print(cs.bql_Service is None, hasattr(cs, "bq"), cs.boto3 is None, cs.pa is None, cs.pq is None)
    print(attempt(cs._require_boto3))
    print(attempt(cs._require_pyarrow))
"""
BOTO3_MISSING = ("ModuleNotFoundError: boto3 is required for source='s3'. Install with: pip install boto3  or  "
                 "pip install velmor-data[s3]")
PYARROW_MISSING = ("ModuleNotFoundError: pyarrow is required for source='s3'. Install with: pip install pyarrow  or  "
                   "pip install velmor-data[s3]")


@pytest.mark.parametrize("hidden, show, warned, state, boto3_guard, pyarrow_guard", [
    ({"bql"}, "1", ["'bql' is not installed."], "True False False False False", "None", "None"),
    ({"bql"}, "true", [], "True False False False False", "None", "None"),
    ({"boto3"}, "1", ["'boto3' is not installed.", "'boto3' is not installed."], "False True True False False",
     BOTO3_MISSING, "None"),
    # pyarrow itself loads, its parquet module does not: both names go back to None.
    ({"pyarrow.parquet"}, "1", ["'pyarrow' is not installed."], "False True False True True", "None",
     PYARROW_MISSING),
    ({"pyarrow"}, "0", [], "False True False True True", "None", PYARROW_MISSING),
])
def test_load_with_an_optional_package_missing(s3_server, hidden, show, warned, state, boto3_guard, pyarrow_guard):
    result = run_python(HIDE.format(hidden=hidden), env={"SHOW_WARNINGS": show}, standins=True)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # objstore warns about boto3 too: it loads first, under the same switch.
    assert lines == [repr(warned), state, boto3_guard, pyarrow_guard]


def test_without_pyarrow_estimates_fail_through_the_guards(datasets, s3_server):
    result = run_python(HIDE.format(hidden={"pyarrow", "boto3"}) + """
    print(attempt(cs.ECOEST))
    cs.boto3 = __import__("types").SimpleNamespace()
    print(attempt(cs.ECOEST))
    """, standins=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == [BOTO3_MISSING, PYARROW_MISSING]


# --- date helpers ---------------------------------------------------------------------------


def next_friday_twin(date_string):
    date = datetime.strptime(date_string, "%Y%m%d")
    days_ahead = (4 - date.weekday()) % 7
    if days_ahead == 0:
        days_ahead = 7
    return (date + timedelta(days=days_ahead)).strftime("%Y%m%d")


def outcome(f, *args):
    try:
        return f(*args)
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)


@pytest.mark.parametrize("date_string, expected", [
    ("20240103", "20240105"), ("20240105", "20240112"), ("20240106", "20240112"), ("20241227", "20250103"),
    ("20240229", "20240301"), ("20231231", "20240105"), ("20240228", "20240301"), ("19000226", "19000302"),
])
def test_get_next_friday(date_string, expected):
    assert cs.get_next_friday(date_string) == expected


@pytest.mark.parametrize("date_string", [
    "2024-01-05", "20240230", "20241301", "2024013", "202401055", "00010105", "09991231", "09990101", "99991231",
    "99991230",
    "\uff12\uff10\uff12\uff14\uff10\uff11\uff10\uff13", " 2024010", "2024 1 5", "",
])
def test_get_next_friday_matches_strptime_on_unusual_texts(date_string):
    assert outcome(cs.get_next_friday, date_string) == outcome(next_friday_twin, date_string)


def test_get_next_friday_argument_and_rebound_names(monkeypatch):
    with pytest.raises(TypeError, match=r"^Argument 'date_string' has incorrect type \(expected str, got NoneType\)$"):
        cs.get_next_friday(None)

    class Shifted(datetime):
        @classmethod
        def strptime(cls, text, fmt):
            return datetime.strptime(text, fmt) + timedelta(days=1)

    monkeypatch.setattr(cs, "datetime", Shifted)
    assert cs.get_next_friday("20240104") == "20240112"  # read as the 5th, a Friday
    monkeypatch.undo()
    monkeypatch.setattr(cs, "timedelta", lambda days: timedelta(days=days + 1))
    assert cs.get_next_friday("20240103") == "20240106"


DATES = ["20240101", "20240105", "20240112"]


@pytest.mark.parametrize("target, dates, expected", [
    ("20240108", DATES, "20240105"), ("20240105", DATES, "20240105"), ("20231231", DATES, None),
    ("20240120", DATES, "20240112"), ("20240101", [], None), ("", DATES, None),
    ("20240105x", DATES, "20240105"), ("2024010", DATES, None), ("2024010\u00e9", ["2024010", "2024010z", "2024011"],
                                                                 "2024010z"),
    ("\u00e9t\u00e9", ["abc", "\u00e9t\u00e9", "\u00e9t\u00e9s", "\U0001f600"], "\u00e9t\u00e9"),
])
def test_find_closest_earlier_date(target, dates, expected):
    assert cs.find_closest_earlier_date(target, dates) == expected


class Loud(str):
    pass


class Below:
    """Compares as lying before every text."""

    def __gt__(self, other):
        return False


def test_find_closest_earlier_date_checks_and_rebinding(monkeypatch):
    with pytest.raises(TypeError, match=r"^Argument 'date_list' has incorrect type \(expected list, got tuple\)$"):
        cs.find_closest_earlier_date("20240101", tuple(DATES))
    # The item found must be an exact str (or None).
    with pytest.raises(TypeError, match=r"^Expected str, got Below$"):
        cs.find_closest_earlier_date("20240106", ["20240101", Below()])
    with pytest.raises(TypeError, match=r"^Expected str, got Loud$"):
        cs.find_closest_earlier_date("20240106", ["20240101", Loud("20240105")])
    assert cs.find_closest_earlier_date("20240106", ["20240101"]) == "20240101"
    with pytest.raises(TypeError, match="'<' not supported"):
        cs.find_closest_earlier_date("20240106", [1, 2])

    seen = []

    class Bisect:
        @staticmethod
        def bisect_right(a, x):
            seen.append((a, x))
            return 1

    monkeypatch.setattr(cs, "bisect", Bisect)
    assert cs.find_closest_earlier_date("20991231", DATES) == "20240101"
    assert seen == [(DATES, "20991231")]


# --- FIGI and ticker mapping ---------------------------------------------------------------


@pytest.mark.parametrize("tickers, universe", [
    ("ABC US Equity", "['ABC US Equity']"),
    (["ABC US Equity"], "['ABC US Equity']"),
    (["ABC US Equity", "DEF LN Equity"], "['ABC US Equity', 'DEF LN Equity']"),
    (("ABC US Equity", "DEF LN Equity"), "('ABC US Equity', 'DEF LN Equity')"),
    (Loud("ABC US Equity"), "ABC US Equity"),  # a str subclass goes in bare
    (["Bob's US Equity"], "[\"Bob's US Equity\"]"),
])
def test_query_texts(tickers, universe):
    bq = bql.Service()
    cs.ticker_to_figi(tickers, bq)
    cs.figi_to_ticker(tickers, bq)
    assert bq.queries == [f"get(ID_BB_GLOBAL) for({universe})",
                          f"get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for({universe})"]


def test_mapping_both_ways():
    bq = bql.Service()
    assert cs.ticker_to_figi("ABC US Equity", bq) == cs.ticker_to_figi(["ABC US Equity"], bq) == {
        "ABC US Equity": fx.figi("ABC US Equity")}
    back = cs.figi_to_ticker([AAPL, fx.UNKNOWN_FIGI, NVDA], bq)
    assert list(back) == [AAPL, fx.UNKNOWN_FIGI, NVDA]
    assert back[AAPL] == "AAPL US Equity" and back[NVDA] == "NVDA US Equity" and pd.isna(back[fx.UNKNOWN_FIGI])

    class Reordered(bql.Service):
        """Answers the three fields in another order: they are taken by name."""

        def _answer_query(self, text):
            response = super()._answer_query(text)
            response._results.reverse()
            return response

    assert cs.figi_to_ticker(AAPL, Reordered()) == {AAPL: "AAPL US Equity"}
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'execute'"):
        cs.ticker_to_figi("ABC US Equity", None)


# --- SPLC --------------------------------------------------------------------------------------


def test_splc_loads_the_latest_snapshot_or_the_one_asked_for(datasets):
    latest = cs.SPLC()
    assert (latest.dataset, latest.dataset_name, latest.bq) == ("supplier", "supplyChainHistoryV2", None)
    assert set(latest.data["SNAPSHOT"].astype(str)) == {"20240119"}
    assert list(latest.data.columns) == list(fx.relationship_frame(fx.RELATIONSHIPS, "x").columns)
    start = latest.data["RELTNSHP_START_DT"]
    assert start.iloc[0] == dt.date(2019, 3, 1) and type(start.iloc[0]) is dt.date
    assert pd.isna(latest.data["RELTNSHP_END_DT"].iloc[0])
    dashed, plain = cs.SPLC("2024-01-05"), cs.SPLC(as_of_date="20240105", dataset="customer")
    assert set(dashed.data["SNAPSHOT"].astype(str)) == set(plain.data["SNAPSHOT"].astype(str)) == {"20240105"}
    assert dashed.get_distinct() == ["20231229", "20240105", "20240112", "20240119"]
    competitors = cs.SPLC(dataset="competitor")
    assert competitors.dataset_name == "supplyChainCompetitorsHistory" and set(competitors.data["RELATIONSHIP"]) == {
        "COMPETITOR"}


def test_splc_reads_a_big_snapshot_in_chunks(datasets, capsys):
    big = cs.SPLC(as_of_date="20231229")
    assert len(big.data) == fx.BIG_ROWS + len(fx.RELATIONSHIPS)
    assert list(big.data.index[:3]) == [0, 1, 2] and big.data.index[-1] == len(big.data) - 1
    assert "3 chunks" in capsys.readouterr().err


def test_splc_construction_failures(datasets, s3_bucket, s3):
    with pytest.raises(ValueError, match=r"^`dataset`=suppliers is invalid\. Only `suppliers` or `customers` or "
                                         r"`competitors` are allowed\.$"):
        cs.SPLC(dataset="suppliers")
    with pytest.raises(TypeError, match=r"^Argument 'dataset' has incorrect type \(expected str, got NoneType\)$"):
        cs.SPLC(dataset=None)
    with pytest.raises(AssertionError) as info:
        cs.SPLC("2024-01-06")
    assert str(info.value) == ("20240106 is not valid. Valid snapshot dates: "
                               "['20231229', '20240105', '20240112', '20240119'].")
    with pytest.raises(ValueError, match=r"^max\(\) iterable argument is empty$"):
        splc_in(s3_bucket)()
    s3.put_object(Bucket=s3_bucket, Key="short/supplyChainHistoryV2/a.csv.gz", Body=b"")
    with pytest.raises(ValueError, match=r"^need more than 3 values to unpack$"):
        splc_in(s3_bucket, folder_path="short")()


def test_splc_under_optimisation_reads_the_missing_snapshot(datasets, s3_server):
    # Without assertions the unlisted date goes to S3, which has no such object.
    result = run_python("""
        import botocore.exceptions
        from velmor_data.from_s3 import cloud_sets as cs
        try:
            cs.SPLC("20240106")
        except botocore.exceptions.ClientError as e:
            print(e.response["Error"]["Code"])
    """, args=("-O",), standins=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["NoSuchKey"]


def test_splc_counts_a_date_once_per_object_and_reads_through_the_instance(s3_bucket, s3):
    fx.put_supply_chain(s3, s3_bucket, dates=("20240105", "20240112"), big_date=None)
    extra = fx.snapshot_key("supplyChainHistoryV2", "20240112").replace(".csv.gz", ".manifest")
    s3.put_object(Bucket=s3_bucket, Key=extra, Body=b"")
    cls = splc_in(s3_bucket)
    assert cls().get_distinct() == ["20240105", "20240112", "20240112"]

    seen = []

    class Recording(cls):
        file_path_func = staticmethod(lambda **kw: seen.append(kw) or fx.snapshot_key(kw["dataset_name"], "20240105"))

    assert set(Recording("20240112").data["SNAPSHOT"].astype(str)) == {"20240105"}
    assert seen == [{"dataset_name": "supplyChainHistoryV2", "file_date": "20240112"}]


def rows_of(frame):
    return list(zip(frame["ID_BB_GLOBAL"], frame["RELATIONSHIP"], frame["RELATED_FIGI"]))


@pytest.fixture
def supplier(datasets):
    return cs.SPLC()


@pytest.mark.parametrize("start, end, kept", [
    # start and end: started by the start date OR still on at the end date.
    ("2020-01-01", "2023-10-01", [0, 1, 4, 6]),  # row 1 ended in 2018 and stays
    ("2020-01-01", "2024-01-01", [0, 1]),  # open-ended relationships compare false
    ("2019-02-28", None, [1]),
    ("2019-03-01", None, [0, 1]),
    (None, "2023-09-30", [2, 4, 6]),
    (None, "2023-12-31", [4, 6]),
])
def test_splc_get_data_date_bounds_without_a_service(supplier, start, end, kept):
    data = supplier.data
    result = supplier.get_data(["ignored"], start, end)
    assert rows_of(result) == rows_of(data.iloc[kept])
    assert list(result.index) == list(range(len(kept))) and list(result.columns) == list(data.columns)
    assert supplier.data is data and len(data) == len(fx.RELATIONSHIPS)


def test_splc_get_data_without_bounds_or_service_is_the_stored_frame(supplier):
    assert supplier.get_data([], None, None) is supplier.data
    with pytest.raises(TypeError, match=r"^Argument 'start' has incorrect type \(expected str, got int\)$"):
        supplier.get_data([], 2020, None)
    with pytest.raises(TypeError, match=r"^Argument 'tickers' has incorrect type \(expected list, got tuple\)$"):
        supplier.get_data((), None, None)
    with pytest.raises(TypeError, match=r"^get_data\(\) takes exactly 4 positional arguments \(2 given\)$"):
        supplier.get_data([])


@pytest.mark.parametrize("dataset, tickers, expected", [
    ("supplier", ["AAPL US Equity"], [("AAPL US Equity", "NVDA US Equity"), ("AAPL US Equity", "DEF LN Equity"),
                                      ("AAPL US Equity", "7203 JT Equity")]),
    ("customer", ["AAPL US Equity", "MSFT US Equity"], [("AAPL US Equity", "ABC US Equity"),
                                                        ("MSFT US Equity", "AAPL US Equity")]),
    ("supplier", ["ABC US Equity"], [("ABC US Equity", None)]),  # related FIGI unknown to the service
    ("competitor", "AAPL US Equity", [("AAPL US Equity", "MSFT US Equity")]),
])
def test_splc_get_data_labels_tickers_with_two_queries(datasets, dataset, tickers, expected):
    bq = bql.Service()
    splc = cs.SPLC(dataset=dataset, bq=bq)
    result = splc.get_data(tickers if isinstance(tickers, list) else [tickers], None, None)
    labelled = [(t, None if pd.isna(r) else r) for t, r in zip(result["TICKER"], result["RELATED_TICKER"])]
    assert labelled == expected
    assert set(result["RELATIONSHIP"]) == {dataset.upper()}
    assert list(result.columns)[-2:] == ["TICKER", "RELATED_TICKER"] and "TICKER" not in splc.data
    assert len(bq.queries) == 2 and bq.queries[1] == (
        f"get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for({list(result['RELATED_FIGI'])})")


def test_splc_get_data_sends_the_related_query_when_nothing_matches(datasets):
    bq = bql.Service()
    result = cs.SPLC(dataset="customer", bq=bq).get_data(["DEF LN Equity"], "2019-01-01", None)
    assert len(result) == 0 and list(result.columns)[-2:] == ["TICKER", "RELATED_TICKER"]
    assert bq.queries == ["get(ID_BB_GLOBAL) for(['DEF LN Equity'])",
                          "get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for([])"]


def test_splc_get_data_with_an_unknown_dataset_kind_leaves_the_snapshot_alone(datasets):
    splc = cs.SPLC(bq=bql.Service())
    splc.dataset = "partner"
    stored = splc.data.copy()
    result = splc.get_data(["AAPL US Equity"], None, None)
    assert len(result) == len(stored) and result is not splc.data
    pd.testing.assert_frame_equal(splc.data, stored)


# --- ECOEST -------------------------------------------------------------------------------------


@pytest.fixture
def estimates(datasets):
    return cs.ECOEST()


def test_ecoest_loads_one_snapshot(estimates):
    expected = fx.estimates_frame()
    assert set(estimates.data["dlSnapshotDate"]) == {pd.Timestamp("2024-01-26")}
    assert len(estimates.data) == (expected["dlSnapshotDate"] == pd.Timestamp("2024-01-26")).sum()
    dashed, plain = cs.ECOEST("2024-01-05"), cs.ECOEST("20240105")
    pd.testing.assert_frame_equal(dashed.data, plain.data)
    assert set(plain.data["dlSnapshotDate"]) == {pd.Timestamp("2024-01-05")}


def test_ecoest_unlisted_date_fails(estimates):
    with pytest.raises(AssertionError) as info:
        cs.ECOEST("2024-01-06")
    message = str(info.value)
    assert message.startswith("20240106 is not valid. Valid snapshot dates: [") and message.endswith("'].")
    assert sorted(eval(message[message.index("["):-1])) == list(fx.ESTIMATE_SNAPSHOTS)


def test_ecoest_unlisted_date_under_optimisation_raises_value_error(datasets, s3_server):
    # Without assertions the date is still checked: an empty snapshot would
    # pass for a loaded one.
    result = run_python("""
        from velmor_data.from_s3 import cloud_sets as cs
        for date in ("2024-01-06", "20240112"):
            try:
                print(len(cs.ECOEST(date).data))
            except Exception as e:
                print(type(e).__name__, str(e)[:45])
    """, args=("-O",), standins=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["ValueError 20240106 is not valid. Valid snapshot dates: ", "18"]


def test_ecoest_get_distinct_scans_row_groups_under_a_bar(estimates, monkeypatch):
    bars = []

    class RecordingBar(tqdm):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.descriptions = []
            bars.append((args, kwargs, self.descriptions))

        def set_description(self, desc=None, refresh=True):
            self.descriptions.append(desc)
            super().set_description(desc, refresh)

    monkeypatch.setattr(cs, "tqdm", RecordingBar)
    names = estimates.get_distinct("column0", cs.ECOEST.bucket, cs.ECOEST.file_path)
    assert sorted(names) == sorted({e.ticker for e in fx._reference.EVENTS[:6]})
    ((args, kwargs, descriptions),) = bars
    assert list(args[0]) == [0, 1, 2, 3] and kwargs == {}
    assert descriptions == [f"Retrieving snapshot dates {i}" for i in (1, 2, 3, 4)]


def test_ecoest_get_distinct_reads_any_object(estimates, s3_bucket, s3):
    fx.put_estimates(s3, s3_bucket, key="elsewhere.parquet", row_group_size=1000)
    assert sorted(estimates.get_distinct(key="elsewhere.parquet", bucket=s3_bucket, column="economistName")) == [
        "Ada Economics", "Basel Research", "Crane & Co"]
    with pytest.raises(botocore.exceptions.ClientError, match="NoSuchKey"):
        estimates.get_distinct("column0", s3_bucket, "missing.parquet")


@pytest.mark.parametrize("start, end", [
    (None, None), ("2024-01-20", "2024-01-22"), ("2024-01-22", None), (None, "2024-01-21"), ("2024-01-25", "2024-01-19"),
])
def test_ecoest_get_data_date_bounds_are_inclusive(estimates, start, end):
    data = estimates.data
    result = estimates.get_data([], start, end)
    survey = data["economistSurveyTimestamp"]
    keep = pd.Series(True, index=data.index)
    if start is not None:
        keep &= survey >= dt.date.fromisoformat(start)
    if end is not None:
        keep &= survey <= dt.date.fromisoformat(end)
    expected = data[keep].rename(columns={"column0": "event_ticker"})
    if start is not None or end is not None:
        expected = expected.reset_index(drop=True)
    pd.testing.assert_frame_equal(result, expected)
    assert "column0" in estimates.data and result is not estimates.data
    if end == "2024-01-21":
        assert (result["economistSurveyTimestamp"] == dt.date(2024, 1, 21)).any()


def test_ecoest_get_data_by_event_ticker(estimates):
    result = estimates.get_data(["NFP TCH Index", "CPI CHNG Index", "NOPE Index"], end="2024-01-24")
    assert set(result["event_ticker"]) == {"NFP TCH Index", "CPI CHNG Index"}
    assert list(result.index) == list(range(len(result)))
    with pytest.raises(TypeError, match=r"^Argument 'end' has incorrect type \(expected str, got datetime\.date\)$"):
        estimates.get_data([], end=dt.date(2024, 1, 1))


# --- tracebacks --------------------------------------------------------------------------------


def entries(info):
    return [(f.name, f.filename) for f in traceback.extract_tb(info.value.__traceback__)
            if f.filename.startswith("velmor_data/")]


def test_traceback_entries_name_the_methods(datasets, s3_bucket):
    with pytest.raises(ValueError) as info:
        splc_in(s3_bucket)()
    assert entries(info) == [(f"{MODULE}.SPLC.__init__", SOURCE), (f"{MODULE}.SPLC._load_snapshot", SOURCE)]
    with pytest.raises(botocore.exceptions.ClientError) as info:
        type("Elsewhere", (cs.ECOEST,), {"bucket": s3_bucket})()
    assert entries(info) == [(f"{MODULE}.ECOEST.__init__", SOURCE), (f"{MODULE}.ECOEST._load_snapshot", SOURCE),
                             (f"{MODULE}.ECOEST.get_distinct", SOURCE)]

    class NoTickers(bql.Service):
        def _answer_query(self, text):
            if text.startswith("get(TICKER"):
                return bql.Response([bql.SingleResult("X", pd.DataFrame({"X": []}))])
            return super()._answer_query(text)

    with pytest.raises(KeyError, match="TICKER") as info:
        cs.SPLC(bq=NoTickers()).get_data(["AAPL US Equity"], None, None)
    assert entries(info) == [(f"{MODULE}.SPLC.get_data", SOURCE), (f"{MODULE}.figi_to_ticker", SOURCE)]
