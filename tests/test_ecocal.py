"""velmor_data.from_bqia.ecocal against the BQL stand-in and its reference data.

Every test here turns warnings into errors: no pandas warning (for example a
deprecated ``inplace=``) may reach a user from the module's own calls.
"""

import datetime as dt
import traceback

import pandas as pd
import pytest
import pytz

import bql
import bqia_reference as ref
import reference_data
from helpers import run_python
from velmor_data.from_bqia import ecocal

pytestmark = pytest.mark.filterwarnings("error")

MODULE = "velmor_data.from_bqia.ecocal"


class PriceService(bql.Service):
    """Answers the reference-currency request with a frame given by the test."""

    def __init__(self, frame):
        super().__init__()
        self.frame = frame

    def _price_frame(self, ids, column, item):
        return self.frame


class CalendarService(bql.Service):
    """Answers every calendar request with the given frames, one per year."""

    def __init__(self, frames, years=(2023,)):
        super().__init__()
        self.frames = list(frames)
        self.years = years

    def _price_frame(self, ids, column, item):
        dates = [pd.Timestamp(f"{y}-06-01") for y in self.years]
        return pd.DataFrame({"DATE": dates}, index=pd.Index(["JPY Curncy"] * len(dates), name="ID"))

    def _calendar_frame(self, ids, item, preferences):
        return self.frames.pop(0)


def calendar_frame(releases, labels="GMT+08:00", actual=1.0):
    n = len(releases)
    frame = pd.DataFrame({
        "EVENT_NAME": ["CPI"] * n,
        "RELEASE_DATE_TIME": releases,
        "ACTUAL": [actual] * n,
    }, index=pd.Index(["JP"] * n, name="ID"))
    if labels is not None:
        frame["TIMEZONE"] = labels
    return frame


# --- load and function objects -------------------------------------------------------

def test_namespace_and_documentation():
    names = [n for n in vars(ecocal) if not n.startswith("__")]
    assert names == ["os", "warnings", "pd", "dt", "pytz", "re", "Union", "SHOW_WARNINGS", "bql", "bq",
                     "_split_date_range", "_on_request_error", "_invert_sign", "convert_tz", "round_event_datetime",
                     "get_eco_calendar_data", "get_id_to_figi_mapping", "get_figi_to_id_mapping"]
    assert ecocal.__doc__ is None
    assert isinstance(ecocal.bq, bql.Service) and ecocal.dt is dt
    assert ecocal._split_date_range.__doc__ == (
        "_split_date_range(bq, start, end)\n\nfunction to split the input date range into sub-ranges\n    ")
    assert ecocal._on_request_error.__doc__ == "_on_request_error(*args)"
    assert ecocal.convert_tz.__doc__ == (
        "convert_tz(custom_timezone)\n\nconvert the eco calendar output timezone (i.e. GMT+08:00)\n"
        "to the pytz timezone obj (i.e. Etc/GMT-8)")
    assert ecocal.round_event_datetime.__doc__ == (
        "round_event_datetime(datetime_obj, round_down=True)\n\nfunction to round event_datetime to minutes\n    ")
    doc = ecocal.get_eco_calendar_data.__doc__
    assert doc.startswith(
        "get_eco_calendar_data(bq, universe, start, end, tickers=None, subtype='all', relevancy='medium', "
        "view='extended', event_timezone=None, verbose=False)\n\nfunciton to request eco calendar for a long range\n\n"
        "Params:\n----------------\nbq:\n    bql service\n    \nuniverse:\n    bql universe \n    \n")
    assert doc.endswith("event_timezone: str\n    pytz timeonze. Convert the RELEASE_DATE_TIME to specified timezone by "
                        "adding additional columns including: event_datetime, event_date, event_time, event_timezone. "
                        "default to None. \n    ")
    assert ecocal.get_id_to_figi_mapping.__doc__.endswith("\n\nfunction to map input id to figi\n    ")
    assert ecocal.get_figi_to_id_mapping.__doc__ == (
        "get_figi_to_id_mapping(universe, figi_col_name='figi', id_col_name='short_name', id_data_item='name')"
        "\n\nfunction to map figi to parsekey\n    ")


def test_guard_swallows_a_failing_service_and_later_calls_name_bq():
    out = run_python("""
        import sys, types, warnings
        fake = types.ModuleType("bql")
        def Service():
            raise RuntimeError("no terminal")
        fake.Service = Service
        fake.Request = lambda *args: None
        sys.modules["bql"] = fake
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from velmor_data.from_bqia import ecocal
        print([str(w.message) for w in caught], hasattr(ecocal, "bq"), ecocal.bql is fake)
        try:
            ecocal.get_id_to_figi_mapping(["X"])
        except NameError as e:
            print(e)
    """, env={"SHOW_WARNINGS": "1"}, standins=True)
    assert out.stdout.splitlines() == ["[\"[bqia] 'bql' is not installed.\"] False True",
                                       "name 'bq' is not defined"], out.stderr


def test_without_bql_the_helpers_fail_at_the_request():
    out = run_python("""
        import sys
        sys.modules["bql"] = None
        from velmor_data.from_bqia import ecocal
        class Q:
            data = type("D", (), {"px_last": lambda self, dates: 1})()
            func = type("F", (), {"range": lambda self, a, b: 1})()
        try:
            ecocal._split_date_range(Q(), "2023-01-01", "2023-12-31")
        except NameError as e:
            print(e)
    """, standins=True)
    assert out.stdout.strip() == "name 'bql' is not defined", out.stderr


# --- 6.1 helpers ------------------------------------------------------------------------

@pytest.mark.parametrize("start, end, years", [
    ("2021-03-01", "2023-02-01", [2021, 2022, 2023]),
    ("2023-02-01", "2023-11-30", [2023]),
    ("2022-12-31", "2023-06-30", [2023]),   # 2022-12-31 is a Saturday: the first trading day is in 2023
])
def test_split_date_range_years_come_from_trading_dates(start, end, years):
    bq = bql.Service()
    assert ecocal._split_date_range(bq, start, end) == years
    (request,) = bq.requests
    assert request.universe == "JPY Curncy"
    (item,) = request.items.values()
    assert item.name == "px_last" and item.params["dates"].args == (start, end)


def test_split_date_range_sorts_first_and_fails_on_no_dates():
    unsorted = pd.DataFrame({"DATE": pd.to_datetime(["2022-05-01", "2021-03-01", "2023-02-01", "2022-01-03"])})
    assert ecocal._split_date_range(PriceService(unsorted), "2021-01-01", "2023-12-31") == [2021, 2022, 2023]
    with pytest.raises(IndexError, match="^list index out of range$"):
        ecocal._split_date_range(PriceService(pd.DataFrame({"DATE": []})), "2021-01-01", "2021-12-31")


def test_invert_sign_and_on_request_error():
    assert [ecocal._invert_sign(s) for s in ("+", "-", None, "x")] == ["-", "+", None, None]
    assert ecocal._on_request_error(1, 2, 3) is None
    with pytest.raises(TypeError, match=r"^_on_request_error\(\) got an unexpected keyword argument 'x'$"):
        ecocal._on_request_error(1, x=2)


@pytest.mark.parametrize("label, zone", [
    ("GMT+08:00", "Etc/GMT-8"), ("GMT-05:00", "Etc/GMT+5"), ("GMT+00:00", "Etc/GMT-0"), ("UTC-3", "Etc/GMT+3"),
    ("GMT+14:00", "Etc/GMT-14"),
])
def test_convert_tz_whole_hours(label, zone):
    assert ecocal.convert_tz(label) is pytz.timezone(zone)


@pytest.mark.parametrize("label, minutes", [("GMT+05:30", 330), ("GMT-03:30", -210), ("GMT+05:45", 345)])
def test_convert_tz_keeps_the_minutes_of_a_half_hour_zone(label, minutes):
    zone = ecocal.convert_tz(label)
    assert zone is pytz.FixedOffset(minutes)
    naive = dt.datetime(2024, 1, 10, 9, 30)
    assert zone.localize(naive).utcoffset() == dt.timedelta(minutes=minutes)


@pytest.mark.parametrize("label, error, message", [
    ("GMT", IndexError, "list index out of range"),
    ("GMT+", ValueError, "invalid literal for int"),
    ("GMT+xx", ValueError, "invalid literal for int"),
    ("GMT+15:00", pytz.UnknownTimeZoneError, "Etc/GMT-15"),
])
def test_convert_tz_failures(label, error, message):
    with pytest.raises(error, match=message):
        ecocal.convert_tz(label)


def _outcome(f, label):
    try:
        return f(label)
    except Exception as e:
        return type(e), e.args


@pytest.mark.parametrize("label", [
    "GMT+08:00", "GMT-05:00", "GMT+05:30", "GMT-03:30", "GMT-00:30", "GMT+5:3", "GMT+ 05:30", "GMT+05:30:15",
    "GMT+05:60", "GMT+05: 30", "GMT+05:+30", "GMT+05:\u0663\u0660", "GMT+23:59", "GMT+24:30", "GMT+15:00",
    "GMT+-05:30", "GMT",
    # Minutes given with more digits than a C reading allowed for.
    "GMT+05:00030",
    # Hour counts past a C long, and those whose minutes a C long overflows.
    "GMT+4611686018427387909:30", "GMT+153722867280912930:30", "GMT-153722867280912930:30",
    "GMT+99999999999999999999:30", "GMT+99999999999999999999:00",
])
def test_convert_tz_gives_what_the_plain_python_steps_give(label):
    assert _outcome(ecocal.convert_tz, label) == _outcome(ref.convert_tz, label)


def test_convert_tz_reports_a_huge_offset_in_full():
    with pytest.raises(ValueError) as caught:
        ecocal.convert_tz("GMT+99999999999999999999:30")
    assert caught.value.args == ("absolute offset is too large", 99999999999999999999 * 60 + 30)


def test_convert_tz_looks_up_invert_sign_at_call_time(monkeypatch):
    monkeypatch.setattr(ecocal, "_invert_sign", lambda s: "+")
    assert ecocal.convert_tz("GMT+08:00") is pytz.timezone("Etc/GMT+8")


AWARE = pytz.timezone("Asia/Tokyo").localize(dt.datetime(2024, 3, 1, 10, 15, 42))


@pytest.mark.parametrize("value, round_down, expected", [
    (dt.datetime(2024, 3, 1, 10, 15, 42), True, dt.datetime(2024, 3, 1, 10, 15)),
    (dt.datetime(2024, 3, 1, 10, 15, 42), False, dt.datetime(2024, 3, 1, 10, 16)),
    (dt.datetime(2024, 3, 1, 10, 15, 42), 0, dt.datetime(2024, 3, 1, 10, 16)),
    (dt.datetime(2024, 3, 1, 10, 15, 42), "", dt.datetime(2024, 3, 1, 10, 16)),
    (dt.datetime(2024, 3, 1, 10, 15, 0, 500000), True, dt.datetime(2024, 3, 1, 10, 15, 0, 500000)),
    (dt.datetime(2024, 3, 1, 10, 15, 42, 250000), True, dt.datetime(2024, 3, 1, 10, 15, 0, 250000)),
    (pd.Timestamp("2024-03-01 10:15:42.000000007"), True, pd.Timestamp("2024-03-01 10:15:00.000000007")),
    (pd.Timestamp("2024-03-01 23:59:59", tz="UTC"), False, pd.Timestamp("2024-03-02 00:00", tz="UTC")),
])
def test_round_event_datetime(value, round_down, expected):
    result = ecocal.round_event_datetime(value, round_down)
    assert result == expected and type(result) is type(expected)


def test_round_event_datetime_identity_zone_and_errors():
    same = dt.datetime(2024, 3, 1, 10, 15)
    assert ecocal.round_event_datetime(same) is same and ecocal.round_event_datetime(same, False) is same
    rounded = ecocal.round_event_datetime(AWARE)
    assert rounded.tzinfo is AWARE.tzinfo and rounded.minute == 15 and rounded.second == 0
    with pytest.raises(AttributeError):
        ecocal.round_event_datetime("10:15:42")


# --- 6.2 the calendar -----------------------------------------------------------------------

def test_calendar_requests_one_whole_year_each_in_one_batch(capsys):
    bq = bql.Service()
    df = ecocal.get_eco_calendar_data(bq, "US", "2021-03-01", "2023-02-01", tickers=["NFP TCH Index"],
                                      verbose=True)
    assert capsys.readouterr().out.splitlines() == [
        "Splitting the date range ...", "getting data for year 2021", "getting data for year 2022",
        "getting data for year 2023"]
    (batch,) = bq.batches
    assert len(bq.requests) == 4  # the price request, then the batch
    for year, request in zip((2021, 2022, 2023), batch):
        assert request.universe == "US" and request.preferences == {"addcols": ["surprise", "subtype"]}
        (name, item), = request.items.items()
        assert name == "Calendar"
        assert item.params["dates"].args == (f"{year}-01-01", f"{year}-12-31")
        assert (item.params["subtype"], item.params["relevancy"], item.params["view"]) == ("all", "medium",
                                                                                            "extended")
        (op, condition), = item.ops
        assert op == "matches" and condition.values == ["NFP TCH Index"]
    assert set(df["TICKER"]) == {"NFP TCH Index"} and len(df) == 36
    assert "event_datetime" not in df.columns


def test_calendar_filters_only_when_tickers_is_not_none():
    bq = bql.Service()
    assert ecocal.get_eco_calendar_data(bq, "US", "2023-01-01", "2023-12-31", tickers=[]).empty
    everything = ecocal.get_eco_calendar_data(bq, "US", "2023-01-01", "2023-12-31")
    assert [r.items["Calendar"].ops for r in bq.batches[1]] == [()]
    assert len(everything) >= 100


def test_calendar_drops_rows_without_actual_and_keeps_index_labels():
    df = ecocal.get_eco_calendar_data(bql.Service(), "US", "2025-01-01", "2026-12-31", view="basic")
    assert df["ACTUAL"].notna().all()
    assert df["RELEASE_DATE_TIME"].max() < pd.Timestamp(reference_data.AS_OF) + pd.Timedelta(hours=8)
    assert set(df.index) == {"US"}


def test_calendar_without_timezone_column_fails_after_the_batch():
    bq = bql.Service()
    assert "TIMEZONE" not in ecocal.get_eco_calendar_data(bq, "US", "2023-01-01", "2023-12-31", view="basic")
    with pytest.raises(Exception, match=r"^'TIMEZONE' column not found\. Please set 'view' parameter to "
                                        r"'extended'\.$") as info:
        ecocal.get_eco_calendar_data(bq, "US", "2023-01-01", "2023-12-31", view="basic", event_timezone="UTC")
    assert type(info.value) is Exception and len(bq.batches) == 2


def test_calendar_event_columns_in_the_target_zone():
    frame = calendar_frame([pd.Timestamp("2023-05-10 09:30:00"), pd.Timestamp("2023-05-10 09:30:45")])
    df = ecocal.get_eco_calendar_data(CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                      event_timezone="Asia/Tokyo")
    tokyo = pytz.timezone("Asia/Tokyo")
    assert list(df.columns[-4:]) == ["event_datetime", "event_date", "event_time", "event_timezone"]
    assert list(df["event_datetime"]) == [pd.Timestamp("2023-05-10 10:30", tz=tokyo)] * 2
    assert list(df["event_date"]) == [dt.date(2023, 5, 10)] * 2
    assert list(df["event_time"]) == [dt.time(10, 30)] * 2
    assert df["event_timezone"].iloc[0].zone == "Asia/Tokyo"
    assert "TIMEZONE" in frame.columns and "event_datetime" not in frame.columns  # answers untouched


def test_calendar_uses_the_first_label_and_converts_aware_times():
    aware = [pd.Timestamp("2023-05-10 01:30:10", tz="UTC")]
    frame = calendar_frame(aware, labels="GMT+08:00")
    df = ecocal.get_eco_calendar_data(CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                      event_timezone="America/New_York")
    assert df["event_datetime"].iloc[0] == pd.Timestamp("2023-05-09 21:30", tz="America/New_York")
    mixed = calendar_frame([pd.Timestamp("2023-05-10 09:30")] * 2)
    mixed["TIMEZONE"] = ["GMT+05:30", "GMT-05:00"]
    df = ecocal.get_eco_calendar_data(CalendarService([mixed]), "JP", "2023-01-01", "2023-12-31",
                                      event_timezone="UTC")
    assert list(df["event_datetime"]) == [pd.Timestamp("2023-05-10 04:00", tz="UTC")] * 2


def test_calendar_with_no_actual_rows_left_keeps_the_event_columns():
    frame = calendar_frame([pd.Timestamp("2023-05-10 09:30")], actual=None)
    df = ecocal.get_eco_calendar_data(CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                      event_timezone="Asia/Tokyo")
    assert df.empty
    assert list(df.columns) == ["EVENT_NAME", "RELEASE_DATE_TIME", "ACTUAL", "TIMEZONE", "event_datetime",
                                "event_date", "event_time", "event_timezone"]
    assert str(df["event_datetime"].dtype).endswith("Asia/Tokyo]")
    with pytest.raises(pytz.UnknownTimeZoneError):
        ecocal.get_eco_calendar_data(CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                     event_timezone="Mars/Olympus")


def test_calendar_matches_the_python_steps_on_the_reference_data():
    ours = ecocal.get_eco_calendar_data(bql.Service(), "US", "2022-03-01", "2024-05-01",
                                        event_timezone="America/New_York")
    theirs = ref.get_eco_calendar_data(bql, bql.Service(), "US", "2022-03-01", "2024-05-01",
                                       event_timezone="America/New_York")
    pd.testing.assert_frame_equal(ours, theirs)


def test_calendar_looks_up_the_helpers_at_call_time(monkeypatch):
    frame = calendar_frame([pd.Timestamp("2023-05-10 09:30:45")])
    seen = []
    monkeypatch.setattr(ecocal, "round_event_datetime", lambda x: seen.append(x) or x)
    monkeypatch.setattr(ecocal, "convert_tz", lambda label: pytz.utc)
    df = ecocal.get_eco_calendar_data(CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                      event_timezone="UTC")
    assert df["event_datetime"].iloc[0] == pd.Timestamp("2023-05-10 09:30:45", tz="UTC") and len(seen) == 1


# --- 6.3 identifier and FIGI frames -----------------------------------------------------------

def figi(parsekey):
    return reference_data.DEFAULT.security(parsekey).figi


@pytest.mark.parametrize("identifier, suffixed", [
    ("USDJPY Curncy", True), ("XS0123456789 Corp", True), ("AAPL US Equity", False),
    ("T 2 05/15/30 Govt", False), ("EURUSD Curncy ", False),
])
def test_id_to_figi_default_suffix_rule(identifier, suffixed):
    frame = ecocal.get_id_to_figi_mapping([identifier])
    assert list(frame.columns) == ["parsekey", "figi"]
    expected = figi(identifier) + (".BGN" if suffixed else "")
    assert frame.to_dict("records") == [{"parsekey": identifier, "figi": expected}]


def test_id_to_figi_upper_case_corp_and_missing_figi_stays_missing():
    frame = ecocal.get_id_to_figi_mapping(["ABC CORP", "AAPL US Equity"], figi_col_name="f", id_col_name="id")
    assert list(frame.columns) == ["id", "f"]
    assert pd.isna(frame["f"].iloc[0])       # no FIGI: stays missing, not "None.BGN"
    assert frame["f"].iloc[1] == figi("AAPL US Equity")


@pytest.mark.parametrize("explicit, expected_suffixed", [
    (["AAPL US Equity"], {"AAPL US Equity"}), ([], set()), (("USDJPY Curncy",), {"USDJPY Curncy"}),
])
def test_id_to_figi_explicit_list(explicit, expected_suffixed):
    ids = ["AAPL US Equity", "USDJPY Curncy"]
    frame = ecocal.get_id_to_figi_mapping(ids, tickers_to_add_pcs=explicit)
    assert [f.endswith(".BGN") for f in frame["figi"]] == [i in expected_suffixed for i in ids]
    with pytest.raises(TypeError):
        ecocal.get_id_to_figi_mapping(ids, tickers_to_add_pcs=5)


def test_id_to_figi_uses_the_module_service_and_matches_python(monkeypatch):
    service = bql.Service()
    monkeypatch.setattr(ecocal, "bq", service)
    ids = [s.parsekey for s in reference_data.SECURITIES]
    ours = ecocal.get_id_to_figi_mapping(ids)
    assert service.requests[0].items["figi"].name == "ID_BB_GLOBAL"
    pd.testing.assert_frame_equal(ours, ref.get_id_to_figi_mapping(bql, service, ids))


def test_figi_to_id_mapping_fields():
    figis = [figi("ES1 Index"), figi("SPX Index")]
    names = ecocal.get_figi_to_id_mapping(figis)
    assert list(names.columns) == ["figi", "short_name"]
    assert names["short_name"].tolist() == [None, "S&P 500 INDEX"]
    keys = ecocal.get_figi_to_id_mapping(figis, id_col_name="parsekey", id_data_item="parsekyable_des")
    assert keys.to_dict("records") == [{"figi": figis[0], "parsekey": "ES1 Index"},
                                       {"figi": figis[1], "parsekey": "SPX Index"}]
    assert ecocal.bq.requests[-1].items["parsekey"].name == "parsekyable_des"
    with pytest.raises(TypeError, match="attribute name must be string"):
        ecocal.get_figi_to_id_mapping(figis, id_data_item=5)


def test_traceback_entries_name_the_functions():
    with pytest.raises(IndexError) as info:
        ecocal.get_eco_calendar_data(PriceService(pd.DataFrame({"DATE": []})), "US", "2021-01-01", "2021-12-31")
    entries = [(f.name, f.filename) for f in traceback.extract_tb(info.value.__traceback__)]
    assert (f"{MODULE}.get_eco_calendar_data", "velmor_data/from_bqia/ecocal") in entries
    assert (f"{MODULE}._split_date_range", "velmor_data/from_bqia/ecocal") in entries


# --- whole-column paths against the row-by-row steps -------------------------------------------

def row_by_row(monkeypatch, call):
    """The result of `call` with the steps forced to run row by row: an equal wrapper
    in place of round_event_datetime is no longer the module's own function."""
    own = ecocal.round_event_datetime
    with monkeypatch.context() as m:
        m.setattr(ecocal, "round_event_datetime", lambda x: own(x))
        return call()


def assert_same_calendar(ours, steps):
    pd.testing.assert_frame_equal(ours, steps)
    assert ours["event_datetime"].dt.tz is steps["event_datetime"].dt.tz
    # a cell holds the zone variant of its own period (EST or EDT), as a taken-out Timestamp carries it
    assert all(a is b for a, b in zip(ours["event_timezone"], steps["event_timezone"]))


EDGES = ["2023-03-12 01:59:59.5", "2023-03-12 06:59:59.999999", "2023-03-12 07:00:00", "2023-11-05 05:30:45",
         "2023-11-05 06:30:07.25", "2023-06-01 00:00:00.000001", "1950-01-01 12:00:30", "2150-01-01 00:00:59"]


@pytest.mark.parametrize("unit", ["us", "ns"])
@pytest.mark.parametrize("zoned", [None, "UTC", "Europe/Paris"])
@pytest.mark.parametrize("label, target", [
    ("GMT+08:00", "Asia/Tokyo"), ("GMT-05:00", "America/New_York"), ("GMT+05:30", "Europe/London"),
    ("GMT+00:00", "UTC"), ("GMT-03:45", "Australia/Lord_Howe"), ("GMT+05:30", "Asia/Kathmandu"),
    ("GMT-05:00", "Etc/GMT+3"),
])
def test_calendar_columns_equal_the_row_by_row_steps(monkeypatch, unit, zoned, label, target):
    releases = pd.to_datetime(EDGES, format="ISO8601").as_unit(unit)
    if zoned:
        releases = releases.tz_localize("UTC").tz_convert(zoned)
    frame = calendar_frame(releases, labels=label)

    def fetch():
        return ecocal.get_eco_calendar_data(CalendarService([frame.copy()]), "JP", "2023-01-01", "2023-12-31",
                                            event_timezone=target)
    assert_same_calendar(fetch(), row_by_row(monkeypatch, fetch))


def test_calendar_takes_off_the_seconds_of_the_target_zones_clock(monkeypatch):
    """Every zone pytz names is a whole number of minutes off UTC; one that is not (a pytz.timezone of
    the caller's handing out a FixedOffset of half a minute) shows which clock the seconds are read on."""
    half_minute, timezone = pytz.FixedOffset(0.5), pytz.timezone
    monkeypatch.setattr(pytz, "timezone", lambda name: half_minute if name == "Half/Minute" else timezone(name))
    frame = calendar_frame(pd.to_datetime(["2023-05-10 09:30:00", "2023-05-10 09:30:45"]).as_unit("us"))

    def fetch():
        return ecocal.get_eco_calendar_data(CalendarService([frame.copy()]), "JP", "2023-01-01", "2023-12-31",
                                            event_timezone="Half/Minute")
    ours = fetch()
    assert_same_calendar(ours, row_by_row(monkeypatch, fetch))
    assert ours["event_time"].tolist() == [dt.time(1, 30), dt.time(1, 31)]   # 01:30:30 and 01:31:15 on its clock


@pytest.mark.parametrize("releases", [
    pd.to_datetime(["2023-05-10 09:30:45", "2023-05-10 09:31:00"]).as_unit("s"),    # unit changes when rounded
    pd.to_datetime(["2023-05-10 09:30:45.5"]).as_unit("ms"),
    ["2023-05-10 09:30:45", "2023-05-10 09:31"],                                   # texts: parsed row by row
    [pd.Timestamp("2023-05-10 09:30:45"), dt.datetime(2023, 5, 10, 9, 31, 7)],     # objects
    [pd.Timestamp("2023-05-10 09:30:45", tz="UTC"), pd.Timestamp("2023-05-10 09:30", tz="Asia/Tokyo")],
])
def test_calendar_inputs_outside_the_whole_column_path_give_the_steps_result(monkeypatch, releases):
    frame = calendar_frame(pd.Series(releases).array)

    def fetch():
        return ecocal.get_eco_calendar_data(CalendarService([frame.copy()]), "JP", "2023-01-01", "2023-12-31",
                                            event_timezone="America/New_York")
    assert_same_calendar(fetch(), row_by_row(monkeypatch, fetch))


MISSING_RELEASES = ["2023-03-12 06:59:59.5", None, "2023-11-05 05:30:45", None, "2023-06-01 12:00:00"]


def calendar_with_gaps(kind):
    """A calendar whose release times 1 and 3 are missing, in a column of the given kind."""
    if kind == "object":   # missing of other kinds than NaT: a column of objects holds them as they are
        frame = calendar_frame(MISSING_RELEASES, labels="GMT-05:00")
        values = [pd.Timestamp(v) if v else None for v in MISSING_RELEASES]
        values[3] = float("nan")
        frame["RELEASE_DATE_TIME"] = pd.Series(values, index=frame.index, dtype=object)
        return frame
    unit, _, zone = kind.partition("/")
    times = pd.to_datetime(MISSING_RELEASES, format="ISO8601").as_unit(unit)
    return calendar_frame(times.tz_localize("UTC").tz_convert(zone) if zone else times, labels="GMT-05:00")


@pytest.mark.parametrize("kind", ["us", "ns", "s", "us/UTC", "ns/Europe/Paris", "object"])
@pytest.mark.parametrize("target", ["Asia/Tokyo", "America/New_York"])
def test_calendar_missing_release_time_gives_missing_derived_cells(monkeypatch, kind, target):
    frame = calendar_with_gaps(kind)

    def fetch(event_timezone=target, source=frame):
        return ecocal.get_eco_calendar_data(CalendarService([source.copy()]), "JP", "2023-01-01", "2023-12-31",
                                            event_timezone=event_timezone)
    ours = fetch()
    assert_same_calendar(ours, row_by_row(monkeypatch, fetch))
    gaps = [1, 3]
    assert ours["event_datetime"].iloc[gaps].isna().all()
    assert all(ours[c].iloc[i] is pd.NaT for c in ("event_date", "event_time") for i in gaps)
    assert ours["event_timezone"].iloc[gaps].tolist() == [None, None]
    # the other rows come out as they do without the missing ones
    present = fetch(source=frame.iloc[[0, 2, 4]])
    for column in ("event_datetime", "event_date", "event_time"):
        assert ours[column].iloc[[0, 2, 4]].tolist() == present[column].tolist()
    assert [z is p for z, p in zip(ours["event_timezone"].iloc[[0, 2, 4]], present["event_timezone"])] == [True] * 3
    # without a target zone the rows come back as they are, missing times included
    plain = fetch(event_timezone=None)
    assert len(plain) == 5 and plain["RELEASE_DATE_TIME"].isna().tolist() == [False, True, False, True, False]


@pytest.mark.parametrize("unit", ["us", "ns"])
def test_calendar_whole_column_path_takes_the_repeated_hour_gaps_and_old_dates(monkeypatch, unit):
    # 01:25 EDT, 01:25 EST twice (fold 1), a gap, a sub-second time before 1970, 03:00 just after spring-forward
    releases = pd.to_datetime(["2024-11-03 05:25:10", "2024-11-03 06:25:50", "2024-11-03 06:25:20", None,
                               "1950-06-01 12:00:30.5", "2024-03-10 07:00:30"], format="ISO8601").as_unit(unit)
    frame = calendar_frame(releases, labels="GMT+00:00")

    def fetch():
        return ecocal.get_eco_calendar_data(CalendarService([frame.copy()], years=(2024,)), "US", "2024-01-01",
                                            "2024-12-31", event_timezone="America/New_York")
    ours, steps = fetch(), row_by_row(monkeypatch, fetch)
    assert_same_calendar(ours, steps)
    times = ours["event_time"].tolist()
    assert [t.fold for t in times] == [t.fold for t in steps["event_time"]] == [0, 1, 1, 0, 0, 0]
    assert times[3] is pd.NaT and ours["event_date"].iloc[3] is pd.NaT and ours["event_timezone"].iloc[3] is None
    assert times[4] == dt.time(8, 0, 0, 500000) and ours["event_date"].iloc[4] == dt.date(1950, 6, 1)
    # taken over whole columns: equal dates and times share one object, as the row-by-row steps never make them
    assert times[1] is times[2] and times[0] is not times[1]
    assert ours["event_date"].iloc[0] is ours["event_date"].iloc[2]


@pytest.mark.parametrize("releases", [pd.to_datetime([None, None]).as_unit("ns"),
                                      pd.Series([None, float("nan")], dtype=object)])
def test_calendar_only_missing_release_times_keeps_the_zoned_form(releases):
    frame = calendar_frame(["2023-05-10 09:30"] * 2)
    frame["RELEASE_DATE_TIME"] = releases.set_axis(frame.index) if isinstance(releases, pd.Series) else releases
    ours = ecocal.get_eco_calendar_data(CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                        event_timezone="Asia/Tokyo")
    theirs = ref.get_eco_calendar_data(bql, CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                       event_timezone="Asia/Tokyo")
    pd.testing.assert_frame_equal(ours, theirs)
    # the form of the missing cells of a calendar with times, not columns inferred from NaT alone
    with_times = calendar_frame(pd.to_datetime(["2023-05-10 09:30", None]).as_unit("ns"))
    mixed = ecocal.get_eco_calendar_data(CalendarService([with_times]), "JP", "2023-01-01", "2023-12-31",
                                         event_timezone="Asia/Tokyo")
    if not isinstance(releases, pd.Series):
        assert ours["event_datetime"].dtype == mixed["event_datetime"].dtype
    assert ours["event_datetime"].dt.tz is pytz.timezone("Asia/Tokyo") and ours["event_datetime"].isna().all()
    for column in ("event_date", "event_time", "event_timezone"):
        assert ours[column].dtype == object and ours[column].tolist() == [mixed[column].iloc[1]] * 2


@pytest.mark.parametrize("releases", [
    pd.to_datetime(["2023-05-10 09:30:00"]).as_unit("us"),
    pd.to_datetime(["2023-05-10 09:30:00"]).as_unit("ns"),
    pd.to_datetime(["2023-05-10 09:30:00"]).as_unit("s"),
    pd.to_datetime(["2023-05-10 00:30:00"]).as_unit("ns").tz_localize("UTC"),
    pd.Series([dt.datetime(2023, 5, 10, 9, 30)], dtype=object).array,
])
def test_calendar_without_rows_has_the_unit_rows_would_give(releases):
    def fetch(actual):
        frame = calendar_frame(releases, actual=actual)
        return ecocal.get_eco_calendar_data(CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                            event_timezone="Asia/Tokyo")
    empty, with_rows = fetch(None), fetch(1.0)
    assert empty.empty and empty["event_datetime"].dtype == with_rows["event_datetime"].dtype
    assert empty["event_datetime"].dt.tz is pytz.timezone("Asia/Tokyo")
    theirs = ref.get_eco_calendar_data(bql, CalendarService([calendar_frame(releases, actual=None)]), "JP",
                                       "2023-01-01", "2023-12-31", event_timezone="Asia/Tokyo")
    pd.testing.assert_frame_equal(empty, theirs)


class Recorder:
    """Stands for a module, forwarding every attribute, and counts the calls of one of them."""

    def __init__(self, target, name):
        self.target, self.name, self.calls = target, name, 0

    def __getattr__(self, attr):
        value = getattr(self.target, attr)
        if attr != self.name:
            return value

        def counted(*args, **kwargs):
            self.calls += 1
            return value(*args, **kwargs)
        return counted


@pytest.mark.parametrize("name, attr", [("pd", "to_datetime"), ("dt", "timedelta")])
def test_calendar_rebinding_a_module_name_is_seen(monkeypatch, name, attr):
    releases = pd.to_datetime(["2023-05-10 09:30:45", "2023-05-10 09:31:12", "2023-05-10 09:32:00"]).as_unit("us")
    frame = calendar_frame(releases)
    recorder = Recorder(getattr(ecocal, name), attr)
    monkeypatch.setattr(ecocal, name, recorder)
    df = ecocal.get_eco_calendar_data(CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                      event_timezone="Asia/Tokyo")
    assert recorder.calls == {"to_datetime": 3, "timedelta": 2}[attr]      # once per row / per rounded row
    assert list(df["event_datetime"].dt.minute) == [30, 31, 32]


class FigiService(bql.Service):
    """Answers the FIGI request with the given values, one per identifier."""

    def __init__(self, ids, figis):
        super().__init__()
        self.ids, self.figis = ids, figis

    def _field_frame(self, ids, column, item):
        return pd.DataFrame({column: self.figis}, index=pd.Index(self.ids, name="ID"))


FIGI_IDS = ["USDJPY Curncy", "XS0123 Corp", "ABC CORP", "AAPL US Equity", "EUR Curncy ", "T 2 05/15/30 Govt",
            "GBP Curncy", "İ CORP", "ÉUR CURNCY"]


@pytest.mark.parametrize("figis", [
    ["BBG1", "BBG2", "BBG3", "BBG4", "BBG5", None, None, "BBG7", "BBG8"],
    ["BBG1", float("nan"), "BBG3", "BBG4", "BBG5", "BBG6", float("nan"), "BBG7", "BBG8"],
    [1.5, None, 3, "x", float("nan"), "BBG", 7, None, "y"],
])
@pytest.mark.parametrize("tickers", [None, ["AAPL US Equity", "GBP Curncy"], [], ("USDJPY Curncy",), {"ABC CORP"},
                                     pd.Index(["ABC CORP"])])
def test_id_to_figi_equals_the_row_by_row_rule(monkeypatch, figis, tickers):
    service = FigiService(FIGI_IDS, figis)
    monkeypatch.setattr(ecocal, "bq", service)
    ours = ecocal.get_id_to_figi_mapping(FIGI_IDS, tickers_to_add_pcs=tickers)
    pd.testing.assert_frame_equal(ours, ref.get_id_to_figi_mapping(bql, service, FIGI_IDS,
                                                                   tickers_to_add_pcs=tickers))


MISSING_FIGIS = [None, float("nan"), pd.NA, pd.NaT, "NaN", "None", "BBG1", None, "BBG2"]


@pytest.mark.parametrize("dtype", [object, "string", "str"])
@pytest.mark.parametrize("tickers", [None, FIGI_IDS, pd.Index(FIGI_IDS)])   # whole-column path, then the rows
def test_id_to_figi_missing_figi_of_any_kind_stays_missing(monkeypatch, dtype, tickers):
    values = MISSING_FIGIS if dtype is object else [None if pd.isna(v) else v for v in MISSING_FIGIS]
    service = FigiService(FIGI_IDS, pd.array(values, dtype=dtype))
    monkeypatch.setattr(ecocal, "bq", service)
    ours = ecocal.get_id_to_figi_mapping(FIGI_IDS, tickers_to_add_pcs=tickers)
    pd.testing.assert_frame_equal(ours, ref.get_id_to_figi_mapping(bql, service, FIGI_IDS,
                                                                   tickers_to_add_pcs=tickers))
    suffixed = ecocal.get_id_to_figi_mapping(FIGI_IDS, tickers_to_add_pcs=FIGI_IDS)
    figis = suffixed["figi"].tolist()
    assert [pd.isna(f) for f in figis] == [pd.isna(v) for v in values]
    assert [f for f in figis if not pd.isna(f)] == ["NaN.BGN", "None.BGN", "BBG1.BGN", "BBG2.BGN"]


def test_id_to_figi_non_text_identifier_fails_as_the_rule_does(monkeypatch):
    monkeypatch.setattr(ecocal, "bq", FigiService(["AAPL US Equity", None], ["BBG1", "BBG2"]))
    with pytest.raises(AttributeError, match="split"):
        ecocal.get_id_to_figi_mapping(["AAPL US Equity", None])
