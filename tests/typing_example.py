# pyright: strict
"""Typed code over every native module, for mypy --strict and pyright in strict
mode (tests/test_stubs.py runs both).

The checkers read the stubs the installed package carries; nothing here runs.
"""

from typing import Any, Dict, List, Optional

import pandas as pd

from velmor_data import _clockwork, coerce
from velmor_data.from_bqia import barfeed, ecocal
from velmor_data.from_qmt import ledgerbook
from velmor_data.from_qmt.bridge_link import QmtBridgeLink
from velmor_data.from_s3 import cloud_sets, objstore


def clock(frame: pd.DataFrame) -> Dict[str, Any]:
    intraday: bool = _clockwork.is_intraday_freq("5m")
    level: str = _clockwork.index_time_level(None if intraday else "1D")
    zone: Optional[str] = _clockwork.infer_exchange_tz("HK.00700")
    limit: int = _clockwork.YAHOO_1M_MAX_DAYS
    intervals: dict[str, str] = _clockwork.YF_INTERVAL_MAP
    _clockwork.validate_yahoo_1m_range("2024-06-01", "2024-06-07", now=pd.Timestamp("2024-06-10"))
    print(level, zone, limit, intervals)
    return _clockwork.make_velmor_meta("1D", index_semantics="calendar_date", exchange_tz=zone)


def renamed(frame: pd.DataFrame) -> pd.DataFrame:
    px = coerce.rename_vendor_bars_to_px(frame)
    return coerce.coerce_historical_ohlcv(px, freq="1d", exchange_tz={"AAPL US Equity": "America/New_York"})


def tables() -> List[str]:
    table: str = ledgerbook.resolve_table("Balance")
    owner: Optional[str] = ledgerbook.table_of_field("ashareincome.revenue")
    return ledgerbook.field_list_for_tables([table], None if owner is None else [owner])


def bridge(port: int) -> Any:
    link = QmtBridgeLink(port=port, timeout=5.0)
    key: str = link.req_key
    pong: Dict[str, Any] = link.ping()
    print(key, pong)
    reply = link.call("get_financial_data", {"stock_code": "600000.SH"}, timeout=2.5)
    link.close()
    return reply


def s3(bucket: str) -> Optional[pd.DataFrame]:
    keys: List[str] = objstore.list_s3_objects("demo", bucket)
    # Each format word gives its own result type.
    raw: bytes = objstore.read_from_s3("demo/prices.csv", "bytesio", bucket=bucket).getvalue()
    loaded: Any = objstore.read_from_s3("demo/state.pkl", "pickle", bucket=bucket)
    nothing: None = objstore.read_from_s3("demo/prices.csv", "local_file_path", bucket=bucket)
    sheet: pd.DataFrame = objstore.read_from_s3("demo/prices.xlsx", "xlsx", bucket=bucket)
    print(len(raw), loaded, nothing, sheet.shape)
    objstore.write_to_s3(sheet, "demo/out.csv", "csv", index=False, bucket=bucket)
    if objstore.s3_path_exists("demo/prices.csv", bucket) and keys:
        return objstore.read_from_s3("demo/prices.csv", "csv", bucket=bucket, by_chunks=True, chunksize=10)
    bucket_name: str = cloud_sets.SPLC.bucket
    suppliers = cloud_sets.SPLC(dataset="supplier")
    dates: List[Any] = suppliers.get_distinct()
    snapshot: pd.DataFrame = suppliers.data
    friday: str = cloud_sets.get_next_friday("20241227")
    closest: Optional[str] = cloud_sets.find_closest_earlier_date("20240110", ["20240105"])
    print(bucket_name, dates, snapshot.shape, friday, closest)
    return cloud_sets.ECOEST("2024-01-12").get_data(["NFP TCH Index"], start="2024-01-05")


def bloomberg(bq: Any) -> pd.DataFrame:
    calendar = ecocal.get_eco_calendar_data(bq, "US", "2024-06-01", "2024-06-30", relevancy="high",
                                            event_timezone="America/New_York")
    figis: pd.DataFrame = ecocal.get_id_to_figi_mapping(["USDJPY Curncy"], tickers_to_add_pcs=None)
    zone = ecocal.convert_tz("GMT+08:00")
    minute: pd.Timestamp = ecocal.round_event_datetime(pd.Timestamp("2024-06-03 08:30:42", tz=zone))
    packages: list[str] = barfeed.PACKAGES
    mapping: pd.DataFrame = barfeed.get_id_mapping({"spx": ("spx index", "")})
    barfeed.set_intraday_config(mapping, barfeed.get_roll_config({"es": ("ES", "Index", 1)}), packages)
    bars = barfeed.get_intraday_bars({"spx": ("spx index", "")}, None, packages=packages)
    grid: pd.DataFrame = barfeed.get_event_metadata(calendar, 0, 0)
    result: pd.DataFrame = barfeed.filter_bars_around_events(bars, calendar, pre_event_window=-5)
    print(figis.shape, minute, grid.shape)
    return result
