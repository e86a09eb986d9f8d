"""Every fast path against its steps, on generated inputs of the kinds users pass.

The columns and frames come from tests/strategies.py: texts in every storage
and layout, times in every unit and kind of zone near the hours zones skip or
repeat and the century days that are not leap days, repeated labels, levels
with unused values and frames with flags that are not the defaults. Each call
runs three ways: the steps alone (fast paths off); as the tests run the
package (strict mode: the steps run after the fast path and must agree); and
as users run it (strict mode off), which must give the steps' result, error,
flags and warnings.
"""
import contextlib
import datetime
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import pytz
from hypothesis import HealthCheck, currently_in_test_context, given, note, settings
from hypothesis import strategies as st

import bloomberg.bquant.intraday as bqia
import bql
import strategies as S
import velmor_frame_probe as probe
from test_ecocal import FIGI_IDS, CalendarService, FigiService, calendar_frame
from velmor_data import _clockwork, _strict
from velmor_data.from_bqia import barfeed, ecocal
from velmor_data.from_s3 import cloud_sets

# A few dozen examples each: the suite runs twice in CI, once under the sanitizers.
FEW = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
MANY = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@contextlib.contextmanager
def switched(fast, strict):
    was_fast, was_strict = probe.set_fast_paths(fast), probe.set_strict(strict)
    try:
        yield
    finally:
        probe.set_fast_paths(was_fast)
        probe.set_strict(was_strict)


def run(call, fast=True, strict=True):
    """(result, error, warnings as (category, text) in order) of one call."""
    with switched(fast, strict), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, error = call(), None
        except Exception as e:   # noqa: BLE001 - the steps' own error is part of their outcome
            result, error = None, e
    return result, error, [(w.category, str(w.message)) for w in caught]


def same(ours, steps, what):
    (r1, e1, _), (r2, e2, _) = ours, steps
    assert (type(e1), str(e1)) == (type(e2), str(e2)), what
    if isinstance(r1, pd.DataFrame):
        _strict.same_frame_and_index(r1, r2)   # flags too
        assert r1.attrs == r2.attrs, what
    else:
        _strict.same_object(r1, r2)


def against_the_steps(call, *inputs):
    """The call's outcome is the steps' under strict mode and as users run it, with the steps'
    warnings, and leaves its inputs as they were."""
    for x in inputs if currently_in_test_context() else ():   # what the printed frame does not show
        levels = getattr(x.index, "levels", [x.index])
        note(f"levels {[(type(v.array).__name__, v.dtype, list(v)) for v in levels]}, "
             f"codes {[list(c) for c in getattr(x.index, 'codes', [])]}, columns {x.dtypes.to_dict()}")
    before = [x.copy() for x in inputs]
    steps = run(call, fast=False)
    same(run(call), steps, "strict mode")
    shipped = run(call, strict=False)
    same(shipped, steps, "as users run it")
    assert shipped[2] == steps[2], "warnings as users run it"
    for x, y in zip(inputs, before):
        pd.testing.assert_frame_equal(x, y)
        assert x.flags == y.flags
    return steps


def stored(times, storage):
    """S.stored_times, but for what strict mode's judge cannot compare yet: pyarrow timestamps with a
    fixed offset (test_strict_mode_judges_pyarrow_timestamps_with_a_fixed_offset) stay datetime64."""
    if storage == "arrow" and times.tz is not None and str(pa.array(pd.Series(times[:0])).type.tz)[:1] in "+-":
        storage = "datetime64"
    return S.stored_times(times, storage)


@contextlib.contextmanager
def replaced(owner, name, value):
    saved = getattr(owner, name)
    setattr(owner, name, value)
    try:
        yield
    finally:
        setattr(owner, name, saved)


# --- normalize_daily_index ----------------------------------------------------------------------

# yyyy-mm-dd texts the fast path reads in place, February 29 of years that have it or not
# (1900, 2100 and years before 1000 too), and shapes pandas reads itself or refuses.
DAY_EDGES = ["1900-02-28", "1900-02-29", "1900-03-01", "2100-02-29", "2000-02-29", "1600-02-29", "1000-01-01",
             "0999-12-31", "0100-02-29", "9999-12-31", "2024-06-03 10:30", "2024-6-3", "6/3/24", "2024-13-01",
             "2024-06-03T23:30+09:00", " 2024-06-04", "２０２４-06-04"]
day_texts = st.dates(datetime.date(1000, 1, 1)).map(lambda d: f"{d.year:04d}-{d.month:02d}-{d.day:02d}")


@st.composite
def daily_frames(draw):
    rows = draw(st.integers(1, 12))
    if draw(st.booleans()):
        pool = draw(st.lists(day_texts, min_size=1, max_size=4)) + draw(st.lists(st.sampled_from(DAY_EDGES),
                                                                                  max_size=2))
        dates = draw(st.lists(st.sampled_from(pool + [None]), min_size=rows, max_size=rows))
    else:
        times = draw(S.times(rows, nat=False))
        dates = [draw(st.sampled_from([t, None])) if draw(st.integers(0, 9)) == 0 else t for t in times]
    fields = draw(st.lists(st.sampled_from(["PX_LAST", "PX_OPEN", None]), min_size=rows, max_size=rows))
    ids = draw(st.lists(st.sampled_from(["C", "A", "B"]), min_size=rows, max_size=rows))
    index = draw(S.multi_index([fields, dates, ids], ["FLDS", "DATE", "ID"], S.texts()))
    if isinstance(index.levels[1], pd.DatetimeIndex):
        storage = draw(st.sampled_from(S.TIME_STORAGES + ("days",)))
        if storage == "days":   # datetime.date objects: only the days, each once
            days = index.levels[1].date
            if len(set(days)) == len(days):
                index = index.set_levels(pd.Index(days, dtype=object), level=1)
        elif storage != "datetime64":
            index = index.set_levels(pd.Index(stored(index.levels[1], storage)), level=1)
    frame = pd.DataFrame({"value": np.arange(rows, dtype=float)}, index=index)
    return S.flagged(frame, draw(S.FLAGS))


@MANY
@given(df=daily_frames())
def test_normalize_daily_index_on_the_inputs_users_pass(df):
    against_the_steps(lambda: _clockwork.normalize_daily_index(df), df)


# --- get_eco_calendar_data's calendar columns ---------------------------------------------------

LABELS = ["GMT+08:00", "GMT-05:00", "GMT+05:30", "GMT+00:00", "GMT-03:45", "GMT+05:45", "GMT+14:00", "GMT-12:00"]
TARGETS = ["America/New_York", "Europe/London", "Australia/Lord_Howe", "Asia/Kathmandu", "UTC", "Asia/Tokyo",
           "Etc/GMT+3", S.MONROVIA, None]


@st.composite
def calendars(draw):
    """A frame as BQL answers the calendar request."""
    rows = draw(st.integers(1, 8))
    releases = draw(S.times(rows, unit=draw(st.sampled_from(["us", "ns", "us", "ns", "s", "ms"]))))
    storage = draw(st.sampled_from(S.TIME_STORAGES + ("texts",)))
    if storage == "texts":   # ISO texts, as a CSV gives them
        releases = draw(S.texts())([None if t is pd.NaT else t.isoformat() for t in releases])
    else:
        releases = stored(releases, storage)
    frame = calendar_frame(releases, labels=None)
    texts = draw(S.texts())
    frame["EVENT_NAME"] = texts(draw(st.lists(st.sampled_from(["CPI", "NFP", "GDP"]), min_size=rows,
                                              max_size=rows)))
    frame["TIMEZONE"] = draw(S.texts())(draw(st.lists(st.sampled_from(LABELS), min_size=rows, max_size=rows)))
    frame["ACTUAL"] = draw(st.lists(st.sampled_from([1.0, 2.5, float("nan")]), min_size=rows, max_size=rows))
    if draw(st.booleans()):
        frame.index = pd.Index([f"JP{i}" for i in range(rows)], name="ID")
    return S.flagged(frame, draw(S.FLAGS))


@MANY
@given(frame=calendars(), target=st.sampled_from(TARGETS))
def test_calendar_columns_on_the_calendars_bql_gives(frame, target):
    call = lambda: ecocal.get_eco_calendar_data(CalendarService([frame.copy()]), "JP", "2023-01-01",   # noqa: E731
                                                "2023-12-31", event_timezone=target)
    against_the_steps(call, frame)


# --- get_event_metadata and filter_bars_around_events --------------------------------------------

EVENTS = ["NFP", "CPI", "GDP"]
EVENT_TIME_STORAGES = S.TIME_STORAGES


@st.composite
def event_calendars(draw, rows, zone=S.ZONES):
    """A calendar as get_eco_calendar_data gives it, its times in any unit and zone."""
    zone = draw(st.sampled_from(zone))
    times = draw(S.times(rows, zone=zone, wide=False))
    names = draw(S.texts())(draw(st.lists(st.sampled_from(EVENTS + [None] * draw(st.sampled_from([0, 0, 1]))),
                                          min_size=rows, max_size=rows)))
    storage = draw(st.sampled_from(EVENT_TIME_STORAGES))
    return pd.DataFrame({"EVENT_NAME": names, "event_datetime": stored(times, storage),
                         "ACTUAL": np.arange(rows, dtype=float)}, index=draw(S.row_labels(rows)).rename("ID"))


@FEW
@given(data=st.data())
def test_event_grid_on_the_calendars_users_pass(data):
    cal = data.draw(event_calendars(data.draw(st.integers(0, 6))))
    cal = S.flagged(cal, data.draw(S.FLAGS))
    pre, post = data.draw(st.integers(-3, 0)), data.draw(st.integers(0, 3))
    against_the_steps(lambda: barfeed.get_event_metadata(cal, pre, post), cal)


KEYS = ["a", "b", "B", "\u00e9", None]


@st.composite
def bars_around(draw, cal):
    """Bars on and off the minutes around the calendar's events, in a unit and zone of their own."""
    rows = draw(st.integers(1, 12))
    events = pd.DatetimeIndex(cal["event_datetime"])
    starts = [t - pd.Timedelta(seconds=t.second, microseconds=t.microsecond, nanoseconds=t.nanosecond)
              for t in events if t is not pd.NaT]   # not floor: it fails in a repeated hour
    zone = events.tz
    moments = []
    for _ in range(rows):
        start = draw(st.sampled_from(starts)) if starts else pd.Timestamp("2024-06-03 08:30", tz=zone)
        moments.append(start + pd.Timedelta(minutes=draw(st.integers(-4, 5)),
                                            seconds=draw(st.sampled_from([0, 0, 0, 30]))))
    times = pd.DatetimeIndex(moments)
    if zone is not None:
        times = times.tz_convert(draw(st.sampled_from([zone, zone, "UTC", "America/New_York"])))
    times = stored(times.as_unit(draw(st.sampled_from(S.UNITS))), draw(st.sampled_from(S.TIME_STORAGES)))
    securities = draw(S.texts())(draw(st.lists(st.sampled_from(["F1", "F2"]), min_size=rows, max_size=rows)))
    keys = draw(S.texts())(draw(st.lists(st.sampled_from(KEYS), min_size=rows, max_size=rows)))
    return pd.DataFrame({"security": securities, "datetime": times, "key": keys,
                         "close": np.arange(rows, dtype=float)}, index=draw(S.row_labels(rows)))


@MANY
@given(data=st.data())
def test_filter_bars_around_events_on_the_frames_users_pass(data):
    cal = data.draw(event_calendars(data.draw(st.integers(1, 4)), zone=[None, "America/New_York", pytz.utc,
                                                                         pytz.timezone("Europe/London")]))
    bars = data.draw(bars_around(cal))
    bars, cal = (S.flagged(frame, data.draw(S.FLAGS)) for frame in (bars, cal))
    pre, post = data.draw(st.integers(-3, 0)), data.draw(st.integers(0, 3))
    against_the_steps(lambda: barfeed.filter_bars_around_events(bars, cal, pre, post), bars, cal)


# --- get_intraday_bars' description columns ----------------------------------------------------

NAMES = {"F1": "One", "F2": "Two", "F3": None, "F4": 4}
PARSEKEYS = {"F1": "ONE US Equity", "F2": None, "F3": float("nan"), "F4": "FOUR US Equity"}


def figi_to_id(figis, id_col_name, id_data_item):
    table = NAMES if id_col_name == "short_name" else PARSEKEYS
    return pd.DataFrame({"figi": list(table), id_col_name: pd.Series(list(table.values()), dtype=object)})


@FEW
@given(data=st.data())
def test_descriptions_on_the_bars_users_get(data):
    rows = data.draw(st.integers(1, 10))
    figis = data.draw(st.lists(st.sampled_from(["F1", "F2", "F3", "F4", "F1", "F2"]), min_size=rows, max_size=rows))
    if data.draw(st.integers(0, 7)) == 0:
        figis[data.draw(st.integers(0, rows - 1))] = data.draw(st.sampled_from([None, "F9"]))
    texts, labels, flags = data.draw(S.texts()), data.draw(S.row_labels(rows)), data.draw(S.FLAGS)

    def get_bars(**kwargs):   # a new frame each call: the descriptions complete it in place
        return S.flagged(pd.DataFrame({"security": texts(figis), "close": np.arange(rows, dtype=float)},
                                      index=labels), flags)
    with replaced(barfeed, "get_figi_to_id_mapping", figi_to_id), replaced(bqia, "get_bars", get_bars):
        bqia.reset()
        against_the_steps(lambda: barfeed.get_intraday_bars(None))
    bqia.reset()


# --- get_id_mapping and get_id_to_figi_mapping -----------------------------------------------------

class StoredFigis(bql.Service):
    """Answers a field request with the FIGIs of `table` (None where there is none), the column and
    the identifiers stored as `texts` makes them."""

    def __init__(self, table, texts, id_texts):
        super().__init__()
        self.table, self.texts, self.id_texts = table, texts, id_texts

    def _field_frame(self, ids, column, item):
        index = pd.Index(self.id_texts(list(ids)), name="ID")
        frame = pd.DataFrame({column: pd.Series(self.texts([self.table.get(i) for i in ids]), index=index)})
        return frame.dropna() if ("droppe", None) in item.ops else frame


PARSEKEY_FIGIS = {"spx index": "BBG0", "AAPL US Equity": "BBG1", "MSFT US Equity": "BBG2", "NOPE US Equity": None}


@FEW
@given(data=st.data())
def test_id_mapping_on_the_securities_users_map(data):
    pairs = data.draw(st.lists(st.tuples(st.sampled_from(list(PARSEKEY_FIGIS)),
                                         st.sampled_from(["", "", "BGN", "CBBT", "\u00e9", S.Text("BGN")])),
                                min_size=1, max_size=5))
    mapping = {f"c{i}": pair for i, pair in enumerate(pairs)}
    service = StoredFigis(PARSEKEY_FIGIS, data.draw(S.texts()), data.draw(S.texts()))
    with replaced(barfeed, "bq", service):
        against_the_steps(lambda: barfeed.get_id_mapping(mapping))


MISSING_FIGIS_DIFFER = ("string[pyarrow]", "string[python]")


class StoredIdFigis(FigiService):
    def __init__(self, ids, figis, id_texts):
        super().__init__(ids, figis)
        self.id_texts = id_texts

    def _field_frame(self, ids, column, item):
        return pd.DataFrame({column: self.figis}, index=pd.Index(self.id_texts(self.ids), name="ID"))


@FEW
@given(data=st.data())
def test_id_to_figi_mapping_on_the_identifiers_users_pass(data):
    ids = data.draw(st.lists(st.sampled_from(FIGI_IDS), min_size=1, max_size=6, unique=True))
    figis = data.draw(st.lists(st.sampled_from(["BBG1", "BBG2", "NaN", None]), min_size=len(ids), max_size=len(ids)))
    tickers = data.draw(st.sampled_from([None, list, tuple, set, "index"]))
    if tickers is not None:
        chosen = data.draw(st.lists(st.sampled_from(ids + ["GBP Curncy"]), max_size=3))
        tickers = pd.Index(data.draw(S.texts())(chosen)) if tickers == "index" else tickers(chosen)
    figi_texts, id_texts = data.draw(S.texts()), data.draw(S.texts())
    service = StoredIdFigis(ids, figi_texts(figis), id_texts)
    with replaced(ecocal, "bq", service):
        against_the_steps(lambda: ecocal.get_id_to_figi_mapping(ids, tickers_to_add_pcs=tickers))


# --- the small helpers -----------------------------------------------------------------------------

def helper_against_the_steps(call):
    """As against_the_steps, for helpers whose results the steps may share (a zone, a text)."""
    steps = run(call, fast=False)
    for ours in (run(call), run(call, strict=False)):
        same(ours, steps, "helper")
        assert ours[2] == steps[2]


@MANY
@given(stamps=S.times(3, wide=False), pydatetime=st.booleans(), round_down=st.sampled_from([True, False, 0, None]))
def test_round_event_datetime_on_the_times_users_pass(stamps, pydatetime, round_down):
    for t in stamps:
        value = t.to_pydatetime(warn=False) if pydatetime and t is not pd.NaT else t
        helper_against_the_steps(lambda: ecocal.round_event_datetime(value, round_down))


@MANY
@given(sign=st.sampled_from(["+", "-", "+-"]), hours=st.integers(0, 25), minutes=st.integers(0, 61),
       width=st.sampled_from([1, 2, 3]), texts=S.texts())
def test_zone_labels_on_the_labels_bql_gives(sign, hours, minutes, width, texts):
    label = f"GMT{sign}{hours:0{width}d}:{minutes:02d}"
    # a label as a cell of the TIMEZONE column hands it out
    value = pd.Series(texts([label])).iloc[0]
    helper_against_the_steps(lambda: ecocal.convert_tz(value))
    helper_against_the_steps(lambda: ecocal._invert_sign(sign[:1] if hours % 3 else value[3]))


CENTURY_DAYS = [datetime.date(y, m, d) for y in (1900, 2000, 2100, 1600, 1700)
                for m, d in ((2, 22), (2, 27), (2, 28), (3, 1))]


@MANY
@given(day=st.dates() | st.sampled_from(CENTURY_DAYS), later=st.lists(st.dates() | st.sampled_from(CENTURY_DAYS),
                                                                       max_size=6),
       odd=st.sampled_from(["", "19000229", "21000229", "20000229", "0999123", " 20240603", "2024-06-03"]),
       texts=S.texts(), data=st.data())
def test_date_helpers_on_the_dates_users_pass(day, later, odd, texts, data):
    text = f"{day.year:04d}{day.month:02d}{day.day:02d}" if data.draw(st.booleans()) else odd
    cell = pd.Series(texts([text])).iloc[0]   # as a frame's column hands it out
    helper_against_the_steps(lambda: cloud_sets.get_next_friday(cell))
    dates = sorted(f"{d.year:04d}{d.month:02d}{d.day:02d}" for d in later)
    helper_against_the_steps(lambda: cloud_sets.find_closest_earlier_date(cell, dates))


# --- divergences the generators found, at their smallest (xfail until fixed) -------------------------------------------

FLAGGED = {"allows_duplicate_labels": False}


# Bars flagged allows_duplicate_labels=False with a repeated FIGI: the fast path once raised
# DuplicateLabelError there (all but pyarrow texts whose descriptions are all texts).
@pytest.mark.parametrize("dtype, figis", [("string[python]", ["F1", "F1"]), ("category", ["F1", "F1"]),
                                          ("str", ["F1", "F1", "F4"]), (object, ["F4", "F4"])])
def test_descriptions_of_flagged_bars_with_a_repeated_figi(dtype, figis):
    def get_bars(**kwargs):
        return pd.DataFrame({"security": pd.array(figis, dtype=dtype), "close": np.arange(len(figis), dtype=float)}
                            ).set_flags(**FLAGGED)
    with replaced(barfeed, "get_figi_to_id_mapping", figi_to_id), replaced(bqia, "get_bars", get_bars):
        bqia.reset()
        try:
            against_the_steps(lambda: barfeed.get_intraday_bars(None))
        finally:
            bqia.reset()


# The steps' own result keeps allows_duplicate_labels=False with repeated labels, which pandas'
# assert_frame_equal refuses: strict mode's judge once failed the call for it.
def test_strict_mode_judges_a_frame_flagged_against_repeated_labels():
    index = pd.MultiIndex.from_arrays([["PX_LAST"] * 2, ["2024-06-03 10:00", "2024-06-03 11:00"], ["A"] * 2],
                                      names=["FLDS", "DATE", "ID"])
    df = pd.DataFrame({"value": [1.0, 2.0]}, index=index).set_flags(**FLAGGED)
    result, error, _ = run(lambda: _clockwork.normalize_daily_index(df))   # strict mode
    assert error is None and not result.index.is_unique


# Every FIGI missing in a str (or categorical) column, the identifiers stored as
# string[pyarrow] or string[python]: the fast path's column was float64 where
# the steps' is object.
@pytest.mark.parametrize("id_kind", MISSING_FIGIS_DIFFER)
@pytest.mark.parametrize("figis", [S.Texts("str", "whole"), S.Texts("category", "sliced")], ids=repr)
def test_id_to_figi_mapping_where_every_figi_is_missing(figis, id_kind):
    service = StoredIdFigis(["USDJPY Curncy"], figis([None]), S.Texts(id_kind, "whole"))
    with replaced(ecocal, "bq", service):
        against_the_steps(lambda: ecocal.get_id_to_figi_mapping(["USDJPY Curncy"]))


# The fast path once raised AttributeError ('ArrowExtensionArray' object has no
# attribute '_ndarray') on these, where the steps give the grid.
@pytest.mark.parametrize("function", ["get_event_metadata", "filter_bars_around_events"])
def test_event_grid_of_event_times_stored_as_pyarrow_timestamps(function):
    times = pd.DatetimeIndex(["2024-03-10 07:00"]).as_unit("us")
    cal = pd.DataFrame({"EVENT_NAME": ["NFP"], "event_datetime": S.stored_times(times, "arrow"), "ACTUAL": [0.0]},
                       index=pd.Index([0], name="ID"))
    bars = pd.DataFrame({"security": ["F1"], "datetime": times, "key": ["a"], "close": [0.0]})
    if function == "get_event_metadata":
        against_the_steps(lambda: barfeed.get_event_metadata(cal, 0, 0), cal)
    else:
        against_the_steps(lambda: barfeed.filter_bars_around_events(bars, cal, 0, 0), bars, cal)


@pytest.mark.xfail(strict=True, reason="strict mode's judge tells a frame from its own copy where a column holds "
                   "pyarrow timestamps with a fixed offset (each cell read makes a new datetime.timezone, and zones "
                   "are judged by identity), and fails the call: the calendar's fast path \"declined after "
                   "changing its input\"")
def test_strict_mode_judges_pyarrow_timestamps_with_a_fixed_offset():
    times = pd.DatetimeIndex(["2024-03-10 07:00"]).as_unit("us").tz_localize("UTC").tz_convert(pytz.FixedOffset(-210))
    frame = calendar_frame(S.stored_times(times, "arrow"))
    result, error, _ = run(lambda: ecocal.get_eco_calendar_data(CalendarService([frame.copy()]), "JP", "2023-01-01",
                                                                "2023-12-31", event_timezone="America/New_York"))
    assert error is None
