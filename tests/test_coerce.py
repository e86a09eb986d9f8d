"""velmor_data.coerce: renaming between bar vocabularies and OHLCV coercion."""

import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from velmor_data import _clockwork, coerce, fields


class Table(dict):
    """A dict subclass: refused where exactly a dict is required."""


def bars(**columns):
    return pd.DataFrame({k: [v] for k, v in columns.items()})


def historical(time_level="DATE", times=("2024-06-03", "2024-06-04")):
    idx = pd.MultiIndex.from_tuples([("PX_LAST", t, "AAPL US Equity") for t in times],
                                    names=["FLDS", time_level, "ID"])
    return pd.DataFrame({"value": [1.0, 2.0]}, index=idx)


# --- module -------------------------------------------------------------------

def test_module_docstring_and_imports():
    assert coerce.__doc__ == "Coerce vendor-shaped frames into the Velmor DataFrame contract."
    ns = vars(coerce)
    assert ns["attach_velmor_meta"] is _clockwork.attach_velmor_meta
    assert ns["is_intraday_freq"] is _clockwork.is_intraday_freq
    assert ns["normalize_daily_index"] is _clockwork.normalize_daily_index
    assert ns["PX_TO_OHLCV"] is fields.PX_TO_OHLCV
    assert ns["VENDOR_BAR_TO_PX"] is fields.VENDOR_BAR_TO_PX
    assert ns["pd"] is pd
    names = [n for n in ns if not n.startswith("__")]
    assert names == ["Dict", "Optional", "Union", "pd", "attach_velmor_meta", "is_intraday_freq",
                     "normalize_daily_index", "PX_TO_OHLCV", "VENDOR_BAR_TO_PX", "rename_with_map",
                     "rename_vendor_bars_to_px", "map_px_fields_to_vendor", "coerce_historical_ohlcv",
                     "px_to_ohlcv_columns"]


@pytest.mark.parametrize("name, doc", [
    ("rename_with_map", "rename_with_map(df: pd.DataFrame, dict mapping: Dict[str, str], *, "
     "bool columns: bool = True) -> pd.DataFrame\n\n"
     "Rename columns (default) or index labels using ``mapping``."),
    ("rename_vendor_bars_to_px", "rename_vendor_bars_to_px(df: pd.DataFrame) -> pd.DataFrame\n\n"
     "Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS."),
    ("map_px_fields_to_vendor", "map_px_fields_to_vendor(flds, dict mapping: Dict[str, str]) -> list\n\n"
     "Translate requested PX_* fields to vendor names; raise on unknown."),
    ("coerce_historical_ohlcv", "coerce_historical_ohlcv(df: pd.DataFrame, *, str freq: Optional[str] = None, "
     "str output_tz: Optional[str] = None, exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
     "str frame_schema: Optional[str] = None) -> pd.DataFrame\n\n"
     "Normalize daily index when applicable and attach ``velmor_meta``.\n\n"
     "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` \u00d7 ``ID``."),
    ("px_to_ohlcv_columns", "px_to_ohlcv_columns(df: pd.DataFrame, dict extra: Optional[Dict[str, str]] = None)"
     " -> pd.DataFrame\n\nRename PX_* columns to open/high/low/close/volume."),
])
def test_function_docs(name, doc):
    fn = getattr(coerce, name)
    assert fn.__doc__ == doc and fn.__name__ == name and fn.__module__ == "velmor_data.coerce"


def test_fields_vocabulary():
    assert type(fields.VENDOR_BAR_TO_PX) is dict
    assert {fields.VENDOR_BAR_TO_PX[c] for c in ("open", "high", "low", "close", "volume")} \
        == set(fields.PX_TO_OHLCV)
    for px, plain in fields.PX_TO_OHLCV.items():
        assert fields.VENDOR_BAR_TO_PX[plain] == px, "the two tables agree"
    assert {v for k, v in fields.VENDOR_BAR_TO_PX.items() if k.startswith("num")} == {"NUM_TRDS"}


LOAD_FAILURE = textwrap.dedent("""
    import sys, traceback, types
    import velmor_data.fields as real
    stand_in = types.ModuleType("velmor_data.fields")
    stand_in.PX_TO_OHLCV = {"PX_LAST": "close"}
    sys.modules["velmor_data.fields"] = stand_in
    try:
        import velmor_data.coerce
    except ImportError as e:
        print("ERROR", type(e).__name__, e)
        print("ENTRIES", [f.name for f in traceback.extract_tb(e.__traceback__)])
    print("REGISTERED", "velmor_data.coerce" in sys.modules)
    sys.modules["velmor_data.fields"] = real
    import velmor_data.coerce as c
    print("SECOND", c.PX_TO_OHLCV is real.PX_TO_OHLCV, c.VENDOR_BAR_TO_PX is real.VENDOR_BAR_TO_PX)
""")


def test_load_fails_when_fields_lacks_a_name():
    proc = subprocess.run([sys.executable, "-c", LOAD_FAILURE], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "ERROR ImportError cannot import name VENDOR_BAR_TO_PX"
    assert "init velmor_data.coerce" in eval(lines[1].removeprefix("ENTRIES "))
    assert lines[2] == "REGISTERED False"
    assert lines[3] == "SECOND True True"


# --- rename_with_map / rename_vendor_bars_to_px ------------------------------

@pytest.mark.parametrize("kwargs, columns, index", [
    ({}, ["A", "b"], ["a", "b"]),
    ({"columns": True}, ["A", "b"], ["a", "b"]),
    ({"columns": False}, ["a", "b"], ["A", "b"]),
    ({"columns": 0}, ["a", "b"], ["A", "b"]),
    ({"columns": ""}, ["a", "b"], ["A", "b"]),
    ({"columns": None}, ["a", "b"], ["A", "b"]),
    ({"columns": "no"}, ["A", "b"], ["a", "b"]),
])
def test_rename_with_map(kwargs, columns, index):
    df = pd.DataFrame([[1, 2], [3, 4]], columns=["a", "b"], index=["a", "b"])
    out = coerce.rename_with_map(df, {"a": "A", "zz": "ZZ"}, **kwargs)
    assert list(out.columns) == columns and list(out.index) == index
    assert out is not df and list(df.columns) == ["a", "b"] and list(df.index) == ["a", "b"]


@pytest.mark.parametrize("args, kwargs, message", [
    ((bars(a=1), {"a": "A"}, False), {},
     "rename_with_map() takes exactly 2 positional arguments (3 given)"),
    ((bars(a=1), [("a", "A")]), {}, "Argument 'mapping' has incorrect type (expected dict, got list)"),
    ((bars(a=1), None), {}, "Argument 'mapping' has incorrect type (expected dict, got NoneType)"),
    ((bars(a=1),), {"mapping": Table(a="A")},
     "Argument 'mapping' has incorrect type (expected dict, got Table)"),
    ((bars(a=1), {}), {"index": {}}, "rename_with_map() got an unexpected keyword argument 'index'"),
])
def test_rename_with_map_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        coerce.rename_with_map(*args, **kwargs)
    assert str(info.value) == message


def test_rename_vendor_bars_to_px():
    df = bars(open=1, high=2, low=0, close=1.5, volume=10, num_trades=3, vwap=1.2)
    out = coerce.rename_vendor_bars_to_px(df)
    assert list(out.columns) == ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS", "vwap"]
    assert list(df.columns)[0] == "open"


def test_rename_vendor_bars_to_px_reads_names_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(coerce, "VENDOR_BAR_TO_PX", {"close": "LAST"})
    assert list(coerce.rename_vendor_bars_to_px(bars(close=1)).columns) == ["LAST"]
    monkeypatch.setattr(coerce, "rename_with_map", lambda df, mapping: seen.append(mapping) or "sentinel")
    assert coerce.rename_vendor_bars_to_px(bars(close=1)) == "sentinel"
    assert seen == [{"close": "LAST"}]


def test_rename_vendor_bars_to_px_needs_a_plain_dict(monkeypatch):
    monkeypatch.setattr(coerce, "VENDOR_BAR_TO_PX", Table(close="PX_LAST"))
    with pytest.raises(TypeError) as info:
        coerce.rename_vendor_bars_to_px(bars(close=1))
    assert str(info.value) == "Argument 'mapping' has incorrect type (expected dict, got Table)"
    assert info.value.__notes__  # a dict subclass: the note says why


# --- map_px_fields_to_vendor --------------------------------------------------

MAP = {"PX_LAST": "close", "PX_OPEN": "open", "PX_VOLUME": "volume", "P": "p"}


def gen(*items):
    yield from items


@pytest.mark.parametrize("flds, expected", [
    (["PX_LAST", "PX_OPEN", "PX_LAST"], ["close", "open", "close"]),
    (("PX_VOLUME",), ["volume"]),
    (gen("PX_OPEN", "PX_LAST"), ["open", "close"]),
    ({"PX_OPEN": 1}, ["open"]),
    ([], []),
    ("", []),
    ("PP", ["p", "p"]),  # a text is walked character by character
])
def test_map_px_fields_to_vendor(flds, expected):
    out = coerce.map_px_fields_to_vendor(flds, MAP)
    assert type(out) is list and out == expected


@pytest.mark.parametrize("flds, error, message", [
    (["PX_LAST", "PX_HIGH"], ValueError,
     "Unsupported field `PX_HIGH`. Allowed: ['P', 'PX_LAST', 'PX_OPEN', 'PX_VOLUME']"),
    ("PX_LAST", ValueError, "Unsupported field `X`. Allowed: ['P', 'PX_LAST', 'PX_OPEN', 'PX_VOLUME']"),
    ([3], ValueError, "Unsupported field `3`. Allowed: ['P', 'PX_LAST', 'PX_OPEN', 'PX_VOLUME']"),
    ([None], ValueError, "Unsupported field `None`. Allowed: ['P', 'PX_LAST', 'PX_OPEN', 'PX_VOLUME']"),
    (["PX_LAST", ["PX_OPEN"]], TypeError, "unhashable type: 'list'"),
    (5, TypeError, "'int' object is not iterable"),
])
def test_map_px_fields_to_vendor_errors(flds, error, message):
    with pytest.raises(error) as info:
        coerce.map_px_fields_to_vendor(flds, MAP)
    assert str(info.value) == message


def test_map_px_fields_to_vendor_unsortable_keys():
    with pytest.raises(TypeError, match="'<' not supported"):
        coerce.map_px_fields_to_vendor(["nope"], {"a": 1, 2: "b"})


def test_map_px_fields_to_vendor_needs_a_plain_dict():
    with pytest.raises(TypeError, match=r"^Argument 'mapping' has incorrect type \(expected dict, got tuple\)$"):
        coerce.map_px_fields_to_vendor(["PX_LAST"], (("PX_LAST", "close"),))


# --- coerce_historical_ohlcv --------------------------------------------------

@pytest.mark.parametrize("freq, meta_freq, semantics", [
    (None, "1D", "calendar_date"),
    ("", "1D", "calendar_date"),
    ("1D", "1D", "calendar_date"),
    ("1d", "1D", "calendar_date"),
    ("d", "1D", "calendar_date"),
    ("D", "1D", "calendar_date"),
    ("5m", "5M", "timestamp"),
    ("1h", "1H", "timestamp"),
    ("1W", "1W", "timestamp"),
    (" d", " D", "timestamp"),
])
def test_coerce_frequency_and_semantics(freq, meta_freq, semantics):
    df = historical("DATETIME" if semantics == "timestamp" else "OTHER")
    out = coerce.coerce_historical_ohlcv(df, freq=freq)
    assert out.attrs["velmor_meta"] == {"freq": meta_freq, "index_semantics": semantics, "output_tz": None}
    # no DATE level: nothing to normalise, the caller's own frame is returned and changed
    assert out is df


def test_coerce_daily_normalises_date_level_into_a_new_frame():
    df = historical(times=("2024-06-03 10:30", "2024-06-04 00:00"))
    df.attrs["mine"] = 1
    out = coerce.coerce_historical_ohlcv(df, output_tz="UTC", exchange_tz={"AAPL US Equity": "America/New_York"},
                                         frame_schema="bbg_bdh")
    assert out is not df
    assert out.attrs["velmor_meta"] == {
        "freq": "1D", "index_semantics": "calendar_date", "output_tz": "UTC",
        "exchange_tz": {"AAPL US Equity": "America/New_York"}, "frame_schema": "bbg_bdh"}
    assert list(out.index.names) == ["FLDS", "DATE", "ID"]
    assert list(out.index.get_level_values("DATE")) == [pd.Timestamp("2024-06-03"), pd.Timestamp("2024-06-04")]
    assert df.attrs == {"mine": 1}, "the caller's frame keeps its attrs"
    assert list(df.index.get_level_values("DATE")) == ["2024-06-03 10:30", "2024-06-04 00:00"]


def test_coerce_daily_aware_dates_keep_their_local_date():
    times = pd.DatetimeIndex(["2024-06-03 00:30"], tz="Asia/Tokyo")
    idx = pd.MultiIndex.from_arrays([["PX_LAST"], times, ["7203 JT Equity"]], names=["FLDS", "DATE", "ID"])
    out = coerce.coerce_historical_ohlcv(pd.DataFrame({"value": [1.0]}, index=idx), freq="d")
    assert list(out.index.get_level_values("DATE")) == [pd.Timestamp("2024-06-03")]


def test_coerce_intraday_returns_the_input_frame_with_meta():
    df = historical("DATETIME")
    df.attrs["velmor_meta"] = {"old": True}
    out = coerce.coerce_historical_ohlcv(df, freq="5m", output_tz="UTC", exchange_tz="America/New_York")
    assert out is df
    assert df.attrs["velmor_meta"] == {"freq": "5M", "index_semantics": "timestamp", "output_tz": "UTC",
                                       "exchange_tz": "America/New_York"}


def test_coerce_flat_daily_frame_without_date_level():
    df = pd.DataFrame({"close": [1.0]})
    assert coerce.coerce_historical_ohlcv(df) is df
    assert df.attrs["velmor_meta"]["index_semantics"] == "calendar_date"


@pytest.mark.parametrize("args, kwargs, message", [
    ((historical(), "1D"), {}, "coerce_historical_ohlcv() takes exactly 1 positional argument (2 given)"),
    ((historical(),), {"freq": 1}, "Argument 'freq' has incorrect type (expected str, got int)"),
    ((historical(),), {"output_tz": 0}, "Argument 'output_tz' has incorrect type (expected str, got int)"),
    ((historical(),), {"frame_schema": b"x"}, "Argument 'frame_schema' has incorrect type (expected str, got bytes)"),
    ((historical(),), {"tz": "UTC"}, "coerce_historical_ohlcv() got an unexpected keyword argument 'tz'"),
])
def test_coerce_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        coerce.coerce_historical_ohlcv(*args, **kwargs)
    assert str(info.value) == message
    assert "velmor_meta" not in args[0].attrs


def test_coerce_looks_up_clockwork_names_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(coerce, "is_intraday_freq", lambda f: calls.append(("intraday?", f)) or f == "1D")
    monkeypatch.setattr(coerce, "attach_velmor_meta", lambda frame, **kw: calls.append(("attach", kw)) or frame)
    df = historical()
    assert coerce.coerce_historical_ohlcv(df, freq="d") is df  # counted as intraday now: no normalising
    assert calls == [("intraday?", "1D"),
                     ("attach", {"freq": "1D", "index_semantics": "timestamp", "output_tz": None,
                                 "exchange_tz": None, "frame_schema": None})]


def test_coerce_passes_errors_through(monkeypatch):
    def broken(df, *, date_level):
        raise KeyError(date_level)

    monkeypatch.setattr(coerce, "normalize_daily_index", broken)
    df = historical()
    with pytest.raises(KeyError, match="DATE"):
        coerce.coerce_historical_ohlcv(df)
    assert "velmor_meta" not in df.attrs


# --- px_to_ohlcv_columns ------------------------------------------------------

PX_FRAME = dict(PX_OPEN=1, PX_HIGH=2, PX_LOW=0, PX_LAST=1.5, PX_VOLUME=10, NUM_TRDS=3)


@pytest.mark.parametrize("extra, columns", [
    (None, ["open", "high", "low", "close", "volume", "NUM_TRDS"]),
    ({}, ["open", "high", "low", "close", "volume", "NUM_TRDS"]),
    ({"PX_LAST": "last"}, ["open", "high", "low", "last", "volume", "NUM_TRDS"]),
    ({"NUM_TRDS": "trades"}, ["open", "high", "low", "close", "volume", "trades"]),
])
def test_px_to_ohlcv_columns(extra, columns):
    before = dict(fields.PX_TO_OHLCV)
    out = coerce.px_to_ohlcv_columns(bars(**PX_FRAME), extra)
    assert list(out.columns) == columns
    assert coerce.PX_TO_OHLCV is fields.PX_TO_OHLCV and fields.PX_TO_OHLCV == before


@pytest.mark.parametrize("table", [
    {"PX_LAST": "c"},
    [("PX_LAST", "c")],
    (("PX_LAST", "c"),),
    pd.Series({"PX_LAST": "c"}),  # has keys(): taken as a mapping
])
def test_px_to_ohlcv_columns_copies_the_table_as_dict_does(monkeypatch, table):
    monkeypatch.setattr(coerce, "PX_TO_OHLCV", table)
    out = coerce.px_to_ohlcv_columns(bars(PX_LAST=1, PX_OPEN=2), extra={"PX_OPEN": "o"})
    assert list(out.columns) == ["c", "o"]
    assert "PX_OPEN" not in (table if not isinstance(table, (list, tuple)) else dict(table))


@pytest.mark.parametrize("table, error, message", [
    (5, TypeError, "'int' object is not iterable"),
    (["ab", "cde"], ValueError, "dictionary update sequence element #1 has length 3; 2 is required"),
])
def test_px_to_ohlcv_columns_table_errors_are_dicts_own(monkeypatch, table, error, message):
    monkeypatch.setattr(coerce, "PX_TO_OHLCV", table)
    with pytest.raises(error) as info:
        coerce.px_to_ohlcv_columns(bars(PX_LAST=1))
    assert str(info.value) == message


def test_px_to_ohlcv_columns_rejects_non_dict_extra():
    with pytest.raises(TypeError, match=r"^Argument 'extra' has incorrect type \(expected dict, got list\)$"):
        coerce.px_to_ohlcv_columns(bars(PX_LAST=1), [("PX_LAST", "x")])
