"""The ecocal and barfeed steps written out in plain Python, over the same
stand-ins: the twin the tests compare results with and the benchmarks time.

It keeps the modules' sound behaviour (fixed offsets for half-hour labels,
the empty calendar with its derived columns in the release times' unit, a
missing release time giving missing derived cells, a missing FIGI of any kind
staying missing) and their pandas calls without ``inplace=``, so both sides do
the same work.
"""

import datetime as dt
import re
from datetime import timedelta

import pandas as pd
import pytz


def is_missing(value):
    """Missing as pandas counts a single value missing; a text never is."""
    return pd.isna(value) is True


def split_date_range(bql, bq, start, end):
    data = bq.data
    px_last = data.px_last(dates=bq.func.range(start, end))
    df = bq.execute(bql.Request("JPY Curncy", px_last))[0].df()
    df = df.sort_values(by="DATE", ascending=True)
    list_dates = list(df["DATE"])
    start_year, end_year = list_dates[0].year, list_dates[-1].year
    return list(range(start_year, end_year + 1)) if end_year > start_year else [end_year]


def invert_sign(sign):
    return "+" if sign == "-" else "-" if sign == "+" else None


def convert_tz(custom_timezone):
    label_sign = re.findall(r"\-|\+", custom_timezone)[0]
    sign = invert_sign(label_sign)
    pieces = re.split(r"\-|\+|\:", custom_timezone)
    hours = int(pieces[1])
    if len(pieces) > 2 and pieces[2].isascii() and pieces[2].isdigit() and 0 < int(pieces[2]) < 60:
        return pytz.FixedOffset((hours * 60 + int(pieces[2])) * (1 if label_sign == "+" else -1))
    return pytz.timezone(f"Etc/GMT{sign}{hours}")


def round_event_datetime(datetime_obj, round_down=True):
    sec = datetime_obj.second
    if sec > 0:
        if round_down:
            return datetime_obj + dt.timedelta(seconds=-sec)
        return datetime_obj + dt.timedelta(seconds=-sec, minutes=1)
    return datetime_obj


def get_eco_calendar_data(bql, bq, universe, start, end, tickers=None, subtype="all", relevancy="medium",
                          view="extended", event_timezone=None, verbose=False):
    list_years = split_date_range(bql, bq, start, end)
    requests = []
    for y in list_years:
        calendar = bq.data.calendar(dates=bq.func.range(f"{y}-01-01", f"{y}-12-31"), subtype=subtype,
                                    relevancy=relevancy, view=view)
        calendar_eco = calendar.matches(calendar["ticker"].in_(tickers)) if tickers is not None else calendar
        requests.append(bql.Request(universe, {"Calendar": calendar_eco},
                                    preferences={"addcols": ["surprise", "subtype"]}))
    responses = list(bq.execute_many(requests, on_request_error=lambda *a: None))
    df_calendar = pd.concat([r[0].df() for r in responses], axis=0)
    df_calendar = df_calendar.dropna(subset=["ACTUAL"])
    if event_timezone is None:
        return df_calendar
    if "TIMEZONE" not in df_calendar.columns:
        raise Exception("'TIMEZONE' column not found. Please set 'view' parameter to 'extended'.")
    standard_timezone = pytz.timezone(event_timezone)
    if len(df_calendar) == 0:
        return add_missing_event_columns(df_calendar, standard_timezone)
    default_timezone = convert_tz(df_calendar["TIMEZONE"].unique()[0])
    try:
        df_calendar["event_datetime"] = df_calendar["RELEASE_DATE_TIME"].apply(
            lambda x: pd.to_datetime(x).tz_localize(default_timezone).tz_convert(standard_timezone))
    except Exception:
        df_calendar["event_datetime"] = df_calendar["RELEASE_DATE_TIME"].apply(
            lambda x: pd.to_datetime(x).tz_convert(default_timezone).tz_convert(standard_timezone))
    if not df_calendar["event_datetime"].notna().any():
        return add_missing_event_columns(df_calendar, standard_timezone)
    df_calendar["event_datetime"] = df_calendar["event_datetime"].apply(round_event_datetime)
    df_calendar["event_date"] = df_calendar["event_datetime"].apply(lambda x: x if is_missing(x) else x.date())
    df_calendar["event_time"] = df_calendar["event_datetime"].apply(lambda x: x if is_missing(x) else x.time())
    df_calendar["event_timezone"] = df_calendar["event_datetime"].apply(lambda x: x.tz)
    return df_calendar


def add_missing_event_columns(df_calendar, standard_timezone):
    """The derived columns when no release time is there: no rows, or all missing."""
    release = df_calendar["RELEASE_DATE_TIME"] if "RELEASE_DATE_TIME" in df_calendar.columns else None
    unit = release.dt.unit if isinstance(release, pd.Series) and release.dtype.kind == "M" else "us"
    index = df_calendar.index
    df_calendar["event_datetime"] = pd.Series(pd.NaT, index=index, dtype=pd.DatetimeTZDtype(unit, standard_timezone))
    df_calendar["event_date"] = pd.Series([pd.NaT] * len(index), index=index, dtype=object)
    df_calendar["event_time"] = pd.Series([pd.NaT] * len(index), index=index, dtype=object)
    df_calendar["event_timezone"] = pd.Series([None] * len(index), index=index, dtype=object)
    return df_calendar


def get_id_to_figi_mapping(bql, bq, universe, figi_col_name="figi", id_col_name="parsekey", tickers_to_add_pcs=None):
    request = bql.Request(universe, {figi_col_name: bq.data.ID_BB_GLOBAL()})
    figi_mapping = bq.execute(request).get(figi_col_name).df().reset_index()

    def rule(x):
        if tickers_to_add_pcs is None:
            last = x["ID"].split(" ")[-1].lower()
            suffix = last == "curncy" or last == "corp"
        else:
            suffix = x["ID"] in tickers_to_add_pcs
        figi = x[figi_col_name]
        if not suffix or is_missing(figi):
            return figi
        return f"{figi}.BGN"

    figi_mapping[figi_col_name] = figi_mapping.apply(rule, axis=1)
    return figi_mapping.rename(columns={"ID": id_col_name})


def get_event_metadata(df_calendar, pre_event_window=-5, post_event_window=10):
    temp_data = []
    for event in df_calendar["EVENT_NAME"].unique():
        df_calendar_subset = df_calendar[df_calendar["EVENT_NAME"] == event]
        list_event_datetime = list(df_calendar_subset["event_datetime"].unique())
        list_event_datetime = [round_event_datetime(x) for x in list_event_datetime]
        for event_datetime in list_event_datetime:
            for m in range(pre_event_window, post_event_window + 1):
                temp_data.append((event, event_datetime, event_datetime + timedelta(minutes=m), m))
    return pd.DataFrame(temp_data, columns=["EVENT_NAME", "event_datetime", "datetime", "time_diff"])


def filter_bars_around_events(df_bars, df_calendar, pre_event_window=-5, post_event_window=10):
    df_event_metadata = get_event_metadata(df_calendar, pre_event_window, post_event_window)
    left = df_event_metadata.set_index("datetime")
    right = df_bars.set_index("datetime")
    df_event_bars = left.join(right, how="left").reset_index()
    df_event_bars = df_event_bars.dropna(subset=["key"])
    df_event_bars = df_event_bars[list(left.columns) + ["datetime"] + list(right.columns)]
    df_event_bars = df_event_bars.sort_values(by=["EVENT_NAME", "event_datetime", "key", "datetime"])
    df_event_bars = df_event_bars.reset_index(drop=True)
    left = df_event_bars.set_index(["EVENT_NAME", "event_datetime"])
    right = df_calendar.reset_index().set_index(["EVENT_NAME", "event_datetime"])
    return left.join(right, how="left").reset_index()
