"""One small, deterministic reference data set shared by the platform stand-ins.

The BQL stand-in (``bql``) answers field, calendar and price requests from it,
and the intraday stand-in (``bloomberg.bquant.intraday``) makes its bars for
the same securities, so a calendar fetched through ``ecocal`` meets bars
fetched through ``barfeed``: every US release below falls inside the trading
hours of the bars, and the bars move at each release by its surprise.

Everything is plain data; ``ReferenceData`` bundles it so a test can build a
service over a variant (one more security, a calendar zone of its own).
"""

from __future__ import annotations

import datetime as _dt
import zoneinfo as _zoneinfo
from functools import cached_property
from dataclasses import dataclass, field, replace


@dataclass(frozen=True)
class Security:
    parsekey: str            # "ticker exch sector", as BQL answers parsekyable_des
    ticker: str
    exch_code: str
    market_sector: str
    figi: str
    name: str | None         # BQL's "name"; None for a few generic tickers
    start_price: float = 100.0

    def fields(self) -> dict:
        """Field name (upper-cased) -> value, as BQL reports them."""
        return {
            "ID_BB_GLOBAL": self.figi,
            "TICKER": self.ticker,
            "EXCH_CODE": self.exch_code,
            "MARKET_SECTOR_DES": self.market_sector,
            "NAME": self.name,
            "PARSEKYABLE_DES": self.parsekey,
            "SECURITY_DES": f"{self.ticker} {self.market_sector}",
        }


def _figi(n: int) -> str:
    # FIGIs are 12 characters starting with "BBG"; these are made up.
    alphabet = "BCDFGHJKLMNPQRSTVWXYZ0123456789"
    digits = []
    for _ in range(8):
        n, r = divmod(n, len(alphabet))
        digits.append(alphabet[r])
    return "BBG" + "".join(reversed(digits)) + "7"


SECURITIES: tuple[Security, ...] = (
    Security("SPX Index", "SPX", "", "Index", _figi(1001), "S&P 500 INDEX", 5200.0),
    Security("NDX Index", "NDX", "", "Index", _figi(1002), "NASDAQ 100 STOCK INDX", 18500.0),
    Security("AAPL US Equity", "AAPL", "US", "Equity", _figi(2001), "APPLE INC", 190.0),
    Security("MSFT US Equity", "MSFT", "US", "Equity", _figi(2002), "MICROSOFT CORP", 420.0),
    Security("NVDA US Equity", "NVDA", "US", "Equity", _figi(2003), "NVIDIA CORP", 1100.0),
    Security("7203 JT Equity", "7203", "JT", "Equity", _figi(2004), "TOYOTA MOTOR CORP", 3400.0),
    Security("ABC US Equity", "ABC", "US", "Equity", _figi(2005), "ABC HOLDINGS", 55.0),
    Security("DEF LN Equity", "DEF", "LN", "Equity", _figi(2006), "DEF GROUP PLC", 12.0),
    Security("USDJPY Curncy", "USDJPY", "", "Curncy", _figi(3001), "USD-JPY X-RATE", 157.0),
    Security("EURUSD Curncy", "EURUSD", "", "Curncy", _figi(3002), "EUR-USD X-RATE", 1.08),
    Security("JPY Curncy", "JPY", "", "Curncy", _figi(3003), "JAPANESE YEN SPOT", 157.0),
    Security("XS0123456789 Corp", "XS0123456789", "", "Corp", _figi(4001), "ACME 4 1/4 06/15/29", 98.5),
    Security("T 2 05/15/30 Govt", "T 2 05/15/30", "", "Govt", _figi(4002), "US TREASURY N/B", 91.2),
    Security("ESU4 Index", "ESU4", "", "Index", _figi(5001), "S&P500 EMINI FUT  Sep24", 5250.0),
    Security("TYU4 Comdty", "TYU4", "", "Comdty", _figi(5002), "US 10YR NOTE (CBT)Sep24", 110.0),
    Security("ES1 Index", "ES1", "", "Index", _figi(5003), None, 5250.0),
)

# Futures roots (future_root, yellow_key) -> the contract the intraday
# stand-in serves for a roll of that root.
FUTURES_FRONT: dict[tuple[str, str], str] = {
    ("ES", "Index"): "ESU4 Index",
    ("TY", "Comdty"): "TYU4 Comdty",
}


@dataclass(frozen=True)
class EcoEvent:
    ticker: str              # the economic ticker, e.g. "NFP TCH Index"
    event_name: str
    country: str             # the universe an event belongs to, e.g. "US"
    subtype: str
    relevancy: str           # "high", "medium" or "low"
    local_time: _dt.time     # release time of day on the releasing agency's clock
    zone: str                # that clock's IANA zone: a US 08:30 release is 12:30 UTC in summer, 13:30 in winter
    day_rule: str            # "first_friday", "mid_month", "last_business", "weekly_thursday"
    base_value: float
    step: float
    survey_bias: float = 0.1
    # How stocks take a higher-than-expected print: +1 good news, -1 bad
    # (more unemployment, hotter inflation, more claims).
    equity_sign: int = 1


NEW_YORK = "America/New_York"
TOKYO = "Asia/Tokyo"

EVENTS: tuple[EcoEvent, ...] = (
    EcoEvent("NFP TCH Index", "Change in Nonfarm Payrolls", "US", "economic releases", "high",
             _dt.time(8, 30), NEW_YORK, "first_friday", 180.0, 25.0, 20.0),
    EcoEvent("USURTOT Index", "Unemployment Rate", "US", "economic releases", "high",
             _dt.time(8, 30), NEW_YORK, "first_friday", 3.9, 0.1, 0.05, equity_sign=-1),
    EcoEvent("CPI CHNG Index", "CPI MoM", "US", "economic releases", "high",
             _dt.time(8, 30), NEW_YORK, "mid_month", 0.3, 0.1, 0.02, equity_sign=-1),
    # Seconds past the minute, as some calendars stamp them (event times round down).
    EcoEvent("INJCJC Index", "Initial Jobless Claims", "US", "economic releases", "medium",
             _dt.time(8, 30, 45), NEW_YORK, "weekly_thursday", 225.0, 8.0, 3.0, equity_sign=-1),
    EcoEvent("NAPMPMI Index", "ISM Manufacturing", "US", "economic releases", "medium",
             _dt.time(10, 0), NEW_YORK, "last_business", 49.0, 1.2, 0.4),
    EcoEvent("CONSSENT Index", "U. of Mich. Sentiment", "US", "economic releases", "low",
             _dt.time(10, 0, 20), NEW_YORK, "mid_month", 68.0, 3.0, 1.0),
    # Tokyo keeps no summer time: 08:30 JST is 23:30 UTC the evening before, all year.
    EcoEvent("JNCPIYOY Index", "Natl CPI YoY", "JP", "economic releases", "high",
             _dt.time(8, 30), TOKYO, "mid_month", 2.8, 0.2, 0.1),
    EcoEvent("JNTSMFG Index", "Tankan Large Mfg Index", "JP", "economic releases", "medium",
             _dt.time(8, 50), TOKYO, "last_business", 12.0, 2.0, 1.0),
)

# Calendar years the reference data covers; releases from AS_OF on carry no
# actual value yet.
FIRST_YEAR = 2019
LAST_YEAR = 2026
AS_OF = _dt.datetime(2025, 6, 1)


def _business_days(year: int) -> list[_dt.date]:
    d = _dt.date(year, 1, 1)
    out = []
    while d.year == year:
        if d.weekday() < 5 and not (d.month == 1 and d.day == 1) and not (d.month == 12 and d.day == 25):
            out.append(d)
        d += _dt.timedelta(days=1)
    return out


def _release_days(rule: str, year: int) -> list[_dt.date]:
    days = _business_days(year)
    by_month: dict[int, list[_dt.date]] = {}
    for d in days:
        by_month.setdefault(d.month, []).append(d)
    if rule == "first_friday":
        return [next(d for d in ds if d.weekday() == 4) for ds in by_month.values()]
    if rule == "mid_month":
        return [min(ds, key=lambda d: abs(d.day - 13)) for ds in by_month.values()]
    if rule == "last_business":
        return [ds[-1] for ds in by_month.values()]
    if rule == "weekly_thursday":
        return [d for d in days if d.weekday() == 3]
    raise ValueError(rule)


@dataclass(frozen=True)
class Release:
    event: EcoEvent
    utc: _dt.datetime        # naive, UTC
    actual: float | None
    survey: float
    prior: float


def _utc(day: _dt.date, local_time: _dt.time, zone: str) -> _dt.datetime:
    """The naive UTC instant of a wall-clock time in `zone` on `day`."""
    local = _dt.datetime.combine(day, local_time, tzinfo=_zoneinfo.ZoneInfo(zone))
    return local.astimezone(_dt.timezone.utc).replace(tzinfo=None)


def _releases(events: tuple[EcoEvent, ...], first_year: int, last_year: int, as_of: _dt.datetime) -> list[Release]:
    out = []
    for ev_index, ev in enumerate(events):
        prior = ev.base_value
        for year in range(first_year, last_year + 1):
            for k, day in enumerate(_release_days(ev.day_rule, year)):
                when = _utc(day, ev.local_time, ev.zone)
                # A deterministic wiggle: no random state, the same on every machine.
                phase = (year * 37 + k * 11 + ev_index * 5) % 17 - 8
                value = round(ev.base_value + ev.step * phase / 8.0, 3)
                survey = round(value - ev.survey_bias * ((phase % 3) - 1), 3)
                out.append(Release(ev, when, value if when < as_of else None, survey, prior))
                prior = value
    out.sort(key=lambda r: (r.utc, r.event.ticker))
    return out


@dataclass(frozen=True)
class ReferenceData:
    securities: tuple[Security, ...] = SECURITIES
    events: tuple[EcoEvent, ...] = EVENTS
    futures_front: dict = field(default_factory=lambda: dict(FUTURES_FRONT))
    first_year: int = FIRST_YEAR
    last_year: int = LAST_YEAR
    as_of: _dt.datetime = AS_OF
    # The label the calendar reports its release times in (one zone per
    # answer, as the service's user settings decide).
    calendar_timezone: str = "GMT+08:00"
    # Trading dates of the reference currency, the calendar years' source.
    trading_dates_security: str = "JPY Curncy"

    def with_changes(self, **changes) -> "ReferenceData":
        return replace(self, **changes)

    def security(self, identifier) -> Security | None:
        """By parse key (case-insensitive) or FIGI."""
        if not isinstance(identifier, str):
            return None
        key = identifier.strip().lower()
        if key.startswith("bbg") and len(key) > 13 and key[12] == ".":
            key = key[:12]  # a FIGI with a pricing source: "BBG...7.BGN"
        return self._by_key.get(key)

    @cached_property
    def _by_key(self) -> dict:
        out = {}
        for s in reversed(self.securities):  # the first of equal keys wins
            out[s.figi.lower()] = s
            out[s.parsekey.lower()] = s
        return out

    def trading_dates(self) -> list[_dt.date]:
        out = []
        for y in range(self.first_year, self.last_year + 1):
            out.extend(_business_days(y))
        return out

    def releases(self) -> list[Release]:
        return _releases(self.events, self.first_year, self.last_year, self.as_of)


DEFAULT = ReferenceData()
