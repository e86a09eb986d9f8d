"""objstore against the same boto3/pandas calls written in plain Python.

Starts its own moto S3 server on loopback (the module makes its client at
import, so the environment is set first), then times each function beside a
Python twin that makes the very same calls on the same endpoint. The I/O
dominates both sides: the speed-up shows what the module adds on top of it.

Then read_by_chunks on a gzip CSV of 1,000,000 rows beside pd.read_csv of the
same bytes (fetched by the same get_object): time, and peak memory measured
in a fresh process per run (the peak resident set over the one at the start,
with the peak reset after imports through /proc/self/clear_refs).

And write_to_s3 of a 1,000,000-row frame as "csv" beside pandas writing it
straight to the s3:// URL (the route the module took before it rendered whole
first, which leaves a partial object when the write fails): time and peak
memory, measured the same way. A quick run leaves out these two large cases.
"""
import contextlib
import gzip
import io
import json
import os
import pathlib
import pickle
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pandas as pd

from common import QUICK, compare, print_rows

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO_ROOT / "standins"))
from local_services import MotoS3Server  # noqa: E402

BUCKET = "bench-objstore"
PREFIX = "brimel_common_s3"
LOOPS = 15
BIG_ROWS = 1_000_000
BIG_RUNS = 3


# --- the plain-Python twins: the same calls, in the same order --------------------------

def make_twins(s3_client, s3_resource):
    import botocore
    from tqdm import tqdm

    def list_s3_objects(folder_path, bucket, prefix=PREFIX):
        result, extra = [], {}
        while True:
            page = s3_client.list_objects_v2(Bucket=bucket, Prefix=f"{prefix}/{folder_path}", MaxKeys=10000, **extra)
            if "Contents" in page:
                for entry in page["Contents"]:
                    result.append(entry["Key"])
            if not page["IsTruncated"]:
                return result
            extra["ContinuationToken"] = page["NextContinuationToken"]

    def s3_path_exists(file_path, bucket, prefix=PREFIX):
        try:
            s3_client.head_object(Bucket=bucket, Key=f"{prefix}/{file_path}")
            return True
        except botocore.exceptions.ClientError:
            return False

    def delete_s3_object(file_path, bucket, prefix=PREFIX):
        s3_client.delete_object(Bucket=bucket, Key=f"{prefix}/{file_path}" if prefix else file_path)

    def read_by_chunks(bucket, key, chunksize=100000):
        body = s3_client.get_object(Bucket=bucket, Key=key)["Body"]
        with gzip.open(io.BytesIO(body.read()), "rb") as stream:
            reader = pd.read_csv(stream, chunksize=chunksize, iterator=True)
            return pd.concat(list(tqdm(reader, unit=" chunks")))

    def read_from_s3(file_path, data_format, bucket, prefix=PREFIX):
        if data_format in ("pickle", "bytesio"):
            buffer = io.BytesIO()
            s3_client.download_fileobj(bucket, f"{prefix}/{file_path}", buffer)
            buffer.seek(0)
            return pickle.load(buffer) if data_format == "pickle" else buffer
        url = f"s3://{bucket}/{prefix}/{file_path}" if prefix else f"s3://{bucket}/{file_path}"
        if data_format == "csv":
            return pd.read_csv(url)
        if data_format == "xlsx":
            return pd.read_excel(url)
        if data_format == "parquet":
            return pd.read_parquet(url)
        folder = "/".join(file_path.split("/")[:-1])
        pathlib.Path(f"temp/{folder}").mkdir(parents=True, exist_ok=True)
        s3_resource.Object(bucket, f"{prefix}/{file_path}").download_file(f"temp/{file_path}")

    def write_to_s3(data, file_path, data_format, index=True, bucket=BUCKET, prefix=PREFIX):
        key = f"{prefix}/{file_path}"
        if data_format == "pickle":
            s3_client.upload_fileobj(io.BytesIO(pickle.dumps(data)), bucket, key)
        elif data_format == "bytesio":
            s3_client.upload_fileobj(data, bucket, key)
        elif data_format == "csv":
            data.to_csv(f"s3://{bucket}/{key}", index=index)
        elif data_format == "xlsx":
            data.to_excel(f"s3://{bucket}/{key}", index=index)
        else:
            s3_resource.Object(bucket, key).upload_file(data)

    def delete_local_folder(folder_path):
        process = subprocess.Popen(["rm", "-r", "--", folder_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = process.communicate()
        print("Output: " + out.decode("ascii", "backslashreplace"))
        print("Error: " + err.decode("ascii", "backslashreplace"))
        print("code: " + str(process.returncode))

    def delete_s3_folder(folder_path, bucket, prefix=PREFIX):
        s3_resource.Bucket(bucket).objects.filter(Prefix=f"{prefix}/{folder_path}/").delete()
        print(f"s3://{bucket}/{prefix}/{folder_path} was deleted.")

    return dict(list_s3_objects=list_s3_objects, s3_path_exists=s3_path_exists, delete_s3_object=delete_s3_object,
                read_by_chunks=read_by_chunks, read_from_s3=read_from_s3, write_to_s3=write_to_s3,
                delete_local_folder=delete_local_folder, delete_s3_folder=delete_s3_folder)


# (name, our statement, the twin's statement, loops); `o` is the module, `py` the twins.
CASES = [
    ("list_s3_objects (200 keys)", "o.list_s3_objects('many', B)", "py['list_s3_objects']('many', B)", LOOPS),
    ("s3_path_exists, present", "o.s3_path_exists('f/frame.pkl', B)", "py['s3_path_exists']('f/frame.pkl', B)", LOOPS),
    ("s3_path_exists, missing", "o.s3_path_exists('f/none', B)", "py['s3_path_exists']('f/none', B)", LOOPS),
    ("delete_s3_object", "o.delete_s3_object('f/none', B)", "py['delete_s3_object']('f/none', B)", LOOPS),
    ("read_from_s3 pickle", "o.read_from_s3('f/frame.pkl', 'pickle', B)",
     "py['read_from_s3']('f/frame.pkl', 'pickle', B)", LOOPS),
    ("read_from_s3 bytesio", "o.read_from_s3('f/frame.pkl', 'bytesio', B)",
     "py['read_from_s3']('f/frame.pkl', 'bytesio', B)", LOOPS),
    ("read_from_s3 csv", "o.read_from_s3('f/frame.csv', 'csv', B)", "py['read_from_s3']('f/frame.csv', 'csv', B)", LOOPS),
    ("read_from_s3 xlsx", "o.read_from_s3('f/frame.xlsx', 'xlsx', B)",
     "py['read_from_s3']('f/frame.xlsx', 'xlsx', B)", 5),
    ("read_from_s3 parquet", "o.read_from_s3('f/frame.parquet', 'parquet', B)",
     "py['read_from_s3']('f/frame.parquet', 'parquet', B)", LOOPS),
    ("read_from_s3 local_file_path", "o.read_from_s3('f/d/frame.pkl', 'local_file_path', B)",
     "py['read_from_s3']('f/d/frame.pkl', 'local_file_path', B)", LOOPS),
    ("read_by_chunks (20,000 rows, 4 chunks)", "o.read_by_chunks(B, 'small.csv.gz', 5000)",
     "py['read_by_chunks'](B, 'small.csv.gz', 5000)", LOOPS),
    ("write_to_s3 pickle", "o.write_to_s3(FRAME, 'w/frame.pkl', 'pickle', bucket=B)",
     "py['write_to_s3'](FRAME, 'w/frame.pkl', 'pickle', bucket=B)", LOOPS),
    ("write_to_s3 bytesio", "o.write_to_s3(BytesIO(RAW), 'w/raw', 'bytesio', bucket=B)",
     "py['write_to_s3'](BytesIO(RAW), 'w/raw', 'bytesio', bucket=B)", LOOPS),
    ("write_to_s3 csv", "o.write_to_s3(FRAME, 'w/frame.csv', 'csv', bucket=B)",
     "py['write_to_s3'](FRAME, 'w/frame.csv', 'csv', bucket=B)", LOOPS),
    ("write_to_s3 xlsx", "o.write_to_s3(FRAME, 'w/frame.xlsx', 'xlsx', bucket=B)",
     "py['write_to_s3'](FRAME, 'w/frame.xlsx', 'xlsx', bucket=B)", 5),
    ("write_to_s3 local_file_path", "o.write_to_s3(LOCAL, 'w/local', 'local_file_path', bucket=B)",
     "py['write_to_s3'](LOCAL, 'w/local', 'local_file_path', bucket=B)", LOOPS),
    ("delete_s3_folder (empty folder)", "o.delete_s3_folder('gone', B)", "py['delete_s3_folder']('gone', B)", LOOPS),
    ("delete_local_folder (missing, rm runs)", "o.delete_local_folder('no-such-folder')",
     "py['delete_local_folder']('no-such-folder')", LOOPS),
]


def frame_of(rows, seed=7):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "id": np.arange(rows),
        "date": pd.date_range("2000-01-01", periods=rows, freq="min").strftime("%Y-%m-%d %H:%M"),
        "ticker": np.array(["AAPL", "MSFT", "NVDA", "AMZN", "META"])[rng.integers(0, 5, rows)],
        "price": rng.normal(100, 5, rows).round(4),
        "volume": rng.integers(1, 100_000, rows),
    })


def fill_bucket(client, workdir):
    client.create_bucket(Bucket=BUCKET)
    frame = frame_of(500)
    put = lambda key, body: client.put_object(Bucket=BUCKET, Key=key, Body=body)  # noqa: E731
    put(f"{PREFIX}/f/frame.pkl", pickle.dumps(frame))
    put(f"{PREFIX}/f/d/frame.pkl", pickle.dumps(frame))
    put(f"{PREFIX}/f/frame.csv", frame.to_csv(index=False).encode())
    put("small.csv.gz", gzip.compress(frame_of(20_000).to_csv(index=False).encode()))
    frame.to_excel(f"s3://{BUCKET}/{PREFIX}/f/frame.xlsx", index=False)
    frame.to_parquet(f"s3://{BUCKET}/{PREFIX}/f/frame.parquet")
    for i in range(200):
        put(f"{PREFIX}/many/{i:04d}", b"")
    local = workdir / "local.bin"
    local.write_bytes(os.urandom(64 * 1024))
    return frame, str(local)


# --- one big object, one fresh process per run ---------------------------------------------

BIG_CHILD = textwrap.dedent("""
    import io, json, sys, time
    import pandas as pd
    from velmor_data.from_s3 import objstore

    def status_kib(field):
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith(field)).split()[1])

    side, bucket, key = sys.argv[1:4]
    client = objstore.s3_client
    client.head_object(Bucket=bucket, Key=key)  # connection made, as for the other side
    # Loading botocore's models peaks above what follows: start the peak afresh.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS:")
    started = time.perf_counter()
    if side == "ours":
        frame = objstore.read_by_chunks(bucket, key)
    else:
        raw = client.get_object(Bucket=bucket, Key=key)["Body"].read()
        frame = pd.read_csv(io.BytesIO(raw), compression="gzip")
    seconds = time.perf_counter() - started
    after = status_kib("VmHWM:")
    print(json.dumps({"seconds": seconds, "peak_kib": after - before, "shape": list(frame.shape)}))
""")


BIG_WRITE_CHILD = textwrap.dedent("""
    import json, sys, time
    sys.path.insert(0, sys.argv[4])
    from bench_objstore import frame_of
    from velmor_data.from_s3 import objstore

    def status_kib(field):
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith(field)).split()[1])

    side, bucket, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
    frame = frame_of(rows)
    # Both routes once on a small frame: imports and connections made, for either side alike.
    small = frame.head(10)
    objstore.write_to_s3(small, "warm.csv", "csv", index=False, bucket=bucket)
    small.to_csv(f"s3://{bucket}/warm.csv", index=False)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS:")
    started = time.perf_counter()
    if side == "ours":
        objstore.write_to_s3(frame, "bigw.csv", "csv", index=False, bucket=bucket)
    else:
        frame.to_csv(f"s3://{bucket}/{objstore.PREFIX}/bigw-ref.csv", index=False)
    seconds = time.perf_counter() - started
    after = status_kib("VmHWM:")
    print(json.dumps({"seconds": seconds, "peak_kib": after - before}))
""")


def alternating_children(server, child, args):
    """Runs `child` for each side, alternating which goes first, BIG_RUNS times; its JSON lines."""
    results = {"ours": [], "ref": []}
    env = server.env()
    for i in range(BIG_RUNS):
        for side in (("ours", "ref") if i % 2 == 0 else ("ref", "ours")):
            done = subprocess.run([sys.executable, "-c", child, side, *args], env=env,
                                  capture_output=True, text=True, check=True)
            results[side].append(json.loads(done.stdout))
    return results


def big_rows(name, results, ref_text):
    """Two rows: the best time and the highest peak memory of each side, of BIG_RUNS fresh processes."""
    best = {side: min(r["seconds"] for r in runs) * 1e9 for side, runs in results.items()}
    peak = {side: max(r["peak_kib"] for r in runs) / 1024 for side, runs in results.items()}
    runs = f"a fresh process per run, best of {BIG_RUNS}"
    return [
        {"name": f"{name}: time", "ours": best["ours"], "ref": best["ref"], "reference": f"{ref_text} ({runs})"},
        {"name": f"{name}: peak memory", "ours": peak["ours"], "ref": peak["ref"], "unit": "MiB",
         "measure": "peak memory", "reference": "the same, peak resident set over the one at the start"},
    ]


def big_write_rows(server, client):
    here = str(pathlib.Path(__file__).resolve().parent)
    results = alternating_children(server, BIG_WRITE_CHILD, [BUCKET, str(BIG_ROWS), here])
    ours = client.get_object(Bucket=BUCKET, Key=f"{PREFIX}/bigw.csv")["Body"].read()
    ref = client.get_object(Bucket=BUCKET, Key=f"{PREFIX}/bigw-ref.csv")["Body"].read()
    assert ours == ref, "the two routes wrote different bytes"
    return big_rows(f"write_to_s3 csv, {BIG_ROWS:,} rows ({len(ours) / 2**20:.0f} MiB)", results,
                    "frame.to_csv('s3://...', index=False), the route before")


def big_object_rows(server, client):
    raw = gzip.compress(frame_of(BIG_ROWS).to_csv(index=False).encode(), compresslevel=6)
    client.put_object(Bucket=BUCKET, Key="big.csv.gz", Body=raw)
    results = alternating_children(server, BIG_CHILD, [BUCKET, "big.csv.gz"])
    shapes = {tuple(r["shape"]) for side in results.values() for r in side}
    assert shapes == {(BIG_ROWS, 5)}, shapes
    return big_rows(f"read_by_chunks, gzip CSV of {BIG_ROWS:,} rows", results,
                    f"get_object + pd.read_csv(BytesIO(raw), compression='gzip'), {len(raw) / 2**20:.0f} MiB")


def run():
    with tempfile.TemporaryDirectory(prefix="bench-s3-") as tmp:
        workdir = pathlib.Path(tmp)
        server = MotoS3Server(workdir)
        server.start()
        server.apply_env()
        previous = os.getcwd()
        try:
            os.chdir(workdir)  # local_file_path writes under ./temp
            import boto3

            from velmor_data.from_s3 import objstore

            # The module made its handles when it first loaded, maybe for the
            # server of an earlier benchmark in this process: point them here.
            objstore.s3_client = boto3.client("s3")
            objstore.s3_resource = boto3.resource("s3")
            client = server.client()
            frame, local = fill_bucket(client, workdir)
            py = make_twins(objstore.s3_client, objstore.s3_resource)
            namespace = {"o": objstore, "py": py, "B": BUCKET, "FRAME": frame, "RAW": os.urandom(32 * 1024),
                         "LOCAL": local, "BytesIO": io.BytesIO}
            rows = []
            # Progress bars and printed lines go nowhere, for both sides alike.
            with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
                for name, ours, reference, loops in CASES:
                    rows.append(compare(name, ours, reference, namespace, loops=loops))
            if not QUICK:  # the large cases: a quick run keeps to the small and medium ones
                rows += big_object_rows(server, client)
                rows += big_write_rows(server, client)
        finally:
            os.chdir(previous)
            server.stop()
    return "objstore on a loopback S3 (ns per call; ref: the same boto3/pandas calls in plain Python)", rows


if __name__ == "__main__":
    print_rows(*run())
