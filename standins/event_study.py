"""An event study as analysts run it, one (security, year) at a time, for the
benchmarks and tests that map it over Dask workers.

For a security and a year: its suppliers in that year from the supply-chain
snapshot on S3 (``cloud_sets``, labelled through the BQL stand-in), the
year's high-relevancy US releases (``ecocal``), minute bars of the security
and its suppliers (``barfeed`` over the intraday stand-in), and the bars cut
around every release. Everything is deterministic, so a run on any number of
worker processes gives the frames a single process gives.

The S3 variables must be set (``MotoS3Server.apply_env``) before the S3
modules load, and ``put_snapshots`` must have filled the study's bucket.
"""

from __future__ import annotations

import contextlib
import importlib
import io
import pickle

import pandas as pd

import dataset_fixtures as _fixtures

# The eight modules of the package; a worker that runs the study imports them all.
MODULES = ("velmor_data._clockwork", "velmor_data.coerce", "velmor_data.from_bqia.ecocal",
           "velmor_data.from_bqia.barfeed", "velmor_data.from_qmt.ledgerbook", "velmor_data.from_qmt.bridge_link",
           "velmor_data.from_s3.objstore", "velmor_data.from_s3.cloud_sets")
# The study's own bucket, in the layout of the supply-chain dataset's.
BUCKET = "velmor-event-study"
SECURITIES = ("AAPL US Equity", "MSFT US Equity", "NVDA US Equity", "ABC US Equity")
YEARS = (2020, 2021, 2022, 2023, 2024)


def put_snapshots(client) -> None:
    """Creates the study's bucket and puts the small supply-chain snapshots in it."""
    if BUCKET not in {b["Name"] for b in client.list_buckets()["Buckets"]}:
        client.create_bucket(Bucket=BUCKET)
    _fixtures.put_supply_chain(client, BUCKET, big_date=None)


def event_windows(security: str, year: int, months: int = 12) -> pd.DataFrame:
    """The minute bars of `security` and its suppliers around the US releases
    of the first `months` months of `year`."""
    import bql
    from velmor_data.from_bqia import barfeed, ecocal
    from velmor_data.from_s3 import cloud_sets

    bq = bql.Service()
    first = pd.Timestamp(year=year, month=1, day=1)
    start, end = f"{first:%Y-%m-%d}", f"{first + pd.DateOffset(months=months):%Y-%m-%d}"
    last = f"{pd.Timestamp(end) - pd.Timedelta(days=1):%Y-%m-%d}"
    with contextlib.redirect_stderr(io.StringIO()):  # the progress bars
        suppliers = type("StudySPLC", (cloud_sets.SPLC,), {"bucket": BUCKET})(dataset="supplier", bq=bq)
    related = suppliers.get_data([security], start, last)
    peers = sorted(set(related["RELATED_TICKER"].dropna()) - {security})
    calendar = ecocal.get_eco_calendar_data(bq, "US", start, last, relevancy="high",
                                            event_timezone="America/New_York")
    keys = {name.split()[0].lower(): (name, "") for name in (security, *peers)}
    bars = barfeed.get_intraday_bars(keys, None, start=start, end=end, tz="America/New_York")
    cut = barfeed.filter_bars_around_events(bars, calendar)
    cut.insert(0, "year", year)
    cut.insert(0, "focus", security)
    return cut


def tasks(securities=SECURITIES, years=YEARS) -> list[tuple[str, int]]:
    return [(s, y) for s in securities for y in years]


def run_local(pairs, months: int = 12) -> pd.DataFrame:
    """The study in this process: the frame a cluster run must match."""
    return combine([event_windows(s, y, months) for s, y in pairs])


def run_on(client, pairs, months: int = 12) -> pd.DataFrame:
    """The study over a ``dask.distributed`` client, one task per (security, year)."""
    futures = client.map(event_windows, [s for s, _ in pairs], [y for _, y in pairs],
                         [months] * len(pairs), pure=False)
    return combine(client.gather(futures))


def combine(frames) -> pd.DataFrame:
    return pd.concat(frames, ignore_index=True)


def import_modules() -> dict:
    """Imports the eight modules here; returns {name: the file it loaded from}."""
    return {name: importlib.import_module(name).__file__ for name in MODULES}


def names_own_function(payload: bytes) -> bool:
    """True when `payload` unpickles to the very function object of its module here."""
    function = pickle.loads(payload)
    owner = importlib.import_module(function.__module__)
    for name in function.__qualname__.split("."):
        owner = getattr(owner, name)
    return function is owner
