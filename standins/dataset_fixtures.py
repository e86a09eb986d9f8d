"""S3 objects in the layouts of the vendor's snapshot datasets, for tests,
benchmarks and the tour: supply-chain snapshots (one gzip CSV per snapshot
date) and the economist-estimates Parquet object (every snapshot in one file,
several row groups).

The companies are the securities of ``reference_data``, so the BQL stand-in
maps their tickers and FIGIs both ways; a few related FIGIs are unknown to it
on purpose. Everything is deterministic.
"""

from __future__ import annotations

import datetime as _dt
import gzip
import io

import numpy as np
import pandas as pd

import reference_data as _reference

SUPPLY_CHAIN_FOLDER = "alt_data/supply_chain/dl/datasets"
RELATIONSHIP_FOLDERS = {"SUPPLIER": "supplyChainHistoryV2", "CUSTOMER": "supplyChainHistoryV2",
                        "COMPETITOR": "supplyChainCompetitorsHistory"}
ESTIMATES_KEY = "economistEstimates/economistEstimatesHistory/current_economistEstimatesHistory.parquet"

# Snapshot dates of the small supply-chain snapshots; the big one comes first.
SNAPSHOT_DATES = ("20240105", "20240112", "20240119")
BIG_SNAPSHOT_DATE = "20231229"
BIG_ROWS = 250_000          # three chunks of 100,000 rows
ESTIMATE_SNAPSHOTS = ("20240105", "20240112", "20240119", "20240126")
ESTIMATES_ROW_GROUP_SIZE = 20  # 72 rows: four row groups

# A FIGI the reference data does not know: its ticker comes back missing.
UNKNOWN_FIGI = "BBGZZZZZZZZZ9"


def figi(parsekey: str) -> str:
    return _reference.DEFAULT.security(parsekey).figi


def snapshot_key(folder: str, date: str) -> str:
    return f"{SUPPLY_CHAIN_FOLDER}/{folder}/snapshots/{date}/distributions/{folder}.csv.gz"


# (company, relationship, related company, start, end); None: open-ended.
RELATIONSHIPS = (
    ("AAPL US Equity", "SUPPLIER", "NVDA US Equity", "2019-03-01", None),
    ("AAPL US Equity", "SUPPLIER", "DEF LN Equity", "2015-01-10", "2018-06-30"),
    ("AAPL US Equity", "SUPPLIER", "7203 JT Equity", "2022-04-01", "2023-09-30"),
    ("AAPL US Equity", "CUSTOMER", "ABC US Equity", "2021-05-01", None),
    ("MSFT US Equity", "SUPPLIER", "NVDA US Equity", "2020-01-15", "2023-12-31"),
    ("MSFT US Equity", "CUSTOMER", "AAPL US Equity", "2022-07-01", None),
    ("NVDA US Equity", "CUSTOMER", "MSFT US Equity", "2020-01-15", "2023-12-31"),
    ("ABC US Equity", "SUPPLIER", None, "2023-02-01", None),
)
COMPETITORS = (
    ("AAPL US Equity", "COMPETITOR", "MSFT US Equity", "2010-01-01", None),
    ("NVDA US Equity", "COMPETITOR", "DEF LN Equity", "2018-05-01", "2022-05-01"),
)


def relationship_frame(rows, date: str) -> pd.DataFrame:
    """The snapshot table: the columns the module reads, plus two it passes through."""
    return pd.DataFrame({
        "ID_BB_GLOBAL": [figi(c) for c, *_ in rows],
        "RELATIONSHIP": [r for _, r, *_ in rows],
        "RELATED_FIGI": [figi(o) if o else UNKNOWN_FIGI for _, _, o, *_ in rows],
        "RELTNSHP_START_DT": [s for *_, s, _ in rows],
        "RELTNSHP_END_DT": [e for *_, e in rows],
        "REVENUE_PCT": [round(2.5 + 1.5 * i, 2) for i in range(len(rows))],
        "SNAPSHOT": [date] * len(rows),
    })


def filler_frame(rows: int, date: str, seed: int = 11) -> pd.DataFrame:
    """Relationships among made-up companies, so a snapshot has a realistic size."""
    rng = np.random.default_rng(seed)
    ids = np.array([f"BBGF{n:08d}" for n in range(4000)])
    starts = pd.Timestamp("2010-01-01") + pd.to_timedelta(rng.integers(0, 5000, rows), unit="D")
    ends = starts + pd.to_timedelta(rng.integers(30, 3000, rows), unit="D")
    ends_text = np.where(rng.random(rows) < 0.3, "", ends.strftime("%Y-%m-%d"))
    return pd.DataFrame({
        "ID_BB_GLOBAL": ids[rng.integers(0, len(ids), rows)],
        "RELATIONSHIP": np.array(["SUPPLIER", "CUSTOMER"])[rng.integers(0, 2, rows)],
        "RELATED_FIGI": ids[rng.integers(0, len(ids), rows)],
        "RELTNSHP_START_DT": starts.strftime("%Y-%m-%d"),
        "RELTNSHP_END_DT": ends_text,
        "REVENUE_PCT": rng.uniform(0, 40, rows).round(2),
        "SNAPSHOT": date,
    })


def gzip_csv(frame: pd.DataFrame) -> bytes:
    return gzip.compress(frame.to_csv(index=False).encode(), compresslevel=1)


def put_supply_chain(client, bucket: str, dates=SNAPSHOT_DATES, big_date: str | None = BIG_SNAPSHOT_DATE,
                     big_rows: int = BIG_ROWS) -> dict:
    """Uploads the snapshots of both folders; returns {key: frame} of what went up."""
    uploaded = {}
    plan = [(d, 0) for d in dates] + ([(big_date, big_rows)] if big_date else [])
    for date, filler in plan:
        for folder, rows in (("supplyChainHistoryV2", RELATIONSHIPS), ("supplyChainCompetitorsHistory", COMPETITORS)):
            frame = relationship_frame(rows, date)
            if filler and folder == "supplyChainHistoryV2":
                frame = pd.concat([frame, filler_frame(filler, date)], ignore_index=True)
            key = snapshot_key(folder, date)
            client.put_object(Bucket=bucket, Key=key, Body=gzip_csv(frame))
            uploaded[key] = frame
    return uploaded


def estimates_frame(snapshots=ESTIMATE_SNAPSHOTS) -> pd.DataFrame:
    """Every snapshot's estimates: per event and economist, surveyed in the week before the snapshot."""
    events = [e.ticker for e in _reference.EVENTS[:6]]
    economists = ("Ada Economics", "Basel Research", "Crane & Co")
    rows = []
    for s, snapshot in enumerate(snapshots):
        day = _dt.datetime.strptime(snapshot, "%Y%m%d")
        for e, event in enumerate(events):
            for k, economist in enumerate(economists):
                rows.append({
                    "dlSnapshotDate": day,
                    "economistSurveyTimestamp": (day - _dt.timedelta(days=1 + (e + k) % 7)).date(),
                    "column0": event,
                    "economistName": economist,
                    "estimate": round(1.0 + s * 0.1 + e + k * 0.01, 3),
                })
    return pd.DataFrame(rows)


def estimates_parquet(frame: pd.DataFrame, row_group_size: int = ESTIMATES_ROW_GROUP_SIZE) -> bytes:
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.Table.from_pandas(frame, preserve_index=False, schema=pa.schema([
        ("dlSnapshotDate", pa.timestamp("us")),
        ("economistSurveyTimestamp", pa.date32()),
        ("column0", pa.string()),
        ("economistName", pa.string()),
        ("estimate", pa.float64()),
    ]))
    out = io.BytesIO()
    pq.write_table(table, out, row_group_size=row_group_size)
    return out.getvalue()


def put_estimates(client, bucket: str, frame: pd.DataFrame | None = None, key: str = ESTIMATES_KEY,
                  row_group_size: int = ESTIMATES_ROW_GROUP_SIZE) -> pd.DataFrame:
    frame = estimates_frame() if frame is None else frame
    client.put_object(Bucket=bucket, Key=key, Body=estimates_parquet(frame, row_group_size))
    return frame
