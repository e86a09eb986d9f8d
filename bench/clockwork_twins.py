"""_clockwork's pure rules written in plain Python: the twins that
bench_pure.py and bench_errors.py time the module against."""
from typing import Any, Dict, Optional, Union

DAILY_FREQ = "1D"
YF_INTERVAL_MAP = {"1M": "1m", "2M": "2m", "5M": "5m", "15M": "15m", "30M": "30m", "60M": "60m", "90M": "90m",
                   "1H": "1h"}

_MARKET_PREFIX_TZ = {
    "HK": "Asia/Hong_Kong", "US": "America/New_York", "SH": "Asia/Shanghai",
    "SZ": "Asia/Shanghai", "CN": "Asia/Shanghai", "SG": "Asia/Singapore",
    "JP": "Asia/Tokyo", "MY": "Asia/Kuala_Lumpur", "CA": "America/Toronto",
    "AU": "Australia/Sydney",
}
_CHICAGO_MARKERS = (".CBOT.", ".CME.", ".NYMEX.", ".COMEX.", " CBOT ", " CME ", " NYMEX ", " COMEX ")


def ref_is_intraday_freq(freq: Optional[str]) -> bool:
    if freq is None:
        return False
    f = freq.upper()
    return f != DAILY_FREQ and f != "D"


def ref_index_time_level(freq: Optional[str]) -> str:
    return "DATETIME" if ref_is_intraday_freq(freq) else "DATE"


def ref_yf_interval_for_freq(freq: str) -> str:
    f = freq.upper()
    if f not in YF_INTERVAL_MAP:
        raise ValueError(f"Unsupported intraday freq `{freq}` for Yahoo. Allowed: {sorted(YF_INTERVAL_MAP)}")
    return YF_INTERVAL_MAP[f]


def ref_infer_exchange_tz(ticker: str) -> Optional[str]:
    t = ticker.upper()
    if "." in t:
        zone = _MARKET_PREFIX_TZ.get(t.split(".", 1)[0])
        if zone:
            return zone
    if any(marker in t for marker in _CHICAGO_MARKERS):
        return "America/Chicago"
    if ".HK" in t or " HK " in t:
        return "Asia/Hong_Kong"
    if " US EQUITY" in t or " US " in t:
        return "America/New_York"
    return None


def ref_make_velmor_meta(freq: str, *, index_semantics: str, output_tz: Optional[str] = None,
                         exchange_tz: Optional[Union[str, Dict[str, str]]] = None,
                         frame_schema: Optional[str] = None) -> Dict[str, Any]:
    meta: Dict[str, Any] = {"freq": freq, "index_semantics": index_semantics, "output_tz": output_tz}
    if exchange_tz is not None:
        meta["exchange_tz"] = exchange_tz
    if frame_schema is not None:
        meta["frame_schema"] = frame_schema
    return meta


def ref_summarize_exchange_tz_meta(exchange_tz_by_ticker: Dict[str, str]):
    if not exchange_tz_by_ticker:
        return None
    zones = set(exchange_tz_by_ticker.values())
    if len(zones) == 1:
        return next(iter(zones))
    return dict(exchange_tz_by_ticker)

