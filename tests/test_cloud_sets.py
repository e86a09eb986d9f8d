"""velmor_data.from_s3.cloud_sets against moto's S3 server and the BQL stand-in.

The supply-chain snapshots and the estimates object are uploaded by
``dataset_fixtures`` into the buckets the classes name by default, so the
classes are used as a deployment would use them; tests that need a listing of
their own point a subclass at a bucket of their own.
"""

import datetime as dt
import os
import subprocess
import sys
import textwrap
import traceback
from datetime import datetime, timedelta

import botocore.exceptions
import pandas as pd
import pytest
from tqdm import tqdm

import bql
import dataset_fixtures as fx
from local_services import standins_env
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


def run_python(code, args=(), env_extra=None):
    env = standins_env()
    env.pop("SHOW_WARNINGS", None)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=120)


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
    result = run_python(HIDE.format(hidden=hidden), env_extra={"SHOW_WARNINGS": show})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # objstore warns about boto3 too: it loads first, under the same switch.
    assert lines == [repr(warned), state, boto3_guard, pyarrow_guard]


def test_without_pyarrow_estimates_fail_through_the_guards(datasets, s3_server):
    result = run_python(HIDE.format(hidden={"pyarrow", "boto3"}) + """
    print(attempt(cs.ECOEST))
    cs.boto3 = __import__("types").SimpleNamespace()
    print(attempt(cs.ECOEST))
    """)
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
    "2024-01-05", "20240230", "20241301", "2024013", "202401055", "00010105", "09991231", "99991231", "99991230",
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
