"""velmor_data.from_bqia.barfeed against the intraday and BQL stand-ins."""

import datetime as dt
import sys
import traceback

import pandas as pd
import pytz
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import bloomberg.bquant.intraday as bqia
import bql
import bqia_reference as ref
import reference_data
from helpers import run_python
from test_fast_paths import outcome
from velmor_data.from_bqia import barfeed, ecocal

pytestmark = pytest.mark.filterwarnings("error")

MODULE = "velmor_data.from_bqia.barfeed"
NY = "America/New_York"


@pytest.fixture(autouse=True)
def fresh_intraday():
    bqia.reset()
    yield
    bqia.reset()


def figi(parsekey):
    return reference_data.DEFAULT.security(parsekey).figi


def calendar(rows, tz=NY):
    """A calendar frame as get_eco_calendar_data gives it: (event name, time text)."""
    return pd.DataFrame({
        "EVENT_NAME": [r[0] for r in rows],
        "event_datetime": [pd.Timestamp(r[1], tz=tz) for r in rows],
        "ACTUAL": [1.0 + i for i in range(len(rows))],
    }, index=pd.Index(["US"] * len(rows), name="ID"))


def bars(rows, tz=NY):
    """A bars frame: (security, time text, key, close)."""
    return pd.DataFrame({
        "security": [r[0] for r in rows],
        "datetime": [pd.Timestamp(r[1], tz=tz) for r in rows],
        "key": [r[2] for r in rows],
        "close": [r[3] for r in rows],
    })


# --- load --------------------------------------------------------------------------------

def test_namespace_defaults_and_imports():
    names = [n for n in vars(barfeed) if not n.startswith("__")]
    assert names == ["os", "warnings", "pd", "dt", "pytz", "re", "BusinessDay", "DateOffset", "timedelta",
                     "SHOW_WARNINGS", "bqia", "bql", "bq", "get_figi_to_id_mapping", "round_event_datetime",
                     "PACKAGES", "get_id_mapping", "get_roll_config", "set_intraday_config", "get_intraday_bars",
                     "get_event_metadata", "filter_bars_around_events"]
    assert barfeed.__doc__ is None and barfeed.bqia is bqia
    assert barfeed.PACKAGES == ["macro", "equity", "fixed-income"]
    assert barfeed.bq is not ecocal.bq
    assert barfeed.round_event_datetime is ecocal.round_event_datetime
    assert barfeed.get_figi_to_id_mapping is ecocal.get_figi_to_id_mapping
    assert barfeed.get_event_metadata.__doc__ == "get_event_metadata(df_calendar, pre_event_window=-5, post_event_window=10)"
    assert barfeed.get_roll_config.__doc__.endswith(
        "    Dictionary of the input futures. \n    Key is the custom name (user-defined) of the future roll.\n"
        "    Value is a tuple of (future_root, yellow_key, roll_offset)\n    \nReturns:\n    FuturesRollFactory")
    assert barfeed.get_id_mapping.__doc__.endswith("    \nReturns:\n    DataFrame contains: custom, figi, parsekey")
    assert barfeed.set_intraday_config.__doc__.endswith("\n\nfunction to set bqintraday config\n    ")


def test_guard_warnings_in_order_without_the_platforms():
    code = """
        import sys, warnings
        sys.modules["bql"] = None
        sys.modules["bloomberg"] = None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from velmor_data.from_bqia import barfeed
        for w in caught:
            print(w.category.__name__, w.message)
        for call in (lambda: barfeed.set_intraday_config(), lambda: barfeed.get_id_mapping({"a": ("b", "")})):
            try:
                call()
            except NameError as e:
                print(e)
    """
    out = run_python(code, env={"SHOW_WARNINGS": "1"}, standins=True)
    assert out.stdout.splitlines() == [
        "UserWarning [bqia] 'bqia' is not installed.", "UserWarning 'bql' is not installed.",
        "UserWarning [bqia] 'bql' is not installed.", "name 'bqia' is not defined", "name 'bq' is not defined",
    ], out.stderr


# --- 7.1 configuration ----------------------------------------------------------------------

def test_get_id_mapping_rows_and_pricing_sources():
    frame = barfeed.get_id_mapping({"spx": ("spx index", ""), "aapl": ["AAPL US Equity", "BGN"],
                                    "apple": ("AAPL US Equity", "CBBT"), "nope": ("NOPE US Equity", "")})
    assert list(frame.columns) == ["custom", "parsekey", "figi"]
    assert frame.to_dict("records") == [
        {"custom": "spx", "parsekey": "spx index", "figi": figi("SPX Index")},
        {"custom": "aapl", "parsekey": "AAPL US Equity", "figi": figi("AAPL US Equity") + ".BGN"},
        {"custom": "apple", "parsekey": "AAPL US Equity", "figi": figi("AAPL US Equity") + ".CBBT"},
    ]
    (request,) = barfeed.bq.requests[-1:]
    assert request.universe.ids == ["spx index", "AAPL US Equity", "AAPL US Equity", "NOPE US Equity"]
    assert request.items["figi"].name == "id_bb_global" and request.items["figi"].ops == (("droppe", None),)


@pytest.mark.parametrize("value, error, message", [
    (None, AttributeError, "'NoneType' object has no attribute 'keys'"),
    ({"a": ("spx index",)}, IndexError, "tuple index out of range"),
])
def test_get_id_mapping_failures(value, error, message):
    with pytest.raises(error, match=message):
        barfeed.get_id_mapping(value)


@pytest.mark.parametrize("value, error, message", [
    (("ES", "Index"), ValueError, "^need more than 2 values to unpack$"),
    (("ES",), ValueError, "^need more than 1 value to unpack$"),
    ((), ValueError, "^need more than 0 values to unpack$"),
    (("ES", "Index", 1, 2), ValueError, r"^too many values to unpack \(expected 3\)$"),
    (5, TypeError, "not iterable"),
])
def test_get_roll_config_unpacking(value, error, message):
    with pytest.raises(error, match=message):
        barfeed.get_roll_config({"es": value})


def test_get_roll_config_builds_the_factory():
    factory = barfeed.get_roll_config({"es": ("ES", "Index", 1), "ty": ["TY", "Comdty", 2]})
    assert isinstance(factory, bqia.FuturesRollFactory)
    assert factory.roll_configs == {"es": bqia.FuturesRollConfig("ES", "Index", pd.DateOffset(1)),
                                    "ty": bqia.FuturesRollConfig("TY", "Comdty", pd.DateOffset(2))}
    assert barfeed.get_roll_config({}).roll_configs == {}
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        barfeed.get_roll_config(None)


def test_set_intraday_config_keys_and_shared_default():
    barfeed.set_intraday_config()
    barfeed.set_intraday_config()
    (_, (first,)), (_, (second,)) = bqia.CALLS
    assert list(first) == ["enabled_packages"] and first["enabled_packages"] == ["equity", "macro", "fixed-income"]
    assert first["enabled_packages"] is second["enabled_packages"]
    mapping = barfeed.get_id_mapping({"spx": ("spx index", "")})
    factory = barfeed.get_roll_config({"es": ("ES", "Index", 1)})
    packages = ["equity"]
    assert barfeed.set_intraday_config(mapping, factory, packages) is None
    assert list(bqia.CONFIG) == ["security_id_mapping", "futures_roll_factory", "enabled_packages"]
    assert bqia.CONFIG["security_id_mapping"] is mapping and bqia.CONFIG["enabled_packages"] is packages


# --- 7.2 bars ------------------------------------------------------------------------------------

def get_bars_calls():
    return [args for name, args in bqia.CALLS if name == "get_bars"]


def test_get_intraday_bars_defaults():
    df = barfeed.get_intraday_bars()
    assert get_bars_calls() == [dict(securities=["spx"], security_id_type="custom", start="2024-06-01",
                                     end="2024-07-01", tz=None, downsample_freq=None)]
    assert list(bqia.CONFIG) == ["security_id_mapping", "enabled_packages"]
    assert list(df.columns[-2:]) == ["short_name", "parsekey"]
    assert set(df["short_name"]) == {"S&P 500 INDEX"} and set(df["parsekey"]) == {"SPX Index"}


def test_get_intraday_bars_futures_and_nothing():
    df = barfeed.get_intraday_bars(dict_sec_pcs=None, dict_fut={"es1": ("ES", "Index", 1)}, tz=NY,
                                   start="2024-06-03", end="2024-06-04")
    assert get_bars_calls()[-1]["securities"] == ["es1"]
    assert list(bqia.CONFIG) == ["futures_roll_factory", "enabled_packages"]
    assert set(df["short_name"]) == {"S&P500 EMINI FUT  Sep24"} and str(df["datetime"].dt.tz) == NY
    empty = barfeed.get_intraday_bars(dict_sec_pcs=None, add_description=False)
    assert get_bars_calls()[-1]["securities"] == [] and list(bqia.CONFIG) == ["enabled_packages"]
    assert empty.empty


def test_get_intraday_bars_without_description_returns_the_package_frame(monkeypatch):
    made = []
    real = bqia.get_bars
    monkeypatch.setattr(bqia, "get_bars", lambda **kw: made.append(real(**kw)) or made[-1])
    before = len(barfeed.bq.requests) + len(ecocal.bq.requests)
    df = barfeed.get_intraday_bars(add_description=0, security_id_type="figi", start="2024-06-03",
                                   end="2024-06-04")
    assert df is made[0] and "short_name" not in df.columns
    assert get_bars_calls()[-1]["securities"] == [figi("SPX Index")]
    assert len(barfeed.bq.requests) + len(ecocal.bq.requests) == before + 1  # the FIGI request only


class TypedAnswers(bql.Service):
    """Answers field requests in a column of the given dtype: a missing name comes as None
    (object), pd.NA ("string") or NaN ("str")."""

    def __init__(self, dtype):
        super().__init__()
        self.dtype = dtype

    def _field_frame(self, ids, column, item):
        frame = super()._field_frame(ids, column, item)
        return frame.astype({column: self.dtype})


@pytest.mark.parametrize("dtype", [object, "string", "str"])
def test_get_intraday_bars_missing_name_falls_back_to_the_figi(monkeypatch, dtype):
    es1 = reference_data.DEFAULT.security("ES1 Index")
    monkeypatch.setattr(bqia, "REFERENCE", reference_data.DEFAULT.with_changes(
        futures_front={("ES", "Index"): "ES1 Index"}))
    monkeypatch.setattr(ecocal, "bq", TypedAnswers(dtype))
    df = barfeed.get_intraday_bars(dict_sec_pcs=None, dict_fut={"es": ("ES", "Index", 1)}, start="2024-06-03",
                                   end="2024-06-04")
    assert set(df["short_name"]) == {es1.figi} and set(df["parsekey"]) == {"ES1 Index"}


# --- 7.2 event windows -------------------------------------------------------------------------------

def test_event_grid_default_window_and_rounding():
    for time in ("2024-06-07 08:30:00", "2024-06-07 08:30:45"):
        grid = barfeed.get_event_metadata(calendar([("NFP", time)]))
        assert list(grid.columns) == ["EVENT_NAME", "event_datetime", "datetime", "time_diff"]
        assert grid["time_diff"].tolist() == list(range(-5, 11))
        assert grid["datetime"].iloc[0] == pd.Timestamp("2024-06-07 08:25", tz=NY)
        assert grid["datetime"].iloc[-1] == pd.Timestamp("2024-06-07 08:40", tz=NY)
        assert set(grid["event_datetime"]) == {pd.Timestamp("2024-06-07 08:30", tz=NY)}


def test_event_grid_duplicates_windows_and_empty():
    two = barfeed.get_event_metadata(calendar([("CPI", "2024-06-12 08:30:10"), ("CPI", "2024-06-12 08:30:50")]))
    assert len(two) == 32 and two["datetime"].value_counts().eq(2).all()
    point = barfeed.get_event_metadata(calendar([("A", "2024-06-12 08:30"), ("B", "2024-06-12 10:00")]), 0, 0)
    assert point["time_diff"].tolist() == [0, 0] and (point["datetime"] == point["event_datetime"]).all()
    assert barfeed.get_event_metadata(calendar([("A", "2024-06-12 08:30")]), 3, 1).empty
    empty = barfeed.get_event_metadata(calendar([]))
    assert empty.empty and list(empty.columns) == ["EVENT_NAME", "event_datetime", "datetime", "time_diff"]
    # Windows whose width overflows a C integer (UBSan aborts on the overflow).
    assert barfeed.get_event_metadata(calendar([]), -2**63, 2**63 - 1).empty
    with pytest.raises(TypeError):
        barfeed.get_event_metadata(calendar([("A", "2024-06-12 08:30")]), -1.5, 2)


def test_event_grid_orders_events_by_first_appearance():
    cal = calendar([("B", "2024-06-12 10:00"), ("A", "2024-06-12 08:30"), ("B", "2024-06-11 10:00")])
    grid = barfeed.get_event_metadata(cal, 0, 1)
    assert list(zip(grid["EVENT_NAME"], grid["event_datetime"].dt.day, grid["time_diff"])) == [
        ("B", 12, 0), ("B", 12, 1), ("B", 11, 0), ("B", 11, 1), ("A", 12, 0), ("A", 12, 1)]


def test_filter_keeps_bars_on_the_grid_with_a_key():
    cal = calendar([("NFP", "2024-06-07 08:30")])
    df = barfeed.filter_bars_around_events(bars([
        ("F2", "2024-06-07 08:31", "msft", 2.0),
        ("F1", "2024-06-07 08:31", "aapl", 1.0),
        ("F1", "2024-06-07 08:32", None, 9.0),       # no key: dropped
        ("F1", "2024-06-07 09:30", "aapl", 3.0),     # off the grid
        ("F1", "2024-06-07 08:25", "aapl", 4.0),
    ]), cal)
    assert list(df.columns) == ["EVENT_NAME", "event_datetime", "time_diff", "datetime", "security", "key",
                                "close", "ID", "ACTUAL"]
    assert list(zip(df["key"], df["time_diff"], df["close"])) == [("aapl", -5, 4.0), ("aapl", 1, 1.0),
                                                                 ("msft", 1, 2.0)]
    assert (df["ACTUAL"] == 1.0).all() and (df["ID"] == "US").all()


def test_filter_looks_up_get_event_metadata_and_reports_overlaps(monkeypatch):
    cal = calendar([("NFP", "2024-06-07 08:30")])
    b = bars([("F1", "2024-06-07 08:30", "aapl", 1.0)])
    with pytest.raises(ValueError, match="columns overlap"):
        barfeed.filter_bars_around_events(b.assign(time_diff=1), cal)
    with pytest.raises(KeyError):
        barfeed.filter_bars_around_events(b.drop(columns=["key"]), cal)
    monkeypatch.setattr(barfeed, "get_event_metadata", lambda c, a, z: ref.get_event_metadata(c, 0, 0))
    assert len(barfeed.filter_bars_around_events(b, cal)) == 1


def test_calendar_meets_bars_as_the_python_steps_do():
    cal = ecocal.get_eco_calendar_data(bql.Service(), "US", "2024-06-01", "2024-06-30", event_timezone=NY)
    cal = cal[cal["event_datetime"].dt.month == 6]
    b = barfeed.get_intraday_bars({"spx": ("spx index", ""), "aapl": ("AAPL US Equity", "")},
                                  {"es1": ("ES", "Index", 1)}, start="2024-06-01", end="2024-07-01", tz=NY)
    ours = barfeed.filter_bars_around_events(b, cal)
    pd.testing.assert_frame_equal(ours, ref.filter_bars_around_events(b, cal))
    assert set(ours["key"]) == {"spx", "aapl", "es1"}
    assert ours.groupby(["EVENT_NAME", "event_datetime", "key"]).size().eq(16).all()
    pd.testing.assert_frame_equal(barfeed.get_event_metadata(cal, -3, 7), ref.get_event_metadata(cal, -3, 7))


def test_traceback_entries_through_barfeed():
    with pytest.raises(KeyError) as info:
        barfeed.filter_bars_around_events(bars([]), calendar([("A", "2024-06-12 08:30")]).drop(columns="EVENT_NAME"))
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert f"{MODULE}.filter_bars_around_events" in names and f"{MODULE}.get_event_metadata" in names


# --- the event grid over whole columns against the loop ------------------------------------------

GRID_TIMES = ["2024-03-10 01:58:30", "2024-03-10 06:59:59.5", "2024-11-03 05:30:10", "2024-11-03 05:30:50",
              "2024-11-03 06:30:10", "2024-06-03 08:30:00", "2024-06-03 08:30:00", "1960-01-01 00:00:01.000001"]
GRID_NAMES = ["CPI", "NFP", "CPI", "CPI", "GDP", "NFP", "CPI", "GDP"]


def grid_by_the_loop(monkeypatch, cal, *window):
    own = barfeed.round_event_datetime
    with monkeypatch.context() as m:
        m.setattr(barfeed, "round_event_datetime", lambda x: own(x))
        return barfeed.get_event_metadata(cal, *window)


@pytest.mark.parametrize("unit", ["us", "ns"])
@pytest.mark.parametrize("tz", [None, "UTC", NY, "Asia/Kolkata", "Europe/London"])
@pytest.mark.parametrize("names_dtype", [None, object])
def test_event_grid_equals_the_loop(monkeypatch, unit, tz, names_dtype):
    times = pd.to_datetime(GRID_TIMES, format="ISO8601").as_unit(unit)
    if tz is not None:
        times = times.tz_localize("UTC").tz_convert(pytz.timezone(tz))
    cal = pd.DataFrame({"EVENT_NAME": pd.array(GRID_NAMES, dtype=names_dtype), "event_datetime": times,
                        "ACTUAL": 1.0})
    for window in [(), (0, 0), (-60, 60), (3, 2)]:
        ours = barfeed.get_event_metadata(cal, *window)
        pd.testing.assert_frame_equal(ours, grid_by_the_loop(monkeypatch, cal, *window))
        if tz is not None and len(ours):
            assert ours["event_datetime"].dt.tz is grid_by_the_loop(monkeypatch, cal, *window)["event_datetime"].dt.tz


@pytest.mark.parametrize("cal", [
    pd.DataFrame({"EVENT_NAME": ["A", "A"], "event_datetime": pd.to_datetime(["2024-06-03 08:30:45"] * 2).as_unit("s")}),
    pd.DataFrame({"EVENT_NAME": ["A", None, float("nan")],
                  "event_datetime": pd.to_datetime(["2024-06-03 08:30:45"] * 3).as_unit("us")}),
    pd.DataFrame({"EVENT_NAME": [1, 1.0, True], "event_datetime": pd.to_datetime(["2024-06-03 08:30:45"] * 3)}),
    pd.DataFrame({"EVENT_NAME": ["A", "B"], "event_datetime": [pd.Timestamp("2024-06-03 08:30:45"),
                                                               dt.datetime(2024, 6, 3, 9, 0, 7)]}),
])
def test_event_grid_outside_the_whole_column_path_equals_the_loop(monkeypatch, cal):
    pd.testing.assert_frame_equal(barfeed.get_event_metadata(cal, -2, 2), grid_by_the_loop(monkeypatch, cal, -2, 2))


@pytest.mark.parametrize("module, name", [
    ("barfeed", "round_event_datetime"), ("barfeed", "timedelta"), ("barfeed", "range"), ("ecocal", "dt"),
])
def test_event_grid_rebinding_a_name_is_seen(monkeypatch, module, name):
    calls = []
    target = {"barfeed": barfeed, "ecocal": ecocal}[module]
    if name == "dt":
        class Dt:
            def __getattr__(self, attr):
                calls.append(attr)
                return getattr(dt, attr)
        monkeypatch.setattr(target, name, Dt())
    else:
        own = getattr(target, name, range)

        def wrapper(*args, **kwargs):
            calls.append(name)
            return own(*args, **kwargs)
        monkeypatch.setattr(target, name, wrapper, raising=False)
    grid = barfeed.get_event_metadata(calendar([("NFP", "2024-06-07 08:30:45"), ("CPI", "2024-06-07 10:00:00")]))
    assert calls and len(grid) == 32


def test_id_mapping_pricing_source_outside_texts_fails_as_the_rows_do():
    with pytest.raises(TypeError):
        barfeed.get_id_mapping({"spx": ("spx index", None)})


# --- filter_bars_around_events and the description columns over whole columns ------------------

def taken_and_outcome(call, *fast_entries):
    """As users run the package (strict mode off): the call's outcome, and whether the
    fast path took it, seen as one of `fast_entries` (pandas functions only the fast path
    calls straight from the module, once its checks have passed; "take@arrow" names a
    take defined in a file whose path holds "arrow") entered from the test's own code,
    not from pandas."""
    import velmor_frame_probe as probe
    seen = []
    entries = [entry.partition("@")[::2] for entry in fast_entries]

    def profile(frame, event, arg):
        code = frame.f_code
        if (event == "call" and any(code.co_name == name and where in code.co_filename for name, where in entries)
                and "pandas" not in frame.f_back.f_code.co_filename):
            seen.append(True)
    was = probe.set_strict(False)
    sys.setprofile(profile)
    try:
        result = outcome(call)
    finally:
        sys.setprofile(None)
        probe.set_strict(was)
    return bool(seen), result


def steps_outcome(call):
    import velmor_frame_probe as probe
    was = probe.set_fast_paths(False)
    try:
        return outcome(call)
    finally:
        probe.set_fast_paths(was)


def assert_same_outcome(ours, steps):
    from velmor_data import _strict
    import velmor_frame_probe as probe
    (r1, e1), (r2, e2) = ours, steps
    assert (type(e1), str(e1)) == (type(e2), str(e2))
    if e1 is None:
        assert _strict.same_frame(r1, r2)


def event_bars(rows, tz=NY, unit=None):
    frame = bars(rows, tz)
    if unit:
        frame["datetime"] = frame["datetime"].dt.as_unit(unit)
    return frame


CAL = [("NFP", "2024-06-07 08:30"), ("CPI", "2024-06-07 08:30:40"), ("NFP", "2024-06-14 08:30")]
ON_GRID = [("F2", "2024-06-07 08:31", "msft", 2.0), ("F1", "2024-06-07 08:31", "aapl", 1.0),
           ("F1", "2024-06-07 08:32", None, 9.0), ("F1", "2024-06-07 09:30", "aapl", 3.0),
           ("F1", "2024-06-07 08:25", "aapl", 4.0), ("F1", "2024-06-14 08:40", "aapl", 5.0),
           ("F1", "2024-06-07 08:31", "aapl", 6.0)]   # a tie with the second bar in every sort column


def utc_bars(rows):
    return event_bars(rows, tz="UTC")


FILTER_CASES = {
    # name: (bars, calendar, whether the fast path takes the call)
    "bars and calendar as ecocal and bqia give them": (event_bars(ON_GRID, unit="ns"), calendar(CAL), True),
    "same unit": (event_bars(ON_GRID, unit="us"), calendar(CAL), True),
    "bars in seconds": (event_bars(ON_GRID, unit="s"), calendar(CAL), True),
    "unsorted bars, duplicate times": (event_bars(ON_GRID[::-1] + ON_GRID), calendar(CAL), True),
    "bars in another zone meet by instant": (utc_bars(ON_GRID), calendar(CAL), True),
    "every grid point met (no missing-value upcast)": (
        event_bars([("F1", str(pd.Timestamp("2024-06-07 08:25") + pd.Timedelta(minutes=m)), "aapl", 1)
                    for m in range(16)]), calendar([("NFP", "2024-06-07 08:30")]), True),
    "integer bar columns and unmatched grid points": (
        event_bars([("F1", "2024-06-07 08:31", "aapl", 1), ("F1", "2024-06-07 08:33", "aapl", 2)]),
        calendar([("NFP", "2024-06-07 08:30")]), True),
    "a calendar repeating an event time": (event_bars(ON_GRID), calendar(CAL + [CAL[0]]), True),
    "a calendar with an unnamed index": (event_bars(ON_GRID), calendar(CAL).reset_index(drop=True), True),
    "NaT among the bars": (event_bars(ON_GRID + [("F1", None, "aapl", 7.0)]), calendar(CAL), True),
    "no bar on the grid": (event_bars([("F1", "2024-06-07 10:31", "aapl", 1.0)]), calendar(CAL), True),
    "no bars": (event_bars([]), calendar(CAL), False),
    "no events": (event_bars(ON_GRID), calendar([]), False),
    "NaT among the events": (event_bars(ON_GRID), calendar(CAL + [("GDP", None)]), True),
    "naive bars, zoned calendar": (event_bars(ON_GRID, tz=None), calendar(CAL), False),
    "zoned bars, naive calendar": (event_bars(ON_GRID), calendar(CAL, tz=None), False),
    "naive both": (event_bars(ON_GRID, tz=None), calendar(CAL, tz=None), True),
    "a bar column named like a calendar column": (event_bars(ON_GRID).assign(ACTUAL=0.5), calendar(CAL), False),
    "a bar column named like a grid column": (event_bars(ON_GRID).assign(time_diff=1), calendar(CAL), False),
    "bars without a key": (event_bars(ON_GRID).drop(columns=["key"]), calendar(CAL), False),
    "mixed-zone calendar (object times)": (
        event_bars(ON_GRID), calendar(CAL).assign(event_datetime=[pd.Timestamp("2024-06-07 08:30", tz=NY),
                                                                  pd.Timestamp("2024-06-07 12:30:40", tz="UTC"),
                                                                  pd.Timestamp("2024-06-14 08:30", tz=NY)]), False),
    "event names outside texts": (event_bars(ON_GRID), calendar(CAL).assign(EVENT_NAME=[1, 2, 1]), False),
    "an index that reset_index cannot place": (event_bars(ON_GRID), calendar(CAL).rename_axis("ACTUAL"), False),
}


@pytest.mark.parametrize("case", FILTER_CASES)
def test_filter_fast_path_gives_the_steps_frame(case):
    b, cal, takes = FILTER_CASES[case]
    before = (b.copy(), cal.copy())
    taken, ours = taken_and_outcome(lambda: barfeed.filter_bars_around_events(b, cal), "merge")
    assert taken is takes
    assert_same_outcome(ours, steps_outcome(lambda: barfeed.filter_bars_around_events(b, cal)))
    pd.testing.assert_frame_equal(b, before[0])
    pd.testing.assert_frame_equal(cal, before[1])


@pytest.mark.parametrize("replaced", ["merge", "DataFrame.join", "DataFrame.set_index", "DataFrame.sort_values"])
def test_filter_with_pandas_replaced_runs_the_steps(monkeypatch, replaced):
    b, cal, _ = FILTER_CASES["bars and calendar as ecocal and bqia give them"]
    owner, _, name = ("pd." + replaced).rpartition(".")
    owner = eval(owner)   # noqa: S307 - pd or pd.DataFrame
    original = getattr(owner, name)
    calls = []

    def stand_in(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)
    monkeypatch.setattr(owner, name, stand_in)
    taken, ours = taken_and_outcome(lambda: barfeed.filter_bars_around_events(b, cal), "merge")
    assert not taken and ours[1] is None
    assert calls or replaced == "merge"


@pytest.mark.parametrize("names", ["str", "string[python]", "category", "object", "pyarrow"])
def test_event_grid_on_each_storage_of_event_names(names):
    """Under strict mode the steps iterate the names' unique values, whose class depends on how the
    column stores them; each is one the guard must declare."""
    dtype = pd.ArrowDtype(__import__("pyarrow").string()) if names == "pyarrow" else names
    cal = pd.DataFrame({"EVENT_NAME": pd.Series(["CPI", "NFP", "CPI"], dtype=dtype),
                        "event_datetime": pd.to_datetime(["2024-06-03 08:30:45", "2024-06-07 08:30:00",
                                                          "2024-06-12 08:30:10"]).tz_localize("America/New_York"),
                        "ACTUAL": 1.0})
    ours = outcome(lambda: barfeed.get_event_metadata(cal, -1, 1))
    assert ours[1] is None and len(ours[0]) == 9


def test_filter_keeps_the_inplace_warnings_silent():
    b, cal, _ = FILTER_CASES["bars and calendar as ecocal and bqia give them"]
    import velmor_frame_probe as probe
    for fast in (True, False):
        was = probe.set_fast_paths(fast)
        try:
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                barfeed.filter_bars_around_events(b, cal)
        finally:
            probe.set_fast_paths(was)


@pytest.mark.parametrize("missing", [["event_datetime"], ["event_datetime", "datetime"]])
def test_filter_with_a_grid_holding_nat_gives_the_steps_frame(monkeypatch, missing):
    """A get_event_metadata of the caller's may hand over missing event times (the steps keep their
    rows, and sort them after the event's other times) or missing grid times (which meet the bars'
    NaT in the join)."""
    b = event_bars(ON_GRID + [("F1", None, "aapl", 7.0)])
    cal = calendar(CAL)
    grid = barfeed.get_event_metadata(cal)
    grid.loc[grid["event_datetime"] == grid["event_datetime"].iloc[0], missing] = pd.NaT   # NFP's first
    monkeypatch.setattr(barfeed, "get_event_metadata", lambda c, a, z: grid.copy())
    _, ours = taken_and_outcome(lambda: barfeed.filter_bars_around_events(b, cal))
    assert_same_outcome(ours, steps_outcome(lambda: barfeed.filter_bars_around_events(b, cal)))
    assert ours[0]["event_datetime"].isna().any()


# The cases where the whole-column route goes by positions alone (its merge sees
# one row per event group); the others take the joins or the steps.
BY_POSITIONS = {"bars and calendar as ecocal and bqia give them", "same unit", "bars in seconds",
                "unsorted bars, duplicate times", "every grid point met (no missing-value upcast)",
                "integer bar columns and unmatched grid points", "a calendar repeating an event time",
                "a calendar with an unnamed index", "NaT among the bars", "NaT among the events", "naive both"}


def merged_frames(call):
    """The columns of each left frame the fast path hands to merge (strict mode off)."""
    import velmor_frame_probe as probe
    seen = []

    def profile(frame, event, arg):
        if (event == "call" and frame.f_code.co_name == "merge"
                and "pandas" not in frame.f_back.f_code.co_filename):
            seen.append(list(frame.f_locals["left"].columns))
    was = probe.set_strict(False)
    sys.setprofile(profile)
    try:
        outcome(call)
    finally:
        sys.setprofile(None)
        probe.set_strict(was)
    return seen


def test_filter_goes_by_positions_where_it_can():
    for case, (b, cal, _) in FILTER_CASES.items():
        merged = merged_frames(lambda: barfeed.filter_bars_around_events(b, cal))
        by_positions = merged[:1] in ([["EVENT_NAME", "event_datetime"]],
                                      [["EVENT_NAME", "event_datetime", "time_diff"]])
        assert by_positions is (case in BY_POSITIONS), case


KEYS = ["a", "b", "B", "\u00e9", None, float("nan"), pd.NA]
TIMES = [f"2024-06-07 08:{m:02d}" for m in range(24, 40)] + ["2024-06-07 08:31:30", None]
RELEASES = ["2024-06-07 08:30", "2024-06-07 08:30:40", "2024-06-07 08:33", "2024-06-07 08:36:10", None]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_filter_fast_path_against_the_steps(data):
    """Random bars and calendars: times on and off the grid, NaT, duplicate and unsorted times,
    missing and tied keys as texts or objects, integer and other columns (upcast where a grid point
    meets no bar), units, zones (naive against aware too), calendars repeating an event or without
    an index name, events that round together."""
    rows = data.draw(st.lists(st.tuples(st.sampled_from(["F1", "F2"]), st.sampled_from(TIMES),
                                        st.sampled_from(KEYS), st.integers(0, 9)), max_size=25))
    b = bars([(s, t, k, float(c)) for s, t, k, c in rows], tz=data.draw(st.sampled_from([NY, NY, "UTC", None])))
    if data.draw(st.booleans()):
        b["key"] = pd.Series([k for _, _, k, _ in rows], dtype=object)
    volume = data.draw(st.sampled_from([None, "int64", "int32", "uint8", "bool", "Int64"]))
    if volume:
        b["volume"] = pd.Series([c for *_, c in rows], dtype=volume)
    unit = data.draw(st.sampled_from([None, "s", "us", "ns"]))
    if unit and rows:
        b["datetime"] = b["datetime"].dt.as_unit(unit)
    events = data.draw(st.lists(st.tuples(st.sampled_from(["NFP", "CPI", "GDP"]), st.sampled_from(RELEASES)),
                                max_size=5))
    cal = calendar(events, tz=data.draw(st.sampled_from([NY, NY, None])))
    if data.draw(st.booleans()):
        cal = cal.reset_index(drop=True)
    if data.draw(st.booleans()):
        b = b.iloc[::-1]   # a view: its columns run backwards in memory
    pre, post = data.draw(st.integers(-4, 1)), data.draw(st.integers(-1, 4))
    before = (b.copy(), cal.copy())
    call = lambda: barfeed.filter_bars_around_events(b, cal, pre, post)   # noqa: E731
    assert_same_outcome(taken_and_outcome(call, "merge")[1], steps_outcome(call))
    pd.testing.assert_frame_equal(b, before[0])
    pd.testing.assert_frame_equal(cal, before[1])


def described_bars(securities, dtype=None):
    index = pd.RangeIndex(10, 10 + 2 * len(securities), 2)
    return pd.DataFrame({"security": pd.Series(securities, dtype=dtype, index=index),
                         "close": pd.Series(range(len(securities)), index=index)})


class Str(str):
    pass


@pytest.mark.parametrize("securities, dtype, takes", [
    (["F1", "F2", "F1", "F3", "F2"], None, True),
    (["F1", "F2", "F1"], object, True),
    (["F1", "F2", "F1"], "string", True),
    (["F3", "F3"], None, True),                       # BQL's name is None: the FIGI itself
    (["F1", "F2", "F1"], "str", True),                # pyarrow texts: no value looked at one by one
    (["F4", "F1", "F4"], "str", True),                # a name that is no text: an object column
    (["F1", None, "F2"], "str", False),               # a missing FIGI among pyarrow texts
    (["F1", Str("F1"), "F2"], object, False),         # equal values that are not the same kind of text
    (["F1", None, "F2"], object, False),
    (["F1", "F9"], None, False),                      # not in the mapping: the steps' KeyError
    ([], object, False),
])
def test_description_columns_over_distinct_figis_give_the_steps_frame(monkeypatch, securities, dtype, takes):
    names = {"F1": "One", "F2": "Two", "F3": None, "F4": 4}
    keys = {"F1": "ONE US Equity", "F2": None, "F3": float("nan"), "F4": "FOUR US Equity"}

    def mapping(figis, id_col_name, id_data_item):
        table = names if id_col_name == "short_name" else keys
        return pd.DataFrame({"figi": list(table), id_col_name: pd.Series(list(table.values()), dtype=object)})
    monkeypatch.setattr(barfeed, "get_figi_to_id_mapping", mapping)
    made = []

    def get_bars(**kwargs):
        made.append(described_bars(securities, dtype))
        return made[-1]
    monkeypatch.setattr(bqia, "get_bars", get_bars)
    taken, ours = taken_and_outcome(lambda: barfeed.get_intraday_bars(None), "set_axis", "take@arrow")
    assert taken is takes
    assert_same_outcome(ours, steps_outcome(lambda: barfeed.get_intraday_bars(None)))
    if ours[0] is not None:
        assert ours[0] is made[0]   # the package's own frame, completed in place
