"""cloud_sets against the same steps written in plain Python.

The datasets: SPLC built and queried on a supply-chain snapshot of 300,000
rows, and ECOEST built and queried on the estimates object, both on a moto S3
server of their own and with the BQL stand-in; the twins call the very same
objstore functions, pandas, boto3 and pyarrow. The S3 work dominates both
sides: the speed-up shows what the module adds on top of it.

The date helpers are measured with the other pure helpers, in
bench_helpers.py.

Everything runs in a child process: objstore makes its client at load, and
that client must not outlive this benchmark's server in the process that
runs the other benchmarks.
"""
import contextlib
import json
import os
import pathlib
import sys
import tempfile

from common import QUICK, compare, print_rows, rows_from_child

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "standins"))

SNAPSHOT_ROWS = 30_000 if QUICK else 300_000


# --- the plain-Python twins ---------------------------------------------------------------

TWINS = '''
import bisect
from datetime import datetime, timedelta

import boto3
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
from tqdm import tqdm

from velmor_data.from_s3.objstore import list_s3_objects, read_from_s3


def get_next_friday(date_string):
    date = datetime.strptime(date_string, "%Y%m%d")
    days_ahead = (4 - date.weekday()) % 7
    if days_ahead == 0:
        days_ahead = 7
    return (date + timedelta(days=days_ahead)).strftime("%Y%m%d")


def find_closest_earlier_date(target_date_str, date_list):
    i = bisect.bisect_right(date_list, target_date_str)
    if i > 0:
        return date_list[i - 1]
    return None


def ticker_to_figi(tickers, bq):
    if type(tickers) is str:
        tickers = [tickers]
    return bq.execute(f"get(ID_BB_GLOBAL) for({tickers})")[0].df()["ID_BB_GLOBAL"].to_dict()


def figi_to_ticker(figis, bq):
    if type(figis) is str:
        figis = [figis]
    response = bq.execute(f"get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for({figis})")
    df = pd.concat([r.df() for r in response], axis=1)
    df["parsekey"] = df["TICKER"] + " " + df["EXCH_CODE"] + " " + df["MARKET_SECTOR_DES"]
    return df["parsekey"].to_dict()


class SPLC:
    bucket = BUCKET_EQUITY
    folder_path = "alt_data/supply_chain/dl/datasets"
    dataset_names = {"supplier": "supplyChainHistoryV2", "customer": "supplyChainHistoryV2",
                     "competitor": "supplyChainCompetitorsHistory"}
    file_path_func = lambda _, dataset_name, file_date: (  # noqa: E731
        f"alt_data/supply_chain/dl/datasets/{dataset_name}/snapshots/{file_date}/distributions/{dataset_name}.csv.gz")

    def __init__(self, as_of_date=None, dataset="supplier", bq=None):
        dataset_name = self.dataset_names.get(dataset)
        if dataset_name is None:
            raise ValueError(f"`dataset`={dataset} is invalid.")
        self.dataset, self.dataset_name, self.bq = dataset, dataset_name, bq
        self._load_snapshot(as_of_date)

    def get_distinct(self):
        dates = []
        for key in list_s3_objects(folder_path=self.dataset_name, bucket=self.bucket, prefix=self.folder_path):
            _, _, _, _, _, _, date, *_ = key.split("/")
            dates.append(date)
        return dates

    def _load_snapshot(self, as_of_date=None):
        dates = self.get_distinct()
        latest = max(dates)
        date = latest if as_of_date is None else as_of_date.replace("-", "")
        key = self.file_path_func(dataset_name=self.dataset_name, file_date=date)
        data = read_from_s3(file_path=key, data_format="csv.gz", bucket=self.bucket, prefix="", by_chunks=True,
                            chunksize=100000)
        for column in ("RELTNSHP_START_DT", "RELTNSHP_END_DT"):
            data[column] = pd.to_datetime(data.loc[:, column]).dt.date
        self.data = data

    def get_data(self, tickers, start, end):
        df = self.data
        if start is not None and end is not None:
            s, e = pd.to_datetime(start).date(), pd.to_datetime(end).date()
            df = df[(df["RELTNSHP_START_DT"] <= s) | (df["RELTNSHP_END_DT"] >= e)].reset_index(drop=True)
        elif start is not None:
            df = df[df["RELTNSHP_START_DT"] <= pd.to_datetime(start).date()].reset_index(drop=True)
        elif end is not None:
            df = df[df["RELTNSHP_END_DT"] >= pd.to_datetime(end).date()].reset_index(drop=True)
        if self.bq is None:
            return df
        mapping = ticker_to_figi(tickers, self.bq)
        figis = list(mapping.values())
        df = df[df["ID_BB_GLOBAL"].isin(figis) & (df["RELATIONSHIP"] == self.dataset.upper())].reset_index(drop=True)
        related = figi_to_ticker(df["RELATED_FIGI"].tolist(), self.bq)
        df["TICKER"] = df["ID_BB_GLOBAL"].map({v: k for k, v in mapping.items()})
        df["RELATED_TICKER"] = df["RELATED_FIGI"].map(related)
        return df


class ECOEST:
    bucket = BUCKET_MACRO
    file_path = "economistEstimates/economistEstimatesHistory/current_economistEstimatesHistory.parquet"

    def __init__(self, as_of_date=None):
        self._load_snapshot(as_of_date)

    def get_distinct(self, column, bucket, key):
        body = boto3.resource("s3").Object(bucket, key).get()["Body"].read()
        parquet_file = pq.ParquetFile(pa.BufferReader(body))
        values = set()
        bar = tqdm(range(parquet_file.num_row_groups))
        for i in bar:
            bar.set_description(f"Retrieving snapshot dates {i + 1}")
            values.update(parquet_file.read_row_group(i, columns=[column]).column(column).to_pylist())
        return list(values)

    def _load_snapshot(self, as_of_date=None):
        dates = [d.strftime("%Y%m%d") for d in
                 self.get_distinct(column="dlSnapshotDate", bucket=self.bucket, key=self.file_path)]
        latest = max(dates)
        date = latest if as_of_date is None else as_of_date.replace("-", "")
        assert date in dates, f"{date} is not valid. Valid snapshot dates: {dates}."
        self.data = pd.read_parquet(f"s3://{self.bucket}/{self.file_path}",
                                    filters=[("dlSnapshotDate", "==", pd.to_datetime(date))])

    def get_data(self, tickers, start=None, end=None):
        df = self.data
        c = "economistSurveyTimestamp"
        if start is not None and end is not None:
            s, e = pd.to_datetime(start).date(), pd.to_datetime(end).date()
            df = df[(df[c] >= s) & (df[c] <= e)].reset_index(drop=True)
        elif start is not None:
            df = df[df[c] >= pd.to_datetime(start).date()].reset_index(drop=True)
        elif end is not None:
            df = df[df[c] <= pd.to_datetime(end).date()].reset_index(drop=True)
        df = df.rename(columns={"column0": "event_ticker"})
        if len(tickers) > 0:
            df = df[df["event_ticker"].isin(tickers)].reset_index(drop=True)
        return df
'''

# (name, our statement, the twin's statement, loops); `cs` is the module, `py` the twins.
S3_CASES = [
    (f"SPLC() + get_data, {SNAPSHOT_ROWS:,} rows",
     "cs.SPLC(dataset='supplier', bq=bq).get_data(['AAPL US Equity', 'MSFT US Equity'], '2020-01-01', '2023-10-01')",
     "py['SPLC'](dataset='supplier', bq=bq).get_data(['AAPL US Equity', 'MSFT US Equity'], '2020-01-01', "
     "'2023-10-01')", 1),
    ("ECOEST() + get_data, 4 row groups",
     "cs.ECOEST('2024-01-12').get_data(['NFP TCH Index'], '2024-01-05', '2024-01-11')",
     "py['ECOEST']('2024-01-12').get_data(['NFP TCH Index'], '2024-01-05', '2024-01-11')", 1 if QUICK else 5),
]


def twins(bucket_equity, bucket_macro):
    namespace = {"BUCKET_EQUITY": bucket_equity, "BUCKET_MACRO": bucket_macro}
    exec(TWINS, namespace)
    return namespace


def child():
    from local_services import MotoS3Server

    with tempfile.TemporaryDirectory(prefix="bench-cloud-sets-") as tmp:
        server = MotoS3Server(pathlib.Path(tmp))
        server.start()
        server.apply_env()
        try:
            import bql
            import dataset_fixtures as fx
            from velmor_data.from_s3 import cloud_sets as cs

            client = server.client()
            client.create_bucket(Bucket=cs.SPLC.bucket)
            client.create_bucket(Bucket=cs.ECOEST.bucket)
            fx.put_supply_chain(client, cs.SPLC.bucket, dates=("20240105",), big_date="20240112",
                                big_rows=SNAPSHOT_ROWS - len(fx.RELATIONSHIPS))
            fx.put_estimates(client, cs.ECOEST.bucket)
            namespace = {"cs": cs, "py": twins(cs.SPLC.bucket, cs.ECOEST.bucket), "bq": bql.Service()}
            ours = eval(S3_CASES[0][1], namespace)
            theirs = eval(S3_CASES[0][2], namespace)
            assert ours.equals(theirs) and len(ours) > 0, "the twin must give the same frame"
            rows = []
            with open(os.devnull, "w") as sink, contextlib.redirect_stderr(sink):
                for name, mine, reference, loops in S3_CASES:
                    rows.append(compare(name, mine, reference, namespace, loops=loops))
        finally:
            server.stop()
    print(json.dumps(rows))


def run():
    rows = rows_from_child(__file__, "cloud_sets")
    return "cloud_sets (ns per call; ref: the same steps in plain Python, on the same S3 and BQL stand-in)", rows


if __name__ == "__main__":
    if sys.argv[1:] == ["--child"]:
        child()
    else:
        print_rows(*run())
