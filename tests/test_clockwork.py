"""velmor_data._clockwork: frequency rules, velmor_meta, exchange zones and
index normalisation."""

import zoneinfo

import pandas as pd
import pytest

import velmor_data._clockwork as cw

ALLOWED = "['15M', '1H', '1M', '2M', '30M', '5M', '60M', '90M']"


def ts(*texts, tz=None):
    return pd.DatetimeIndex([pd.Timestamp(t) for t in texts]).tz_localize(tz) if tz else \
        pd.DatetimeIndex([pd.Timestamp(t) for t in texts])


# --- module and declarations ----------------------------------------------------


def test_module_constants():
    assert cw.__doc__ == "Shared time/index helpers for historical data channels."
    assert cw.pd is pd
    assert cw.DAILY_FREQ == "1D"
    assert list(cw.YF_INTERVAL_MAP.items()) == [
        ("1M", "1m"), ("2M", "2m"), ("5M", "5m"), ("15M", "15m"),
        ("30M", "30m"), ("60M", "60m"), ("90M", "90m"), ("1H", "1h"),
    ]
    assert (cw.YAHOO_1M_MAX_DAYS, cw.YAHOO_1M_LOOKBACK_DAYS) == (7, 60)
    assert type(cw.YAHOO_1M_MAX_DAYS) is int


@pytest.mark.parametrize("func, doc, annotations", [
    (cw.normalize_daily_index,
     "normalize_daily_index(df: pd.DataFrame, str date_level: str = 'DATE') -> pd.DataFrame\n\n"
     "Ensure daily index level is naive calendar dates (no timezone).",
     {"df": "pd.DataFrame", "date_level": "str", "return": "pd.DataFrame"}),
    (cw.make_velmor_meta,
     "make_velmor_meta(str freq: str, *, str index_semantics: str, str output_tz: Optional[str] = None, "
     "exchange_tz: Optional[Union[str, Dict[str, str]]] = None, str frame_schema: Optional[str] = None)"
     " -> Dict[str, Any]",
     {"freq": "str", "index_semantics": "str", "output_tz": "Optional[str]",
      "exchange_tz": "Optional[Union[str, Dict[str, str]]]", "frame_schema": "Optional[str]",
      "return": "Dict[str, Any]"}),
    (cw.convert_intraday_time_values,
     "convert_intraday_time_values(values, *, str exchange_tz: Optional[str] = None, "
     "str output_tz: Optional[str] = None)\n\n"
     "Convert a naive intraday timestamp column/series when ``output_tz='UTC'``.",
     {"exchange_tz": "Optional[str]", "output_tz": "Optional[str]"}),
    (cw.attach_velmor_meta,
     "attach_velmor_meta(df: pd.DataFrame, **kwargs) -> pd.DataFrame",
     {"df": "pd.DataFrame", "return": "pd.DataFrame"}),
])
def test_declarations(func, doc, annotations):
    assert func.__doc__ == doc
    assert func.__annotations__ == annotations
    assert func.__module__ == "velmor_data._clockwork"
    assert func.__qualname__ == func.__name__


@pytest.mark.parametrize("call, message", [
    (lambda: cw.is_intraday_freq(1), "Argument 'freq' has incorrect type (expected str, got int)"),
    (lambda: cw.make_velmor_meta("1D"), "make_velmor_meta() needs keyword-only argument index_semantics"),
    (lambda: cw.make_velmor_meta("1D", "x"), "make_velmor_meta() takes exactly 1 positional argument (2 given)"),
    (lambda: cw.normalize_daily_index(pd.DataFrame(), None),
     "Argument 'date_level' has incorrect type (expected str, got NoneType)"),
    (lambda: cw.process_intraday_timestamps(ts("2024-06-03"), "UTC"),
     "process_intraday_timestamps() takes exactly 1 positional argument (2 given)"),
    (lambda: cw.summarize_exchange_tz_meta(None),
     "Argument 'exchange_tz_by_ticker' has incorrect type (expected dict, got NoneType)"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# --- frequency rules ------------------------------------------------------------


@pytest.mark.parametrize("freq, intraday", [
    (None, False), ("1D", False), ("1d", False), ("D", False), ("d", False),
    ("1m", True), ("5M", True), ("1h", True), ("1W", True), ("W", True), ("", True),
    ("1Dx", True), (" 1D", True), ("\u0131D", True),  # dotless i upper-cases to "I"
])
def test_is_intraday_freq(freq, intraday):
    assert cw.is_intraday_freq(freq) is intraday


def test_is_intraday_freq_reads_daily_freq_at_call_time(monkeypatch):
    monkeypatch.setattr(cw, "DAILY_FREQ", "1W")
    assert cw.is_intraday_freq("1w") is False
    assert cw.is_intraday_freq("1d") is True
    assert cw.is_intraday_freq("d") is False
    assert cw.index_time_level("1D") == "DATETIME"


def test_is_intraday_freq_daily_freq_of_another_type(monkeypatch):
    class Daily:
        def __eq__(self, other):
            return other == "WEEK"
    monkeypatch.setattr(cw, "DAILY_FREQ", Daily())
    assert cw.is_intraday_freq("week") is False
    assert cw.is_intraday_freq("1d") is True


@pytest.mark.parametrize("freq, level", [(None, "DATE"), ("1d", "DATE"), ("15m", "DATETIME")])
def test_index_time_level(freq, level):
    assert cw.index_time_level(freq) == level


def test_index_time_level_calls_sibling_by_name(monkeypatch):
    monkeypatch.setattr(cw, "is_intraday_freq", lambda freq: [1])
    assert cw.index_time_level("1D") == "DATETIME"


@pytest.mark.parametrize("freq, interval", [
    ("5m", "5m"), ("1h", "1h"), ("60M", "60m"), ("1M", "1m"), ("90m", "90m"),
])
def test_yf_interval_for_freq(freq, interval):
    assert cw.yf_interval_for_freq(freq) == interval


@pytest.mark.parametrize("freq", ["1D", "1d", "", "5min", "ß"])
def test_yf_interval_for_freq_unsupported(freq):
    with pytest.raises(ValueError) as info:
        cw.yf_interval_for_freq(freq)
    assert str(info.value) == f"Unsupported intraday freq `{freq}` for Yahoo. Allowed: {ALLOWED}"


def test_yf_interval_for_freq_none_and_map_rebound(monkeypatch):
    with pytest.raises(TypeError, match=r"^Argument 'freq' has incorrect type \(expected str, got NoneType\)$"):
        cw.yf_interval_for_freq(None)
    monkeypatch.setattr(cw, "YF_INTERVAL_MAP", {"SS": "ss", "B": 2, "A": None})
    assert cw.yf_interval_for_freq("ß") == "ss"  # full Unicode upper-casing
    assert cw.yf_interval_for_freq("a") is None
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        cw.yf_interval_for_freq("b")
    with pytest.raises(ValueError, match=r"Allowed: \['A', 'B', 'SS'\]$"):
        cw.yf_interval_for_freq("c")


# --- the Yahoo 1-minute range guard ------------------------------------------------


@pytest.mark.parametrize("start, end, now", [
    ("2024-06-01", "2024-06-07", "2024-06-10"),
    ("2024-06-01 23:00", "2024-06-07 01:00", "2024-06-10"),
    ("2024-06-11", "2024-06-12", "2024-08-10 23:59"),  # start exactly on the cutoff
    ("2024-06-03 10:00", "2024-06-03 10:00", "2024-06-03"),
])
def test_validate_yahoo_1m_range_passes(start, end, now):
    assert cw.validate_yahoo_1m_range(start, end, now=pd.Timestamp(now)) is None


@pytest.mark.parametrize("start, end, now, message", [
    ("2024-06-02", "2024-06-01", "2024-06-10", "end (2024-06-01) must be on or after start (2024-06-02)"),
    ("2024-06-03 10:00", "2024-06-03 09:00", "2024-06-10",
     "end (2024-06-03 09:00) must be on or after start (2024-06-03 10:00)"),
    ("2024-06-01", "2024-06-08", "2024-06-10",
     "Yahoo Finance 1m data is limited to 7 days per request; requested span is 8 days "
     "(2024-06-01 to 2024-06-08)."),
    ("2024-06-01", "2024-06-07", "2024-08-10",
     "Yahoo Finance 1m data is only available within the last 60 days; start 2024-06-01 is before 2024-06-11."),
    # order of the checks: inverted before too wide, too wide before too old
    ("2020-01-20", "2020-01-01", "2024-06-10", "end (2020-01-01) must be on or after start (2020-01-20)"),
    ("2020-01-01", "2020-01-20", "2024-06-10",
     "Yahoo Finance 1m data is limited to 7 days per request; requested span is 20 days "
     "(2020-01-01 to 2020-01-20)."),
])
def test_validate_yahoo_1m_range_errors(start, end, now, message):
    with pytest.raises(ValueError) as info:
        cw.validate_yahoo_1m_range(start, end, now=pd.Timestamp(now))
    assert str(info.value) == message


def test_validate_yahoo_1m_range_defaults_and_constants(monkeypatch):
    today = pd.Timestamp.now().normalize()
    recent = (today - pd.Timedelta(days=2)).strftime("%Y-%m-%d")
    assert cw.validate_yahoo_1m_range(recent, recent) is None
    with pytest.raises(ValueError, match="only available within the last 60 days"):
        cw.validate_yahoo_1m_range("2001-01-01", "2001-01-02")
    monkeypatch.setattr(cw, "YAHOO_1M_MAX_DAYS", 1)
    monkeypatch.setattr(cw, "YAHOO_1M_LOOKBACK_DAYS", 3)
    with pytest.raises(ValueError, match=r"limited to 1 days per request; requested span is 2 days"):
        cw.validate_yahoo_1m_range("2024-06-01", "2024-06-02", now=pd.Timestamp("2024-06-02"))
    with pytest.raises(ValueError, match=r"within the last 3 days; start 2024-06-01 is before 2024-06-07\.$"):
        cw.validate_yahoo_1m_range("2024-06-01", "2024-06-01", now=pd.Timestamp("2024-06-10"))


def test_validate_yahoo_1m_range_pandas_errors_pass_through():
    with pytest.raises(ValueError) as info:
        cw.validate_yahoo_1m_range("not a date", "2024-06-01")
    assert "must be on or after" not in str(info.value)
    with pytest.raises(TypeError):
        cw.validate_yahoo_1m_range("2024-06-01", "2024-06-02", now=pd.Timestamp("2024-06-05", tz="UTC"))


# --- velmor_meta -----------------------------------------------------------------


@pytest.mark.parametrize("kwargs, expected", [
    (dict(index_semantics="calendar_date"),
     [("freq", "1D"), ("index_semantics", "calendar_date"), ("output_tz", None)]),
    (dict(index_semantics="calendar_date", exchange_tz={"A": "America/New_York"}, frame_schema=None),
     [("freq", "1D"), ("index_semantics", "calendar_date"), ("output_tz", None),
      ("exchange_tz", {"A": "America/New_York"})]),
    (dict(frame_schema="ohlcv", exchange_tz="Asia/Tokyo", output_tz="UTC", index_semantics="timestamp"),
     [("freq", "1D"), ("index_semantics", "timestamp"), ("output_tz", "UTC"),
      ("exchange_tz", "Asia/Tokyo"), ("frame_schema", "ohlcv")]),
    (dict(index_semantics="timestamp", exchange_tz=""),  # only None leaves the key out
     [("freq", "1D"), ("index_semantics", "timestamp"), ("output_tz", None), ("exchange_tz", "")]),
])
def test_make_velmor_meta(kwargs, expected):
    meta = cw.make_velmor_meta("1D", **kwargs)
    assert type(meta) is dict
    assert list(meta.items()) == expected


def test_make_velmor_meta_keeps_values_and_is_new():
    zones = {"A": "America/New_York"}
    first = cw.make_velmor_meta("5M", index_semantics="timestamp", exchange_tz=zones)
    second = cw.make_velmor_meta("5M", index_semantics="timestamp", exchange_tz=zones)
    assert first["exchange_tz"] is zones and first is not second
    with pytest.raises(TypeError, match=r"^Argument 'output_tz' has incorrect type \(expected str, got int\)$"):
        cw.make_velmor_meta("5M", index_semantics="timestamp", output_tz=0)


def test_attach_velmor_meta_same_frame_and_replacement():
    df = pd.DataFrame({"close": [1.0]})
    df.attrs["other"] = 1
    out = cw.attach_velmor_meta(df, freq="5M", index_semantics="timestamp", output_tz="UTC")
    assert out is df
    assert df.attrs["velmor_meta"] == {"freq": "5M", "index_semantics": "timestamp", "output_tz": "UTC"}
    cw.attach_velmor_meta(df, freq="1D", index_semantics="calendar_date", frame_schema="bars")
    assert df.attrs == {"other": 1, "velmor_meta": {"freq": "1D", "index_semantics": "calendar_date",
                                                    "output_tz": None, "frame_schema": "bars"}}


@pytest.mark.parametrize("kwargs, message", [
    (dict(freq="1D"), "make_velmor_meta() needs keyword-only argument index_semantics"),
    (dict(index_semantics="timestamp"), "make_velmor_meta() takes exactly 1 positional argument (0 given)"),
    (dict(freq="1D", index_semantics="timestamp", colour="red"),
     "make_velmor_meta() got an unexpected keyword argument 'colour'"),
])
def test_attach_velmor_meta_failure_leaves_attrs(kwargs, message):
    df = pd.DataFrame({"close": [1.0]})
    df.attrs["velmor_meta"] = {"freq": "old"}
    with pytest.raises(TypeError) as info:
        cw.attach_velmor_meta(df, **kwargs)
    assert str(info.value) == message
    assert df.attrs == {"velmor_meta": {"freq": "old"}}


def test_attach_velmor_meta_calls_make_velmor_meta_by_name(monkeypatch):
    seen = []
    monkeypatch.setattr(cw, "make_velmor_meta", lambda *args, **kw: seen.append((args, kw)) or "m")
    df = pd.DataFrame()
    cw.attach_velmor_meta(df, freq="1D", x=1)
    assert seen == [((), {"freq": "1D", "x": 1})] and df.attrs["velmor_meta"] == "m"


# --- exchange time zones -------------------------------------------------------------


@pytest.mark.parametrize("ticker, zone", [
    ("hk.01234", "Asia/Hong_Kong"),          # prefix
    ("1234.HK", "Asia/Hong_Kong"),           # ".HK" marker, prefix 1234 unknown
    ("XYZ US Equity", "America/New_York"),
    ("ES.CME.Z24", "America/Chicago"),
    ("XYZ.US", None),
    ("", None),
    ("sh.600123", "Asia/Shanghai"), ("SZ.000123", "Asia/Shanghai"), ("CN.X", "Asia/Shanghai"),
    ("sg.D05", "Asia/Singapore"), ("JP.7203", "Asia/Tokyo"), ("my.1155", "Asia/Kuala_Lumpur"),
    ("CA.XYZ", "America/Toronto"), ("AU.XYZ", "Australia/Sydney"), ("us.AAPL", "America/New_York"),
    ("CL1 NYMEX Comdty", "America/Chicago"), ("GC.COMEX.X", "America/Chicago"),
    ("ZC.cbot.H5", "America/Chicago"), ("NG COMEX X", "America/Chicago"),
    ("1234 HK Equity", "Asia/Hong_Kong"),
    ("US.ES.CME.X", "America/New_York"),     # prefix wins over every marker
    ("HK.XYZ US Equity", "Asia/Hong_Kong"),
    ("XYZ.CME", None),                      # ".CME." needs the trailing dot
    ("HKEX.1", None), ("H.K", None), (".HK", "Asia/Hong_Kong"),
    ("XYZ US", None), ("xyz us equity", "America/New_York"),
    ("HK", None), ("US", None),
    # non-ASCII tickers go through str.upper
    ("\u017fh.600123", "Asia/Shanghai"),     # long s upper-cases to "S"
    ("caf\u00e9 us x", "America/New_York"),
    ("\u65e5\u672c HK Equity", "Asia/Hong_Kong"),
    ("\U0001d538 cme x", "America/Chicago"),
    ("\u00e9.HK", "Asia/Hong_Kong"),
    ("u\u00df.x", None),                      # "USS" is no market prefix
])
def test_infer_exchange_tz(ticker, zone):
    assert cw.infer_exchange_tz(ticker) == zone


def test_infer_exchange_tz_rejects_none():
    with pytest.raises(TypeError, match=r"^Argument 'ticker' has incorrect type \(expected str, got NoneType\)$"):
        cw.infer_exchange_tz(None)


class NoTz:
    pass


class TextTz:
    tz = "Europe/Berlin"


@pytest.mark.parametrize("ticker, timestamps, zone", [
    ("HK.01234", ts("2024-06-03 09:30", tz="Europe/London"), "Europe/London"),
    ("HK.01234", ts("2024-06-03 09:30", tz="UTC"), "UTC"),
    ("HK.01234", ts("2024-06-03 09:30"), "Asia/Hong_Kong"),
    ("HK.01234", NoTz(), "Asia/Hong_Kong"),
    ("XYZ", ts("2024-06-03 09:30"), None),
    ("XYZ", TextTz(), "Europe/Berlin"),
])
def test_resolve_ticker_exchange_tz(ticker, timestamps, zone):
    assert cw.resolve_ticker_exchange_tz(ticker, timestamps) == zone


def test_resolve_ticker_exchange_tz_calls_infer_by_name(monkeypatch):
    monkeypatch.setattr(cw, "infer_exchange_tz", lambda t: 5)
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        cw.resolve_ticker_exchange_tz("HK.1", NoTz())


@pytest.mark.parametrize("exchange_tz, timestamps, zone", [
    ({"A": "Asia/Tokyo"}, None, "Asia/Tokyo"),
    ({"A": None}, ts("2024-06-03", tz="Europe/London"), None),   # no fallback
    ({"B": "Asia/Tokyo"}, None, None),
    ({"HK.A": "x"}, None, None),
    ({"B": "Asia/Tokyo"}, ts("2024-06-03", tz="Europe/London"), "Europe/London"),
    ("Europe/Paris", ts("2024-06-03", tz="Europe/London"), "Europe/Paris"),
    ("", ts("2024-06-03", tz="Europe/London"), "Europe/London"),
    (None, None, None),
    ({}, None, None),
    (zoneinfo.ZoneInfo("Asia/Tokyo"), None, "Asia/Tokyo"),       # str() of a truthy object
])
def test_lookup_ticker_exchange_tz(exchange_tz, timestamps, zone):
    assert cw.lookup_ticker_exchange_tz("A", exchange_tz, timestamps) == zone


@pytest.mark.parametrize("ticker, exchange_tz, zone", [
    ("HK.A", {"B": "Asia/Tokyo"}, "Asia/Hong_Kong"),
    ("HK.A", "", "Asia/Hong_Kong"),
    ("HK.A", None, "Asia/Hong_Kong"),
    ("HK.A", "Europe/Paris", "Europe/Paris"),
])
def test_lookup_ticker_exchange_tz_falls_back_to_heuristics(ticker, exchange_tz, zone):
    assert cw.lookup_ticker_exchange_tz(ticker, exchange_tz=exchange_tz) == zone


def test_lookup_ticker_exchange_tz_dict_subclass_and_typed_result():
    class Zones(dict):
        pass
    assert cw.lookup_ticker_exchange_tz("A", Zones(A="Asia/Tokyo")) == "Asia/Tokyo"
    with pytest.raises(TypeError) as info:
        cw.lookup_ticker_exchange_tz("A", {"A": zoneinfo.ZoneInfo("Asia/Tokyo")})
    assert str(info.value) == f"Expected str, got {type(zoneinfo.ZoneInfo('UTC')).__module__}.ZoneInfo"
    with pytest.raises(ValueError, match="truth value of a Series is ambiguous"):
        cw.lookup_ticker_exchange_tz("A", pd.Series(["x", "y"]))


@pytest.mark.parametrize("mapping, expected", [
    ({}, None),
    ({"A": "Asia/Tokyo", "B": "Asia/Tokyo"}, "Asia/Tokyo"),
    ({"A": None, "B": None}, None),
    ({"A": "Asia/Tokyo"}, "Asia/Tokyo"),
])
def test_summarize_exchange_tz_meta_single(mapping, expected):
    assert cw.summarize_exchange_tz_meta(mapping) == expected


def test_summarize_exchange_tz_meta_mixed_is_copy():
    mapping = {"B": "America/New_York", "A": "Asia/Tokyo", "C": "Asia/Tokyo"}
    out = cw.summarize_exchange_tz_meta(mapping)
    assert out == mapping and out is not mapping and type(out) is dict
    assert list(out) == ["B", "A", "C"]
    # the set's element, which is the first of equal values
    assert cw.summarize_exchange_tz_meta({"A": True, "B": 1}) is True
    nan = float("nan")
    assert cw.summarize_exchange_tz_meta({"A": nan, "B": nan}) is nan
    other = float("nan")
    out = cw.summarize_exchange_tz_meta({"A": nan, "B": other})
    assert type(out) is dict and out["A"] is nan and out["B"] is other
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        cw.summarize_exchange_tz_meta({"A": ["x"], "B": ["x"]})
    with pytest.raises(TypeError, match="expected dict, got Zones"):
        class Zones(dict):
            pass
        cw.summarize_exchange_tz_meta(Zones(A="x"))


# --- daily index normalisation ----------------------------------------------------------


def daily_frame(dates, tz=None):
    idx = pd.MultiIndex.from_arrays(
        [["AAA"] * len(dates), pd.DatetimeIndex(dates).tz_localize(tz) if tz else dates],
        names=["TICKER", "DATE"])
    return pd.DataFrame({"close": range(len(dates))}, index=idx)


@pytest.mark.parametrize("dates, tz, expected", [
    (["2024-06-03", "2024-06-04"], None, ["2024-06-03", "2024-06-04"]),
    (["2024-06-03 00:30", "2024-06-04 23:59"], "Asia/Tokyo", ["2024-06-03", "2024-06-04"]),
    (["2024-06-03 15:45", "2024-06-04 00:00"], None, ["2024-06-03", "2024-06-04"]),
])
def test_normalize_daily_index(dates, tz, expected):
    df = daily_frame(dates, tz)
    before = df.copy()
    out = cw.normalize_daily_index(df)
    assert out is not df
    assert list(out.index.names) == ["TICKER", "DATE"]
    dates_out = out.index.get_level_values("DATE")
    assert dates_out.tz is None
    assert list(dates_out) == [pd.Timestamp(d) for d in expected]
    assert list(out["close"]) == [0, 1]
    pd.testing.assert_frame_equal(df, before)


def test_normalize_daily_index_level_order_and_custom_level():
    idx = pd.MultiIndex.from_arrays([["2024-06-03 12:00"], ["X"], [1]], names=["D", "TICKER", "N"])
    out = cw.normalize_daily_index(pd.DataFrame({"v": [1.5]}, index=idx), "D")
    assert list(out.index.names) == ["D", "TICKER", "N"]
    assert out.index[0] == (pd.Timestamp("2024-06-03"), "X", 1)
    with pytest.raises(KeyError):
        cw.normalize_daily_index(pd.DataFrame({"v": [1.5]}, index=idx))


# --- intraday timestamps -------------------------------------------------------------------


NY = "America/New_York"


@pytest.mark.parametrize("timestamps, kwargs, expected", [
    (ts("2024-06-03 09:30", "2024-06-03 09:31"), {}, ["2024-06-03 09:30", "2024-06-03 09:31"]),
    (ts("2024-06-03 09:30"), dict(output_tz="Asia/Tokyo"), ["2024-06-03 09:30"]),
    (ts("2024-06-03 09:30"), dict(output_tz="utc"), ["2024-06-03 09:30"]),
    (ts("2024-06-03 09:30"), dict(output_tz="UTC", exchange_tz=NY), ["2024-06-03 13:30"]),
    (ts("2024-03-10 02:30"), dict(output_tz="UTC", exchange_tz=NY), ["2024-03-10 07:00"]),
    (ts("2024-11-03 00:30", "2024-11-03 01:30", "2024-11-03 01:30", "2024-11-03 02:30"),
     dict(output_tz="UTC", exchange_tz=NY),
     ["2024-11-03 04:30", "2024-11-03 05:30", "2024-11-03 06:30", "2024-11-03 07:30"]),
    (ts("2024-06-03 09:30", tz=NY), {}, ["2024-06-03 09:30"]),
    (ts("2024-06-03 09:30", tz=NY), dict(output_tz="UTC"), ["2024-06-03 13:30"]),
    (ts("2024-06-03 09:30", tz=NY), dict(output_tz="Asia/Tokyo", exchange_tz="Asia/Tokyo"),
     ["2024-06-03 09:30"]),
    (ts("2024-06-03 09:30", tz=NY), dict(output_tz="utc"), ["2024-06-03 09:30"]),
    (["2024-06-03 09:30", "2024-06-03 10:00"], dict(output_tz="UTC", exchange_tz="Asia/Tokyo"),
     ["2024-06-03 00:30", "2024-06-03 01:00"]),
    (pd.Series(pd.to_datetime(["2024-06-03 09:30"])), {}, ["2024-06-03 09:30"]),
])
def test_process_intraday_timestamps(timestamps, kwargs, expected):
    out = cw.process_intraday_timestamps(timestamps, **kwargs)
    assert type(out) is pd.DatetimeIndex
    assert out.tz is None
    assert list(out) == [pd.Timestamp(t) for t in expected]


@pytest.mark.parametrize("exchange_tz", [None, ""])
def test_process_intraday_timestamps_needs_exchange_tz(exchange_tz):
    with pytest.raises(ValueError) as info:
        cw.process_intraday_timestamps(ts("2024-06-03 09:30"), exchange_tz=exchange_tz, output_tz="UTC")
    assert str(info.value) == "exchange_tz is required for output_tz='UTC' when timestamps are naive"


def test_process_intraday_timestamps_pandas_errors_pass_through():
    with pytest.raises(zoneinfo.ZoneInfoNotFoundError):
        cw.process_intraday_timestamps(ts("2024-06-03"), exchange_tz="Mars/Base", output_tz="UTC")
    with pytest.raises(ValueError, match="no repeated times"):
        cw.process_intraday_timestamps(ts("2024-11-03 01:30"), exchange_tz=NY, output_tz="UTC")


def test_convert_intraday_time_values():
    values = pd.Series(pd.to_datetime(["2024-06-03 09:30", "2024-06-03 09:31"]), index=[10, 20], name="t")
    for output_tz in (None, "utc", "Asia/Tokyo"):
        assert cw.convert_intraday_time_values(values, output_tz=output_tz) is values
    out = cw.convert_intraday_time_values(values, exchange_tz=NY, output_tz="UTC")
    assert out is not values
    assert list(out.index) == [10, 20]
    assert list(out) == [pd.Timestamp("2024-06-03 13:30"), pd.Timestamp("2024-06-03 13:31")]
    assert list(values) == [pd.Timestamp("2024-06-03 09:30"), pd.Timestamp("2024-06-03 09:31")]
    with pytest.raises(ValueError, match="exchange_tz is required"):
        cw.convert_intraday_time_values(values, output_tz="UTC")


def test_convert_intraday_calls_process_by_name_with_keywords(monkeypatch):
    seen = []

    def fake(timestamps, **kw):
        seen.append((type(timestamps), kw))
        return timestamps
    monkeypatch.setattr(cw, "process_intraday_timestamps", fake)
    values = pd.Series(pd.to_datetime(["2024-06-03 09:30"]))
    cw.convert_intraday_time_values(values, exchange_tz=NY, output_tz="UTC")
    df = intraday_frame(["A"], ["2024-06-03 09:30"])
    cw.apply_intraday_index_level(df, "DATETIME", output_tz="x")
    assert seen == [(pd.DatetimeIndex, {"exchange_tz": NY, "output_tz": "UTC"}),
                    (pd.DatetimeIndex, {"exchange_tz": None, "output_tz": "x"})]


def intraday_frame(tickers, times, tz=None):
    dt = pd.DatetimeIndex(times)
    if tz:
        dt = dt.tz_localize(tz)
    idx = pd.MultiIndex.from_arrays([tickers, dt], names=["TICKER", "DATETIME"])
    return pd.DataFrame({"close": [float(i) for i in range(len(times))]}, index=idx)


def rows(df):
    return [(t, str(d), c) for (t, d), c in zip(df.index, df["close"])]


def test_apply_intraday_index_level_converts_level():
    df = intraday_frame(["A", "A"], ["2024-06-03 09:30", "2024-06-03 09:31"])
    before = df.copy()
    out = cw.apply_intraday_index_level(df, "DATETIME", exchange_tz=NY, output_tz="UTC")
    assert out is not df
    assert list(out.index.names) == ["TICKER", "DATETIME"]
    assert rows(out) == [("A", "2024-06-03 13:30:00", 0.0), ("A", "2024-06-03 13:31:00", 1.0)]
    pd.testing.assert_frame_equal(df, before)
    assert cw.apply_intraday_index_level(df, "DATETIME").equals(df)


def test_apply_intraday_index_level_aware_level():
    df = intraday_frame(["A", "B"], ["2024-06-03 09:30", "2024-06-03 09:31"], tz=NY)
    out = cw.apply_intraday_index_level(df, "DATETIME")
    assert out.index.get_level_values("DATETIME").tz is None
    assert rows(out) == [("A", "2024-06-03 09:30:00", 0.0), ("B", "2024-06-03 09:31:00", 1.0)]


def test_apply_intraday_index_level_shared_timestamps_and_row_order():
    # Several tickers per bar, rows not in timestamp order: every row keeps
    # its own timestamp.
    df = intraday_frame(["B", "A", "B", "A"],
                        ["2024-06-03 09:31", "2024-06-03 09:30", "2024-06-03 09:30", "2024-06-03 09:31"])
    out = cw.apply_intraday_index_level(df, "DATETIME", exchange_tz=NY, output_tz="UTC")
    assert rows(out) == [("B", "2024-06-03 13:31:00", 0.0), ("A", "2024-06-03 13:30:00", 1.0),
                         ("B", "2024-06-03 13:30:00", 2.0), ("A", "2024-06-03 13:31:00", 3.0)]


def test_apply_intraday_index_level_errors():
    df = intraday_frame(["A"], ["2024-06-03 09:30"])
    with pytest.raises(KeyError):
        cw.apply_intraday_index_level(df, "DATE", output_tz="UTC", exchange_tz=NY)
    flat = pd.DataFrame({"close": [1.0]}, index=pd.DatetimeIndex(["2024-06-03 09:30"], name="DATETIME"))
    with pytest.raises(AttributeError, match="set_levels"):
        cw.apply_intraday_index_level(flat, "DATETIME")
    with pytest.raises(ValueError, match="exchange_tz is required"):
        cw.apply_intraday_index_level(df, "DATETIME", output_tz="UTC")


def test_summarize_fails_as_set_does_when_hashing_changes_the_mapping():
    mapping = {}

    class Growing(str):
        def __hash__(self):
            mapping[object()] = "x"
            return str.__hash__(self)

    mapping.update(A=Growing("Asia/Tokyo"), B="Asia/Tokyo")
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        cw.summarize_exchange_tz_meta(mapping)
