"""Scaling: coerce_historical_ohlcv and field_list_for_tables against the
pandas / Python a user would write instead, at growing sizes.

coerce_historical_ohlcv: a daily frame indexed (FLDS, DATE, ID), 5 fields x
dates x 10 ids, the DATE level holding date texts; 1k to 1M rows. The idiom
converts the DATE level's values and puts them back with set_levels.
field_list_for_tables: T tables x B bare columns, T = B, the tables the five
of the map repeated; the idiom drops repeated tables first, then walks the
same rules. The steps are the package's own with fast paths off (coerce) or
the rules in plain Python (tests/ledgerbook_reference.py).

Every figure comes from a fresh child process, the variants of one size
interleaved round by round; a row gives the median of the rounds. The peak
memory of a call is tracemalloc's peak in a child of its own. Before timing,
each child checks that its variant gives ours (assert_frame_equal /
list equality).
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys

from common import QUICK, started

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
AREA = "row-wise work against the pandas idiom"
ROUNDS = 2 if QUICK else 3
COERCE_ROWS = (1_000, 10_000) if QUICK else (1_000, 10_000, 100_000, 1_000_000)
TABLE_SIZES = (100, 1_000) if QUICK else (100, 1_000, 10_000)
STEPS_TABLE_LIMIT = 3_000   # the quadratic rules in Python: 10k x 10k takes minutes


# --- what each child runs ---------------------------------------------------------------------------

def historical(rows, ids=10, fields=5):
    import numpy as np
    import pandas as pd

    dates = pd.date_range("1990-01-01", periods=max(1, rows // (ids * fields))).strftime("%Y-%m-%d")
    index = pd.MultiIndex.from_product([[f"PX_{i}" for i in range(fields)], dates,
                                        [f"ID{i} US Equity" for i in range(ids)]], names=["FLDS", "DATE", "ID"])
    return pd.DataFrame({"value": np.arange(len(index), dtype=float)}, index=index)


def coerce_idiom(df):
    """What a user writes: convert the DATE level's values, put them back."""
    import pandas as pd

    dates = pd.to_datetime(df.index.levels[df.index.names.index("DATE")])
    if dates.tz is not None:
        dates = dates.tz_localize(None)
    out = df.set_axis(df.index.set_levels(dates.normalize(), level="DATE"), axis=0)
    out.attrs["velmor_meta"] = {"freq": "1D", "index_semantics": "calendar_date", "output_tz": None}
    return out


def table_request(n):
    from velmor_data.from_qmt import ledgerbook as lb

    tables = list(lb._TABLE_FIELDS)
    columns = [c for t in tables for c in lb._TABLE_FIELDS[t]]
    return [tables[i % len(tables)] for i in range(n)], [columns[i % len(columns)] + ("" if i < len(columns) else f"_{i}")
                                                        for i in range(n)]


def tables_idiom(tables, columns):
    """What a user writes: drop repeated tables first, then the same rules."""
    from ledgerbook_reference import ref_field_list_for_tables

    return ref_field_list_for_tables(list(dict.fromkeys(tables)), columns)


def child(function, variant, size, measure):
    import time
    import tracemalloc

    import pandas as pd

    import velmor_frame_probe as probe

    if function == "coerce":
        from velmor_data import coerce

        df = historical(size)
        ours = lambda: coerce.coerce_historical_ohlcv(df)   # noqa: E731
        call = {"ours": ours, "steps": ours, "idiom": lambda: coerce_idiom(df)}[variant]
        if variant == "steps":
            probe.set_fast_paths(False)
        pd.testing.assert_frame_equal(call(), coerce.coerce_historical_ohlcv(df), check_exact=True)
    else:
        from ledgerbook_reference import ref_field_list_for_tables
        from velmor_data.from_qmt import ledgerbook as lb

        tables, columns = table_request(size)
        call = {"ours": lambda: lb.field_list_for_tables(tables, columns),
                "steps": lambda: ref_field_list_for_tables(tables, columns),
                "idiom": lambda: tables_idiom(tables, columns)}[variant]
        assert call() == lb.field_list_for_tables(tables, columns)
    if measure == "memory":
        tracemalloc.start()
        call()
        return tracemalloc.get_traced_memory()[1] / 2**20
    times = []
    for _ in range(3):
        began = time.perf_counter()
        call()
        times.append(time.perf_counter() - began)
    return min(times) * 1e9


def measure(function, variant, size, what):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "standins"), str(HERE), str(ROOT / "tests"),
                                                      env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, __file__, "--child", function, variant, str(size), what], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{function} {variant} {size}: {done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- the table ----------------------------------------------------------------------------------------

def scaling(function, sizes, label, steps_limit=None):
    rows = []
    for size in sizes:
        variants = ["ours", "idiom"] + (["steps"] if steps_limit is None or size <= steps_limit else [])
        figures = {(v, w): [] for v in variants for w in ("time", "memory")}
        for _ in range(ROUNDS):
            for v in variants:
                started(f"{function} {size:,} {v}")
                figures[v, "time"].append(measure(function, v, size, "time"))
        for v in variants:
            figures[v, "memory"].append(measure(function, v, size, "memory"))
        t = {v: statistics.median(figures[v, "time"]) for v in variants}
        m = {v: statistics.median(figures[v, "memory"]) for v in variants}
        name = label(size)
        rows.append({"name": f"{name}: time", "ours": t["ours"], "ref": t["idiom"], "area": AREA,
                     "reference": "the idiom", "steps_ns": t.get("steps")})
        rows.append({"name": f"{name}: peak memory", "ours": m["ours"], "ref": m["idiom"], "unit": "MiB",
                     "area": AREA, "measure": "memory", "reference": "the idiom", "steps_mib": m.get("steps")})
        if "steps" in variants:
            rows.append({"name": f"{name}: against the steps", "ours": t["ours"], "ref": t["steps"],
                         "area": AREA, "reference": "the steps (fast paths off / rules in Python)"})
    return rows


def run():
    rows = scaling("coerce", COERCE_ROWS, lambda n: f"coerce_historical_ohlcv {n:,} rows")
    rows += scaling("tables", TABLE_SIZES, lambda n: f"field_list_for_tables T = B = {n:,}", STEPS_TABLE_LIMIT)
    return "scaling: ours, the idiom and the steps (time and peak memory)", rows


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        function, variant, size, what = sys.argv[2:6]
        print(json.dumps(child(function, variant, int(size), what)))
