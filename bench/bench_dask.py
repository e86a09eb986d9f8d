"""The event study over a dask.distributed cluster: 2 worker processes against 1.

The study (standins/event_study.py) runs one task per (security, year): the
supply-chain snapshot read from moto's S3 server through cloud_sets, the
calendar and minute bars through the BQL and intraday stand-ins (ecocal,
barfeed), the bars cut around every release. The same tasks run on a
LocalCluster of one worker process and of two, each warmed up first (the
workers import the package), and both results must equal the frames of a
single-process run. Run alone with `.venv/bin/python bench/bench_dask.py`.
"""
import os
import pathlib
import sys
import tempfile
import time

import pandas as pd

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "standins"))

from local_services import STANDINS_DIR, MotoS3Server  # noqa: E402

QUICK = os.environ.get("VELMOR_BENCH_QUICK") == "1"
SECURITIES = ("AAPL US Equity", "MSFT US Equity", "NVDA US Equity", "ABC US Equity")[:1 if QUICK else 4]
YEARS = (2020, 2021, 2022, 2023, 2024)[:2 if QUICK else 5]
MONTHS = 1          # of each year: 20 tasks of about half a second each (2 when quick)
ROUNDS = 1 if QUICK else 2  # best of


def _timed_runs(n_workers, pairs, expected):
    import event_study as study
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=40) as cluster, Client(cluster) as client:
        client.wait_for_workers(n_workers)
        client.run(study.import_modules)
        client.gather(client.map(study.event_windows, *zip(*pairs[:n_workers]), [1] * n_workers, pure=False))
        best = float("inf")
        for _ in range(ROUNDS):
            started = time.perf_counter()
            result = study.run_on(client, pairs, MONTHS)
            best = min(best, time.perf_counter() - started)
            pd.testing.assert_frame_equal(result, expected)
    return best


def run():
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(STANDINS_DIR), os.environ.get("PYTHONPATH")]))
    with tempfile.TemporaryDirectory(prefix="velmor-bench-dask-") as tmp:
        server = MotoS3Server(pathlib.Path(tmp))
        server.start()
        try:
            server.apply_env()  # before the S3 modules load, here and in the workers
            import event_study as study

            study.put_snapshots(server.client())
            pairs = study.tasks(SECURITIES, YEARS)
            study.run_local(pairs[:1], 1)  # the imports and first calls, as the workers' warm-up
            local = float("inf")
            for _ in range(ROUNDS):
                started = time.perf_counter()
                expected = study.run_local(pairs, MONTHS)
                local = min(local, time.perf_counter() - started)
            one = _timed_runs(1, pairs, expected)
            two = _timed_runs(2, pairs, expected)
        finally:
            server.stop()
    per_task = 1e9 / len(pairs)
    what = f"{len(pairs)} tasks, {len(expected):,} rows"
    rows = [
        {"name": "1 worker vs 1 process", "ours": one * per_task, "ref": local * per_task,
         "reference": f"the same tasks in this process, no cluster ({what})"},
        {"name": "2 workers vs 1 worker", "ours": two * per_task, "ref": one * per_task,
         "reference": f"1 worker process ({what}, {os.cpu_count()} cores)"},
    ]
    return ("Event study on dask.distributed (ns per task; results equal a single-process run)", rows)


if __name__ == "__main__":
    sys.path.insert(0, str(ROOT / "bench"))
    from common import print_rows

    print_rows(*run())
