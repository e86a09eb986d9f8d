"""A stand-in for Bloomberg's intraday package, for tests, benchmarks and the tour.

    set_config({"security_id_mapping": frame, "futures_roll_factory": factory,
                "enabled_packages": ["equity", "macro", "fixed-income"]})
    get_bars(securities=["spx"], security_id_type="custom", start="2024-06-01",
             end="2024-07-01", tz=None, downsample_freq=None)

``set_config`` validates what it is given and keeps it (the very objects).
``get_bars`` makes deterministic minute bars for the securities named through
the configured mapping (or a futures roll of the factory): a random walk
seeded by the FIGI, with volume, on weekdays from 07:00 to 21:00 UTC, the
hours in which every US release of ``reference_data`` falls. The walk reacts
to releases as markets do: at the release minute it jumps by the event's
surprise (actual against survey, in units of the survey's usual miss) times
the security's sensitivity to that event, and for the next minutes its
volatility and volume stay raised, decaying back. All of it is seeded, so the
same request gives the same bars on every machine. Columns:
"security" (the FIGI), "datetime" (time-zone aware, in ``tz``, UTC when
None), "key" (the security as requested), open, high, low, close, volume.

Every call is recorded in ``CALLS`` as (name, arguments); ``CONFIG`` holds
the configuration in force.
"""

from __future__ import annotations

import zlib

import numpy as np
import pandas as pd
from pandas.tseries.offsets import DateOffset

import reference_data as _reference

KNOWN_PACKAGES = ("equity", "macro", "fixed-income", "commodity", "fx")
CONFIG_KEYS = ("security_id_mapping", "futures_roll_factory", "enabled_packages")
SESSION_OPEN_UTC = 7 * 60   # minutes after midnight
SESSION_CLOSE_UTC = 21 * 60

CALLS: list = []
CONFIG: dict = {}
REFERENCE = _reference.DEFAULT


class IntradayError(Exception):
    """What the stand-in raises for a configuration or request it rejects."""


class FuturesRollConfig:
    def __init__(self, future_root, yellow_key, roll_offset):
        if not isinstance(future_root, str) or not isinstance(yellow_key, str):
            raise IntradayError("future_root and yellow_key must be texts")
        if not isinstance(roll_offset, DateOffset):
            raise IntradayError("roll_offset must be a pandas DateOffset")
        CALLS.append(("FuturesRollConfig", (future_root, yellow_key, roll_offset)))
        self.future_root = future_root
        self.yellow_key = yellow_key
        self.roll_offset = roll_offset

    def __eq__(self, other):
        return (isinstance(other, FuturesRollConfig)
                and (self.future_root, self.yellow_key, self.roll_offset)
                == (other.future_root, other.yellow_key, other.roll_offset))

    def __repr__(self):
        return f"FuturesRollConfig({self.future_root!r}, {self.yellow_key!r}, {self.roll_offset!r})"


class FuturesRollFactory:
    def __init__(self, roll_configs):
        if not isinstance(roll_configs, dict):
            raise IntradayError("FuturesRollFactory expects a dict of roll configs")
        for name, cfg in roll_configs.items():
            if not isinstance(cfg, FuturesRollConfig):
                raise IntradayError(f"{name!r} is not a FuturesRollConfig")
        CALLS.append(("FuturesRollFactory", (roll_configs,)))
        self.roll_configs = roll_configs

    def __repr__(self):
        return f"FuturesRollFactory({self.roll_configs!r})"


def set_config(config):
    CALLS.append(("set_config", (config,)))
    if not isinstance(config, dict):
        raise IntradayError("set_config expects a dict")
    unknown = [k for k in config if k not in CONFIG_KEYS]
    if unknown:
        raise IntradayError(f"unknown configuration keys: {unknown}")
    if "enabled_packages" not in config:
        raise IntradayError("'enabled_packages' is required")
    packages = config["enabled_packages"]
    if not isinstance(packages, list) or any(p not in KNOWN_PACKAGES for p in packages):
        raise IntradayError(f"enabled_packages must be a list of {KNOWN_PACKAGES}")
    mapping = config.get("security_id_mapping")
    if mapping is not None:
        if not isinstance(mapping, pd.DataFrame) or "figi" not in mapping.columns:
            raise IntradayError("security_id_mapping must be a DataFrame with a 'figi' column")
    factory = config.get("futures_roll_factory")
    if factory is not None and not isinstance(factory, FuturesRollFactory):
        raise IntradayError("futures_roll_factory must be a FuturesRollFactory")
    CONFIG.clear()
    CONFIG.update(config)


def _figi_of(security, security_id_type):
    mapping = CONFIG.get("security_id_mapping")
    if mapping is not None and security_id_type in mapping.columns:
        hit = mapping.loc[mapping[security_id_type] == security, "figi"]
        if len(hit):
            return hit.iloc[0]
    factory = CONFIG.get("futures_roll_factory")
    if factory is not None and security in factory.roll_configs:
        cfg = factory.roll_configs[security]
        contract = REFERENCE.futures_front.get((cfg.future_root, cfg.yellow_key))
        sec = REFERENCE.security(contract) if contract else None
        if sec is not None:
            return sec.figi
    raise IntradayError(f"security {security!r} is not configured")


def _minutes(start, end) -> pd.DatetimeIndex:
    days = pd.bdate_range(pd.Timestamp(start).normalize(), pd.Timestamp(end).normalize(), inclusive="left")
    if len(days) == 0:
        return pd.DatetimeIndex([], tz="UTC")
    offsets = np.arange(SESSION_OPEN_UTC, SESSION_CLOSE_UTC)
    stamps = days.to_numpy().astype("datetime64[m]")[:, None] + offsets[None, :].astype("timedelta64[m]")
    return pd.DatetimeIndex(stamps.ravel().astype("datetime64[ns]")).tz_localize("UTC")


# The move per unit of surprise, by relevancy (a fraction of the price), and
# how the raised volatility decays over the minutes after a release.
JUMP_PER_SURPRISE = {"high": 0.0040, "medium": 0.0015, "low": 0.0005}
AFTERSHOCK_MINUTES = 15
AFTERSHOCK = 1.0 + 2.0 * np.exp(-np.arange(AFTERSHOCK_MINUTES) / 4.0)  # x3 at the release, back to ~x1

_RELEASE_CACHE: dict = {}


def _released(reference) -> tuple:
    """(release minutes as UTC datetime64[m], event tickers, surprise, jump size, stock sign)
    of every release with an actual value."""
    key = id(reference)
    hit = _RELEASE_CACHE.get(key)
    if hit is not None and hit[0] is reference:
        return hit[1]
    done = [r for r in reference.releases() if r.actual is not None]
    minutes = np.array([r.utc for r in done], dtype="datetime64[m]")
    tickers = [r.event.ticker for r in done]
    surprise = np.array([(r.actual - r.survey) / r.event.survey_bias for r in done])
    size = np.array([JUMP_PER_SURPRISE.get(r.event.relevancy, 0.0) for r in done])
    sign = np.array([r.event.equity_sign for r in done], dtype=float)
    value = (minutes, tickers, surprise, size, sign)
    _RELEASE_CACHE.clear()
    _RELEASE_CACHE[key] = (reference, value)
    return value


def _sensitivity(sec, figi: str, ticker: str) -> float:
    """How a security takes good news for stocks on one event: stock indices
    and their futures one for one, single stocks with it by a seeded size
    between 0.6 and 1.4, bond futures against it (prices fall as yields
    rise), the dollar with it (so EURUSD against it)."""
    size = 0.6 + 0.8 * (zlib.crc32(f"{figi}|{ticker}".encode()) % 1000) / 999
    if sec is None:
        return size
    if sec.market_sector == "Index":
        return 1.0
    if sec.market_sector in ("Comdty", "Govt"):
        return -0.25          # a bond future moves in points of a much quieter price
    if sec.market_sector == "Curncy":
        return -0.4 if sec.ticker.startswith("EUR") else 0.4
    return size


# A quiet minute's volatility by market sector (a fraction of the price):
# single stocks move most, bond futures least.
MINUTE_VOLATILITY = {"Equity": 0.0004, "Index": 0.0002, "Curncy": 0.00015, "Comdty": 0.0001, "Govt": 0.0001,
                     "Corp": 0.0001}


def _walk(figi: str, stamps: pd.DatetimeIndex, start_price: float) -> pd.DataFrame:
    n = len(stamps)
    sec = REFERENCE.security(figi)
    volatility = MINUTE_VOLATILITY.get(sec.market_sector if sec else "", 0.0004)
    rng = np.random.default_rng(zlib.crc32(figi.encode()))
    steps = rng.normal(0.0, 1.0, n) * volatility
    spread = np.abs(rng.normal(0.0, 0.5, n)) * volatility
    volume = rng.integers(100, 5000, n).astype("int64")
    if n:
        minutes, tickers, surprise, size, sign = _released(REFERENCE)
        grid = stamps.tz_convert("UTC").tz_localize(None).to_numpy().astype("datetime64[m]")
        at = np.searchsorted(grid, minutes)
        hit = np.nonzero((at < n) & (grid[np.minimum(at, n - 1)] == minutes))[0]
        scale = np.ones(n)
        jumps = np.zeros(n)
        for k in hit:
            i = at[k]
            span = min(AFTERSHOCK_MINUTES, n - i)
            scale[i:i + span] = np.maximum(scale[i:i + span], AFTERSHOCK[:span])
            jumps[i] += surprise[k] * size[k] * sign[k] * _sensitivity(sec, figi, tickers[k])
        steps = steps * scale + jumps
        spread = spread * scale
        volume = (volume * (scale + 4.0 * np.abs(jumps) / 0.0025)).astype("int64")
    close = start_price * np.exp(np.cumsum(steps))
    open_ = np.concatenate([[start_price], close[:-1]])
    spread = spread * close
    return pd.DataFrame({
        "open": open_.round(4),
        "high": (np.maximum(open_, close) + spread).round(4),
        "low": (np.minimum(open_, close) - spread).round(4),
        "close": close.round(4),
        "volume": volume,
    })


def get_bars(*, securities, security_id_type, start, end, tz, downsample_freq):
    CALLS.append(("get_bars", dict(securities=securities, security_id_type=security_id_type,
                                   start=start, end=end, tz=tz, downsample_freq=downsample_freq)))
    if "enabled_packages" not in CONFIG:
        raise IntradayError("set_config has not been called")
    stamps = _minutes(start, end)
    frames = []
    for security in securities:
        figi = _figi_of(security, security_id_type)
        sec = REFERENCE.security(figi)
        bars = _walk(figi, stamps, sec.start_price if sec else 100.0)
        bars.insert(0, "datetime", stamps)
        if downsample_freq is not None:
            bars = (bars.set_index("datetime")
                    .resample(downsample_freq, label="left", closed="left")
                    .agg({"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"})
                    .dropna(subset=["close"])
                    .reset_index())
            bars["volume"] = bars["volume"].astype("int64")
        bars.insert(0, "security", figi)
        bars.insert(2, "key", security)
        frames.append(bars)
    columns = ["security", "datetime", "key", "open", "high", "low", "close", "volume"]
    if not frames:
        return pd.DataFrame({c: pd.Series(dtype=object) for c in columns})
    out = pd.concat(frames, ignore_index=True)
    if tz is not None:
        out["datetime"] = out["datetime"].dt.tz_convert(tz)
    return out[columns]


def reset() -> None:
    """Forget the configuration and the recorded calls (tests)."""
    CALLS.clear()
    CONFIG.clear()
