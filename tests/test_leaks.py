"""No call leaks: every public function of the package's modules, and every
call shape of the frame's probe, called over and over must leave the process
as it found it.

As CPython's own `regrtest -R` hunts leaks: a case is warmed up (caches,
interned names, the reused traceback frames fill), then called CALLS times
in each of ROUNDS rounds; after each round the allocated blocks and the
reference counts of the case's arguments, its function and its module's
globals are compared with the round before. A quantity that grows in every
round by at least LEAK per call is a leak: one object or one reference kept
per call grows it by CALLS in every round, while what settles after the
warm-up is a block or two that does not come back in every round.

Blocks are `sys.getallocatedblocks()`. Under PYTHONMALLOC=malloc (the
sanitizer job) CPython does not count blocks: there tracemalloc, started for
this table, counts the blocks made through Python's allocators that are still
held.

Calls whose work is pandas' (`frames`) are counted twice more: their
references as above, and their blocks by difference, the blocks kept per
call with the fast paths on less those kept with them off, so that what a
fast path keeps shows while what pandas keeps for itself cancels out.

Functions that reach S3 or Redis are called on the paths that stop before the
service (binding and typed-check errors, the body's own refusals): a call
through boto3 or redis-py leaves connection pools and caches that grow on
their own schedule.
"""
import datetime
import gc
import os
import sys
import tempfile
import tracemalloc

import pandas as pd
import pytest

import bql
import bloomberg.bquant.intraday as bqia
import velmor_frame_probe as probe
from test_ecocal import CalendarService, FigiService, PriceService, calendar_frame
from velmor_data import _clockwork as cw
from velmor_data import coerce
from velmor_data.from_bqia import barfeed, ecocal
from velmor_data.from_qmt import bridge_link, ledgerbook
from velmor_data.from_qmt.bridge_link import QmtBridgeLink
from velmor_data.from_s3 import cloud_sets, objstore

ROUNDS, CALLS, WARM_UP = 4, 40, 5
LEAK = 0.75   # per call and in every round: a leak of one object per call, with room for a freed block or two
# pandas and NumPy hold on to blocks of their own for hundreds of calls
# (views recorded in the frames and indexes they come from, read-only flags
# of arrays): measured here 1 to 4 blocks per call over the first 160 calls,
# still about half a block after that, even for a plain DataFrame(...). Too
# close to a leak of one object per call to tell apart in a few seconds:
# calls whose work is pandas' have their references counted, which nothing
# outside the package moves, and their blocks counted by difference (below).
FRAME_CALLS = 4
# By difference: the blocks a call keeps with the fast paths on, less what
# it keeps with them off (the steps), each alone (strict mode off), after a
# warm-up of both, in alternating rounds. pandas' own caches are the same
# both ways and cancel; what a fast path keeps shows.
DIFF_ROUNDS, DIFF_CALLS = 4, 10
MODULES = [cw, coerce, objstore, cloud_sets, ecocal, barfeed, bridge_link, ledgerbook, probe]
FUNCTION = type(probe.noop)


# --- the cases: each a function's calls, every one with the outcome it must have -------------

class Case:
    def __init__(self, f, *args, raises=None, frames=False, **kwargs):
        self.f, self.args, self.kwargs, self.raises, self.frames = f, args, kwargs, raises, frames

    def __call__(self):
        try:
            self.f(*self.args, **self.kwargs)
        except (Exception, KeyboardInterrupt) as e:
            if type(e) is not self.raises:
                raise
        else:
            if self.raises is not None:
                raise AssertionError(f"{self.f.__qualname__} did not raise {self.raises.__name__}")


def ok(f, *args, **kwargs):
    return Case(f, *args, **kwargs)


def fails(error, f, *args, **kwargs):
    return Case(f, *args, raises=error, **kwargs)


def frames(f, *args, **kwargs):
    """A call whose work is pandas': its references are counted, not its blocks (see FRAME_CALLS)."""
    return Case(f, *args, frames=True, **kwargs)


NY = "America/New_York"
def times():
    return pd.DatetimeIndex(["2024-06-03 09:30", "2024-06-03 09:35"])


def bars():
    return pd.DataFrame({"px_open": [1.0, 2.0], "px_high": [1.5, 2.5], "px_low": [0.5, 1.5], "px_last": [1.2, 2.2],
                         "px_volume": [10, 20]},
                        index=pd.MultiIndex.from_arrays([["AAPL", "AAPL"], times()], names=["TICKER", "DATETIME"]))


def events():
    return pd.DataFrame({"EVENT_NAME": ["CPI", "NFP"], "ACTUAL": [1.0, 2.0],
                         "event_datetime": [pd.Timestamp("2024-06-03 08:30:45", tz=NY),
                                            pd.Timestamp("2024-06-07 08:30:00", tz=NY)]})


def releases():
    return pd.DatetimeIndex(["2023-05-10 09:30:45", "2023-05-10 09:31:12"]).as_unit("us")


TIMES, BARS, EVENTS = times(), bars(), events()
ZONED_TIMES = times().tz_localize(NY)
TIME_COLUMN = pd.Series(times())
DAILY = pd.DataFrame({"v": [1.5]}, index=pd.MultiIndex.from_arrays(
    [["A"], pd.DatetimeIndex(["2024-06-03"])], names=["TICKER", "DATE"]))
EVENT_BARS = pd.DataFrame({
    "security": ["spx", "spx"], "key": ["k1", "k2"], "close": [1.0, 2.0],
    "datetime": [pd.Timestamp("2024-06-03 08:30", tz=NY), pd.Timestamp("2024-06-03 08:31", tz=NY)]})
PRICES = PriceService(pd.DataFrame({"DATE": pd.DatetimeIndex(["2022-05-01", "2021-03-01"])}))
CALENDAR = calendar_frame(releases())
ZONED_CALENDAR = calendar_frame(releases().tz_localize("UTC"))
MAPPING = {"px_open": "open", "px_last": "close"}
NO_DIR = os.path.join(tempfile.gettempdir(), "velmor-leaks-never-made")


def calendar_call(frame):
    # The calendar service hands its frame out once: a new service per call.
    return ecocal.get_eco_calendar_data(CalendarService([frame.copy()]), "JP", "2023-01-01", "2023-12-31",
                                        event_timezone=NY)


def figi_call(ids):
    saved = ecocal.bq
    ecocal.bq = FigiService(ids, ["BBG1", "BBG2"])
    try:
        return ecocal.get_id_to_figi_mapping(ids)
    finally:
        ecocal.bq = saved


class Text(str):
    pass


def link():
    return QmtBridgeLink(port=1, timeout=0.5)


LINK = link()


CASES = {
    # _clockwork
    "_clockwork.is_intraday_freq": [ok(cw.is_intraday_freq, "5M"), ok(cw.is_intraday_freq, None),
                                    ok(cw.is_intraday_freq, freq="1D"), fails(TypeError, cw.is_intraday_freq, 1),
                                    fails(TypeError, cw.is_intraday_freq, Text("5m")),
                                    fails(TypeError, cw.is_intraday_freq)],
    "_clockwork.index_time_level": [ok(cw.index_time_level, "5M"), ok(cw.index_time_level, None),
                                    fails(TypeError, cw.index_time_level, 1.5)],
    "_clockwork.yf_interval_for_freq": [ok(cw.yf_interval_for_freq, "5M"),
                                        fails(ValueError, cw.yf_interval_for_freq, "1D"),
                                        fails(TypeError, cw.yf_interval_for_freq, None)],
    "_clockwork.validate_yahoo_1m_range": [
        frames(cw.validate_yahoo_1m_range, "2024-06-01", "2024-06-03", now=pd.Timestamp("2024-06-05")),
        fails(ValueError, cw.validate_yahoo_1m_range, "2024-01-01", "2024-01-02", now=pd.Timestamp("2024-06-10")),
        fails(ValueError, cw.validate_yahoo_1m_range, "2024-06-01", "2024-06-20", now=pd.Timestamp("2024-06-21")),
        fails(TypeError, cw.validate_yahoo_1m_range, "2024-06-01", "2024-06-02", pd.Timestamp("2024-06-05"))],
    "_clockwork.infer_exchange_tz": [ok(cw.infer_exchange_tz, "7203.T"), ok(cw.infer_exchange_tz, "AAPL"),
                                     fails(TypeError, cw.infer_exchange_tz, None)],
    "_clockwork.make_velmor_meta": [
        ok(cw.make_velmor_meta, "5M", index_semantics="timestamp", output_tz="UTC", exchange_tz={"A": NY}),
        fails(TypeError, cw.make_velmor_meta, "1D"), fails(TypeError, cw.make_velmor_meta, "1D", "x"),
        fails(TypeError, cw.make_velmor_meta, "5M", index_semantics="timestamp", output_tz=0),
        fails(TypeError, cw.make_velmor_meta, "5M", index_semantics="timestamp", zz=1)],
    "_clockwork.attach_velmor_meta": [
        frames(cw.attach_velmor_meta, BARS, freq="5M", index_semantics="timestamp", output_tz="UTC"),
        fails(TypeError, cw.attach_velmor_meta, BARS, freq="1D", x=1),
        fails(TypeError, cw.attach_velmor_meta)],
    "_clockwork.normalize_daily_index": [frames(cw.normalize_daily_index, DAILY),
                                         fails(TypeError, cw.normalize_daily_index, DAILY, None)],
    "_clockwork.resolve_ticker_exchange_tz": [frames(cw.resolve_ticker_exchange_tz, "AAPL", ZONED_TIMES),
                                              fails(TypeError, cw.resolve_ticker_exchange_tz, 1, TIMES)],
    "_clockwork.lookup_ticker_exchange_tz": [ok(cw.lookup_ticker_exchange_tz, "A", {"A": NY}),
                                             frames(cw.lookup_ticker_exchange_tz, "A", NY, TIMES),
                                             fails(TypeError, cw.lookup_ticker_exchange_tz, "A", {"A": 1.5})],
    "_clockwork.summarize_exchange_tz_meta": [ok(cw.summarize_exchange_tz_meta, {"A": NY, "B": "UTC"}),
                                              ok(cw.summarize_exchange_tz_meta, {"A": NY, "B": NY}),
                                              fails(TypeError, cw.summarize_exchange_tz_meta, None)],
    "_clockwork.convert_intraday_time_values": [
        frames(cw.convert_intraday_time_values, TIME_COLUMN, exchange_tz=NY, output_tz="UTC"),
        frames(cw.convert_intraday_time_values, TIME_COLUMN),
        fails(TypeError, cw.convert_intraday_time_values, TIME_COLUMN, NY)],
    "_clockwork.process_intraday_timestamps": [
        frames(cw.process_intraday_timestamps, TIMES, exchange_tz=NY, output_tz="UTC"),
        fails(TypeError, cw.process_intraday_timestamps, TIMES, "UTC")],
    "_clockwork.apply_intraday_index_level": [
        frames(cw.apply_intraday_index_level, BARS, "DATETIME", exchange_tz=NY, output_tz="UTC"),
        fails(TypeError, cw.apply_intraday_index_level, BARS, None)],
    # coerce
    "coerce.rename_with_map": [frames(coerce.rename_with_map, BARS, MAPPING), frames(coerce.rename_with_map, BARS, MAPPING,
                                                                          columns=False),
                               fails(TypeError, coerce.rename_with_map, BARS, [])],
    "coerce.rename_vendor_bars_to_px": [frames(coerce.rename_vendor_bars_to_px, BARS),
                                        fails(TypeError, coerce.rename_vendor_bars_to_px)],
    "coerce.map_px_fields_to_vendor": [ok(coerce.map_px_fields_to_vendor, ["px_open", "px_last"], MAPPING),
                                       fails(ValueError, coerce.map_px_fields_to_vendor, "px_open", MAPPING),
                                       fails(ValueError, coerce.map_px_fields_to_vendor, ["nope"], MAPPING),
                                       fails(TypeError, coerce.map_px_fields_to_vendor, ["px_open"], None)],
    "coerce.coerce_historical_ohlcv": [frames(coerce.coerce_historical_ohlcv, BARS, freq="5M", output_tz="UTC",
                                          exchange_tz=NY),
                                       fails(TypeError, coerce.coerce_historical_ohlcv, BARS, "5M")],
    "coerce.px_to_ohlcv_columns": [frames(coerce.px_to_ohlcv_columns, BARS),
                                   fails(TypeError, coerce.px_to_ohlcv_columns, BARS, [])],
    # objstore: the calls that stop before S3
    "objstore.list_s3_objects": [fails(TypeError, objstore.list_s3_objects),
                                 fails(TypeError, objstore.list_s3_objects, 1)],
    "objstore.delete_s3_object": [fails(TypeError, objstore.delete_s3_object, "x", None)],
    "objstore.s3_path_exists": [fails(TypeError, objstore.s3_path_exists, "x", bucket=1)],
    "objstore.read_by_chunks": [fails(TypeError, objstore.read_by_chunks, chunksize="x"),
                                fails(TypeError, objstore.read_by_chunks, nope=1)],
    "objstore.read_from_s3": [fails(ValueError, objstore.read_from_s3, "a.txt", "txt"),
                                                            fails(TypeError, objstore.read_from_s3, "a.csv", "csv", chunksize="x")],
    "objstore.write_to_s3": [fails(ValueError, objstore.write_to_s3, BARS, "a.txt", "txt"),
                             fails(TypeError, objstore.write_to_s3, BARS, "a.csv")],
    "objstore.delete_local_folder": [ok(objstore.delete_local_folder, NO_DIR),
                                     fails(TypeError, objstore.delete_local_folder, b"x")],
    "objstore.delete_s3_folder": [fails(TypeError, objstore.delete_s3_folder, "x", prefix=1)],
    # cloud_sets
    "cloud_sets._require_pyarrow": [ok(cloud_sets._require_pyarrow), fails(TypeError, cloud_sets._require_pyarrow, 1)],
    "cloud_sets._require_boto3": [ok(cloud_sets._require_boto3), fails(TypeError, cloud_sets._require_boto3, x=1)],
    "cloud_sets.get_next_friday": [ok(cloud_sets.get_next_friday, "20240103"),
                                   fails(ValueError, cloud_sets.get_next_friday, "x"),
                                   fails(TypeError, cloud_sets.get_next_friday, 20240103)],
    "cloud_sets.find_closest_earlier_date": [
        ok(cloud_sets.find_closest_earlier_date, "20240108", ["20240101", "20240105", "20240112"]),
        ok(cloud_sets.find_closest_earlier_date, "20230101", ["20240101"]),
        fails(TypeError, cloud_sets.find_closest_earlier_date, "20240108", ("20240101",))],
    "cloud_sets.ticker_to_figi": [fails(TypeError, cloud_sets.ticker_to_figi, ["AAPL US Equity"])],
    "cloud_sets.figi_to_ticker": [fails(TypeError, cloud_sets.figi_to_ticker, ["BBG1"])],
    "cloud_sets.CloudSets._load_snapshot": [ok(cloud_sets.CloudSets._load_snapshot, object())],
    "cloud_sets.CloudSets.get_data": [fails(TypeError, cloud_sets.CloudSets.get_data, object(), 1)],
    "cloud_sets.SPLC.file_path_func": [ok(cloud_sets.SPLC.file_path_func, None, "supplier", "20240105")],
    "cloud_sets.SPLC.__init__": [fails(ValueError, cloud_sets.SPLC, dataset="nope"),
                                 fails(TypeError, cloud_sets.SPLC, 1)],
    "cloud_sets.SPLC.get_distinct": [fails(TypeError, cloud_sets.SPLC.get_distinct)],
    "cloud_sets.SPLC._load_snapshot": [fails(TypeError, cloud_sets.SPLC._load_snapshot, object(), 1)],
    "cloud_sets.SPLC.get_data": [fails(TypeError, cloud_sets.SPLC.get_data, object(), ["A"], "2024")],
    "cloud_sets.ECOEST.__init__": [fails(TypeError, cloud_sets.ECOEST, 1)],
    "cloud_sets.ECOEST.get_distinct": [fails(TypeError, cloud_sets.ECOEST.get_distinct, object(), 1, "b", "k")],
    "cloud_sets.ECOEST._load_snapshot": [fails(TypeError, cloud_sets.ECOEST._load_snapshot, object(), 1)],
    "cloud_sets.ECOEST.get_data": [fails(TypeError, cloud_sets.ECOEST.get_data, object())],
    # ecocal
    "ecocal._split_date_range": [frames(ecocal._split_date_range, PRICES, "2021-01-01", "2022-12-31"),
                                 fails(TypeError, ecocal._split_date_range, PRICES)],
    "ecocal._on_request_error": [ok(ecocal._on_request_error, 1, 2, 3),
                                 fails(TypeError, ecocal._on_request_error, 1, x=2)],
    "ecocal._invert_sign": [ok(ecocal._invert_sign, "-"), ok(ecocal._invert_sign, "x"),
                            fails(TypeError, ecocal._invert_sign)],
    "ecocal.convert_tz": [ok(ecocal.convert_tz, "GMT+08:00"), ok(ecocal.convert_tz, "GMT+05:30"),
                          fails(ValueError, ecocal.convert_tz, "GMT+xx"), fails(IndexError, ecocal.convert_tz, "GMT"),
                          fails(ValueError, ecocal.convert_tz, "GMT+99999999999999999999:30"),
                          fails(TypeError, ecocal.convert_tz, 5)],
    "ecocal.round_event_datetime": [ok(ecocal.round_event_datetime, datetime.datetime(2024, 3, 1, 10, 15, 42)),
                                    ok(ecocal.round_event_datetime, datetime.datetime(2024, 3, 1, 10, 15, 42), False),
                                    frames(ecocal.round_event_datetime, pd.Timestamp("2024-03-01 10:15:42", tz="UTC")),
                                    fails(AttributeError, ecocal.round_event_datetime, "10:15:42")],
    "ecocal.get_eco_calendar_data": [frames(calendar_call, CALENDAR),
                                     frames(calendar_call, ZONED_CALENDAR),
                                     fails(TypeError, ecocal.get_eco_calendar_data, PRICES, "JP")],
    "ecocal.get_id_to_figi_mapping": [frames(figi_call, ["USDJPY Curncy", "AAPL US Equity"]),
                                      fails(TypeError, ecocal.get_id_to_figi_mapping)],
    "ecocal.get_figi_to_id_mapping": [frames(ecocal.get_figi_to_id_mapping, ["BBG1", "BBG2"]),
                                      fails(TypeError, ecocal.get_figi_to_id_mapping, ["BBG1"], zz=1)],
    # barfeed
    "barfeed.get_id_mapping": [frames(barfeed.get_id_mapping, {"spx": ("spx index", ""), "aapl": ("AAPL US Equity", "BGN")}),
                               fails(AttributeError, barfeed.get_id_mapping, None),
                               fails(IndexError, barfeed.get_id_mapping, {"a": ("spx index",)})],
    "barfeed.get_roll_config": [ok(barfeed.get_roll_config, {"es": ("ES", "Index", 1)}),
                                fails(ValueError, barfeed.get_roll_config, {"es": ("ES", "Index")}),
                                fails(TypeError, barfeed.get_roll_config, {"es": 5})],
    "barfeed.set_intraday_config": [ok(barfeed.set_intraday_config),
                                    fails(TypeError, barfeed.set_intraday_config, nope=1)],
    "barfeed.get_intraday_bars": [frames(barfeed.get_intraday_bars, add_description=False),
                                  fails(TypeError, barfeed.get_intraday_bars, nope=1)],
    "barfeed.get_event_metadata": [frames(barfeed.get_event_metadata, EVENTS, -2, 2),
                                   fails(TypeError, barfeed.get_event_metadata)],
    "barfeed.filter_bars_around_events": [frames(barfeed.filter_bars_around_events, EVENT_BARS, EVENTS, -2, 2),
                                          fails(TypeError, barfeed.filter_bars_around_events, EVENT_BARS)],
    # bridge_link: made and asked for its keys; the service itself is not reached
    "bridge_link.QmtBridgeLink.__init__": [ok(link), fails(TypeError, QmtBridgeLink, port="x"),
                                           fails(TypeError, QmtBridgeLink, timeout=None)],
    "bridge_link.QmtBridgeLink.req_key": [ok(getattr, LINK, "req_key")],
    "bridge_link.QmtBridgeLink.res_key": [ok(LINK.res_key, "abc"), fails(TypeError, LINK.res_key, 1)],
    "bridge_link.QmtBridgeLink.ping": [fails(TypeError, LINK.ping, 1)],
    "bridge_link.QmtBridgeLink.call": [fails(TypeError, LINK.call, 1), fails(TypeError, LINK.call, "ping", [])],
    "bridge_link.QmtBridgeLink.close": [ok(LINK.close), fails(TypeError, LINK.close, 1)],
    # ledgerbook
    "ledgerbook.resolve_table": [ok(ledgerbook.resolve_table, "balance"), fails(ValueError, ledgerbook.resolve_table, ""),
                                 fails(TypeError, ledgerbook.resolve_table, None)],
    "ledgerbook.field_list_for_tables": [ok(ledgerbook.field_list_for_tables, ["ASHAREBALANCESHEET", "capital"]),
                                         ok(ledgerbook.field_list_for_tables, ["balance"], ["cash"]),
                                         fails(TypeError, ledgerbook.field_list_for_tables, "account")],
    "ledgerbook.table_of_field": [ok(ledgerbook.table_of_field, "cash"), ok(ledgerbook.table_of_field, "nope"),
                                  fails(TypeError, ledgerbook.table_of_field, 1)],
}


# --- the probe: every shape of a call ---------------------------------------------------------

class Manager:
    def __enter__(self):
        return 1

    def __exit__(self, *exc):
        return False


def raises_key_error():
    raise KeyError("k")


def bad_items():
    yield 1
    raise ValueError("no more")


def fast_paths_off(call):
    was = probe.set_fast_paths(False)
    try:
        return call()
    finally:
        probe.set_fast_paths(was)


CASES.update({
    "velmor_frame_probe.noop": [ok(probe.noop, 1), ok(probe.noop, a=1), fails(TypeError, probe.noop),
                                fails(TypeError, probe.noop, 1, 2), fails(TypeError, probe.noop, b=1)],
    "velmor_frame_probe.first": [ok(probe.first, 1, b=2), ok(probe.first, b=2, a=1),
                                 fails(TypeError, probe.first, 1, a=2)],
    "velmor_frame_probe.exact": [ok(probe.exact, 1, 2), fails(TypeError, probe.exact, 1)],
    "velmor_frame_probe.shapes": [ok(probe.shapes, 1, 2, 3, 4, c=5, e=6), ok(probe.shapes, 1, c=5),
                                  fails(TypeError, probe.shapes, 1), fails(TypeError, probe.shapes, 1, b=2, a=1, c=3)],
    "velmor_frame_probe.kwonly": [ok(probe.kwonly, 1, b=2), ok(probe.kwonly, a=1, b=2, c=4),
                                  fails(TypeError, probe.kwonly, 1), fails(TypeError, probe.kwonly, 1, 2)],
    "velmor_frame_probe.with_kwargs": [ok(probe.with_kwargs, 1, x=2, y=3), fails(TypeError, probe.with_kwargs, x=2)],
    "velmor_frame_probe.take_str": [ok(probe.take_str, "x"), ok(probe.take_str, value="x"),
                                    fails(TypeError, probe.take_str, 1), fails(TypeError, probe.take_str, Text("x"))],
    "velmor_frame_probe.take_opt_str": [ok(probe.take_opt_str, None), fails(TypeError, probe.take_opt_str, 1)],
    "velmor_frame_probe.take_str_text_default": [ok(probe.take_str_text_default),
                                                 fails(TypeError, probe.take_str_text_default, None)],
    "velmor_frame_probe.take_str_none_default": [ok(probe.take_str_none_default),
                                                 fails(TypeError, probe.take_str_none_default, 1)],
    "velmor_frame_probe.take_list": [ok(probe.take_list, [1]), fails(TypeError, probe.take_list, (1,))],
    "velmor_frame_probe.take_dict": [ok(probe.take_dict, {"a": 1}), ok(probe.take_dict),
                                     fails(TypeError, probe.take_dict, [])],
    "velmor_frame_probe.take_bool": [ok(probe.take_bool, False), fails(TypeError, probe.take_bool, 1, 2)],
    "velmor_frame_probe.take_int": [ok(probe.take_int, 5), ok(probe.take_int, 2 ** 70),
                                    fails(TypeError, probe.take_int, "x")],
    "velmor_frame_probe.take_float": [ok(probe.take_float, 1.5), ok(probe.take_float, 2),
                                      fails(TypeError, probe.take_float, "x")],
    "velmor_frame_probe.take_double": [ok(probe.take_double, 2.5), ok(probe.take_double),
                                       fails(TypeError, probe.take_double, "x")],
    "velmor_frame_probe.order": [ok(probe.order, 1, "x"), fails(TypeError, probe.order, "x", "y")],
    "velmor_frame_probe.ret_str": [ok(probe.ret_str, "x"), fails(TypeError, probe.ret_str, 1)],
    "velmor_frame_probe.ret_list": [ok(probe.ret_list, [1]), fails(TypeError, probe.ret_list, (1,))],
    "velmor_frame_probe.ret_opt_dict": [ok(probe.ret_opt_dict, None), ok(probe.ret_opt_dict, {"a": 1}),
                                        fails(TypeError, probe.ret_opt_dict, [])],
    "velmor_frame_probe.ret_union": [ok(probe.ret_union, "x"), ok(probe.ret_union, {"a": "b"}),
                                     fails(TypeError, probe.ret_union, 1, 2)],
    "velmor_frame_probe.read_const": [ok(probe.read_const)],
    "velmor_frame_probe.default_const": [ok(probe.default_const), ok(probe.default_const, "y")],
    "velmor_frame_probe.call_sibling": [ok(probe.call_sibling, 1)],
    "velmor_frame_probe.read_missing": [ok(probe.read_missing), fails(TypeError, probe.read_missing, 1)],
    # the body's own error, again and again: its traceback entry is reused
    "velmor_frame_probe.fail": [fails(ValueError, probe.fail, "boom")],
    "velmor_frame_probe.fail_through": [fails(ValueError, probe.fail_through, "boom")],
    "velmor_frame_probe.pass_through": [ok(lambda: probe.pass_through(lambda: 1, [])),
                                        fails(KeyError, lambda: probe.pass_through(raises_key_error, []))],
    "velmor_frame_probe.fast_echo": [
        ok(probe.fast_echo, 1), ok(probe.fast_echo, 1, "decline"), ok(fast_paths_off, lambda: probe.fast_echo(1)),
        fails(ValueError, probe.fast_echo, 1, "value"), fails(AssertionError, probe.fast_echo, 1, "differs"),
        fails(MemoryError, probe.fast_echo, 1, "memory"), fails(KeyboardInterrupt, probe.fast_echo, 1, "interrupt")],
    # the steps recorded under strict mode, and a lookup the guard leaves out
    "velmor_frame_probe.fast_missing_name": [fails(AssertionError, probe.fast_missing_name, 1),
                                             fails(AssertionError, probe.fast_missing_attribute, 1)],
    "velmor_frame_probe.count_items": [ok(probe.count_items, [1, 2, 3]),
                                       fails(ValueError, lambda: probe.count_items(bad_items()))],
    "velmor_frame_probe.count_items_fast": [ok(probe.count_items_fast, [1, 2, 3]),
                                            ok(lambda: probe.count_items_fast(bad_items()))],
    "velmor_frame_probe.Widget": [ok(lambda: probe.Widget(3).area), ok(lambda: probe.Widget(3).echo("x")),
                                  fails(TypeError, probe.Widget, "x"), fails(TypeError, lambda: probe.Widget().echo(1))],
    "velmor_frame_probe.try_lookup": [ok(lambda: probe.try_lookup(raises_key_error, "KeyError", [])),
                                      ok(lambda: probe.try_lookup(lambda: 1, "KeyError", []))],
    "velmor_frame_probe.try_reraise": [ok(probe.try_reraise, lambda: 1),
                                       fails(ValueError, probe.try_reraise, raises_key_error)],
    "velmor_frame_probe.with_probe": [ok(probe.with_probe, Manager(), str),
                                      fails(KeyError, probe.with_probe, Manager(), lambda v: raises_key_error())],
    "velmor_frame_probe.iterate_probe": [ok(probe.iterate_probe, [1, 2, 3], 2),
                                         fails(ValueError, lambda: probe.iterate_probe(bad_items()))],
    "velmor_frame_probe.unpack_pair": [ok(probe.unpack_pair, (1, 2)), fails(ValueError, probe.unpack_pair, [1, 2, 3])],
    "velmor_frame_probe.unpack_three": [ok(probe.unpack_three, (1, 2, 3)), fails(ValueError, probe.unpack_three, [1])],
    "velmor_frame_probe.call_with": [ok(probe.call_with, dict, (), True, {"y": 2}),
                                     fails(TypeError, probe.call_with, dict, (), True, {"x": 2})],
    "velmor_frame_probe.fstring_probe": [ok(probe.fstring_probe, 12), ok(probe.fstring_probe, "ab")],
    "velmor_frame_probe.getattr_probe": [ok(probe.getattr_probe, 1, "real"), ok(probe.getattr_probe, 1, "nope")],
    "velmor_frame_probe.assert_probe": [ok(probe.assert_probe, 1), fails(AssertionError, probe.assert_probe, 0)],
    "velmor_frame_probe.Square": [ok(lambda: probe.Square(3).area())],
    "velmor_frame_probe.operands": [ok(probe.operands, max, {"a": 1, "b": 2}),
                                    fails(KeyError, probe.operands, max, {})],
    "velmor_frame_probe.append_to": [ok(lambda: probe.append_to([], 1))],
    "velmor_frame_probe.mapping_get": [ok(probe.mapping_get, {"a": 1}, "a"), fails(AttributeError, probe.mapping_get, 1, "a")],
    "velmor_frame_probe.pair": [ok(probe.pair, 1, int), fails(KeyError, probe.pair, 1, raises_key_error)],
    "velmor_frame_probe.at_most": [ok(probe.at_most, 1, 2), fails(TypeError, probe.at_most, 1, "x")],
    "velmor_frame_probe.branch": [ok(lambda: probe.branch(1, [])), ok(probe.branch, 0, [])],
})


# --- counting ---------------------------------------------------------------------------------

# PYTHONMALLOC=malloc leaves CPython without a block count of its own.
COUNT_BLOCKS = sys.getallocatedblocks() > 0


RECORDS = {"services": 0, "lengths": []}


def records():
    """The stand-ins' lists of what they were asked, and of the services made."""
    lists = [bql.SERVICES, bqia.CALLS]
    for service in bql.SERVICES[:RECORDS["services"]]:
        lists += [v for v in vars(service).values() if type(v) is list]
    return lists


def forget_records():
    """Back to what the stand-ins had recorded before: their records are not leaks."""
    for kept, length in zip(records(), RECORDS["lengths"]):
        del kept[length:]


@pytest.fixture(scope="module")
def quiet_heap():
    RECORDS["services"] = len(bql.SERVICES)
    RECORDS["lengths"] = [len(kept) for kept in records()]
    # What exists now is kept out of the collector's way, so that a collection
    # between rounds looks at what the calls made, and costs little.
    gc.collect()
    VIEW_RECORDS[:] = view_records()
    gc.freeze()
    tracing = not COUNT_BLOCKS and not tracemalloc.is_tracing()
    if tracing:
        tracemalloc.start()
    yield
    if tracing:
        tracemalloc.stop()
    gc.unfreeze()
    VIEW_RECORDS.clear()
    RECORDS["lengths"] = []


# pandas records every view of a frame's or index's values (a weak reference
# per view, for copy-on-write) on the object viewed, and drops the dead ones
# only once a few hundred have gathered: frames the calls share gain blocks
# call after call, then lose hundreds at once. They are dropped before every
# count, as pandas itself does when it asks whether a view is left
# (`has_reference`). Those of the objects made before the table began are
# found then (gc.freeze keeps them from gc.get_objects), the others at the count.
try:
    from pandas._libs.internals import BlockValuesRefs
except ImportError:  # a pandas without them gathers nothing to drop
    BlockValuesRefs = None
VIEW_RECORDS = []


def view_records():
    return [o for o in gc.get_objects() if type(o) is BlockValuesRefs] if BlockValuesRefs else []


def forget_view_records():
    for records_of_views in VIEW_RECORDS + view_records():
        records_of_views.has_reference()


def allocated():
    """Objects held: CPython's count of blocks, or under the plain allocator
    tracemalloc's (of those made since the table began: the rest do not move)."""
    forget_records()
    # The type attribute cache keeps the names it last looked up: a name made
    # per call replaces one made before (and before tracemalloc started).
    sys._clear_type_cache()
    gc.collect()
    forget_view_records()
    if COUNT_BLOCKS:
        return sys.getallocatedblocks()
    return len(tracemalloc.take_snapshot().traces)


def module_of(name):
    short = name.split(".")[0]
    return next(m for m in MODULES if m.__name__.rsplit(".", 1)[-1] == short)


def watched(name, cases):
    """The objects whose reference counts must come back: arguments, functions, module globals."""
    objects = list(vars(module_of(name)).values())
    for case in cases:
        objects += [case.f, *case.args, *case.kwargs.values()]
    return objects


def references(objects):
    forget_records()
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def growth(cases, objects, calls, count_blocks=True):
    """What leaks: the blocks gained in each round when they grew by a leak's
    worth in every round (else None), and the objects whose references did."""
    for _ in range(WARM_UP if count_blocks else 1):
        for case in cases:
            case()
    # Everything the rounds keep is made before the first count: the
    # bookkeeping itself must not look like a leak.
    gained, grew, held = [0] * ROUNDS, [True], [True] * len(objects)
    before_refs = references(objects)
    before = allocated() if count_blocks else 0
    for r in range(ROUNDS):
        for _ in range(calls):
            for case in cases:
                case()
        after = allocated() if count_blocks else 0
        after_refs = references(objects)
        gained[r] = after - before
        grew[0] = grew[0] and gained[r] >= LEAK * calls
        for i, (a, b) in enumerate(zip(after_refs, before_refs)):
            held[i] = held[i] and a - b >= LEAK * calls
        before_refs, before = after_refs, after
    return (gained if count_blocks and grew[0] else None), [repr(objects[i])[:60] for i in range(len(objects)) if held[i]]


def fast_path_excess(cases):
    """The blocks kept per call with the fast paths on beyond those kept with
    them off, in each round: a list of DIFF_ROUNDS figures."""
    was_fast, was_strict = probe.set_fast_paths(True), probe.set_strict(False)
    excess = [0.0] * DIFF_ROUNDS
    try:
        for fast in (True, False):
            probe.set_fast_paths(fast)
            for _ in range(WARM_UP):
                for case in cases:
                    case()
        for r in range(DIFF_ROUNDS):
            for fast, sign in (True, 1), (False, -1):
                probe.set_fast_paths(fast)
                before = allocated()
                for _ in range(DIFF_CALLS):
                    for case in cases:
                        case()
                excess[r] += sign * (allocated() - before) / DIFF_CALLS
    finally:
        probe.set_fast_paths(was_fast)
        probe.set_strict(was_strict)
    return excess


@pytest.mark.parametrize("name", CASES)
def test_calls_leave_nothing_behind(name, quiet_heap):
    objects = watched(name, CASES[name])
    for count_blocks, calls in (True, CALLS), (False, FRAME_CALLS):
        cases = [case for case in CASES[name] if case.frames != count_blocks]
        if not cases:
            continue
        blocks, held = growth(cases, objects, calls, count_blocks)
        if blocks or held:
            # Name the calls that leak, each on its own.
            culprits = []
            for case in cases:
                if any(growth([case], [case.f, *case.args, *case.kwargs.values()], calls, count_blocks)):
                    culprits.append(f"{case.f.__qualname__}{case.args}{case.kwargs}"[:200])
            pytest.fail(f"{name} leaks: blocks gained per round {blocks}, "
                        f"references kept to {held}; the calls that leak on their own: {culprits}")
    frame_cases = [case for case in CASES[name] if case.frames]
    if frame_cases:
        excess = fast_path_excess(frame_cases)
        if min(excess) >= LEAK:
            culprits = [f"{case.f.__qualname__}{case.args}{case.kwargs}"[:200] for case in frame_cases
                        if min(fast_path_excess([case])) >= LEAK]
            pytest.fail(f"{name} leaks in a fast path: blocks kept per call beyond the steps' in each round "
                        f"{excess}; the calls that leak on their own: {culprits}")


def test_every_public_function_has_its_cases():
    names = set()
    for module in MODULES[:-1]:   # the probe's cases are its shapes, not its functions
        short = module.__name__.rsplit(".", 1)[-1]
        for attr, value in vars(module).items():
            if isinstance(value, FUNCTION) and value.__module__ == module.__name__:
                names.add(f"{short}.{attr}")
            elif isinstance(value, type) and value.__module__ == module.__name__:
                names.update(f"{short}.{attr}.{member}" for member, inner in vars(value).items()
                             if isinstance(inner, (FUNCTION, property)))
    assert names - set(CASES) == set()
