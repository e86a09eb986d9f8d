"""Runs every bench/bench_*.py and prints a report: one table per area, each
row with its speed-up, its goal and its verdict, then a summary of each area,
and writes the same as JSON to build/bench.json.

Each file defines ``run()`` returning ``(title, rows)`` built with
``common.compare`` (or rows of the same keys: "name", "ours", "ref", and
"unit": "MiB" for a peak memory). Figures are measured side by side in one
run; the goals are in report.py (the README states the same), and a row
belongs to its file's area unless it names another ("area"). The exit status
is 0 either way: a benchmark informs, it does not gate.

    .venv/bin/python bench/run.py                 # everything (about 11 minutes)
    .venv/bin/python bench/run.py --quick         # small and medium cases, 2 rounds (about a minute)
    .venv/bin/python bench/run.py pure bqia       # some files
    .venv/bin/python bench/run.py --ratio         # the time ratio (ours / reference) beside each speed-up
"""
import argparse
import importlib
import json
import os
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# The area of each file's rows, unless a row names its own.
FILE_AREAS = {
    "bench_pure": "small pure functions",
    "bench_errors": "errors leaving a function",
    "bench_frame": "frame call overhead",
    "bench_helpers": "pure helpers of cloud_sets and ecocal",
    "bench_bqia": "calendar and event windows (pandas)",
    "bench_barfeed": "row-wise work against the pandas idiom",
    "bench_objstore": "objstore on S3",
    "bench_cloud_sets": "cloud_sets on S3 and BQL",
    "bench_bridge_link": "QMT bridge round trip",
    "bench_dask": "event study on Dask",
    "bench_scaling_coerce": "row-wise work against the pandas idiom",
    "bench_scale_ecocal": "row-wise work against the pandas idiom",
}
OUTPUT = HERE.parent / "build" / "bench.json"


def report_rows(stem, title, rows):
    """The rows of one file in the report's shape: area, case, table, ours, ref, unit ..."""
    out = []
    for r in rows:
        row = {k: v for k, v in r.items() if k not in ("name",)}
        row.update(area=r.get("area", FILE_AREAS.get(stem, stem)), case=r["name"], table=title, file=stem,
                   unit=r.get("unit", "ns"), measure=r.get("measure", "time"))
        out.append(row)
    return out


def unique_rows(rows, shown):
    """The rows not shown yet, and the names of the others: a case is reported once.

    `shown` maps (area, case) to the table that showed it and grows with each
    call. A row that reuses another table's measurement ("again") is left out
    too, whatever its name: the figure is that table's.
    """
    kept, left_out = [], []
    for row in rows:
        key = (row["area"], row["case"])
        if key in shown or row.get("again"):
            left_out.append(f"{row['case']} (in {shown.get(key) or row['again']})")
            continue
        shown[key] = row["table"]
        kept.append(row)
    return kept, left_out


def main(argv):
    parser = argparse.ArgumentParser(description="velmor_data benchmarks")
    parser.add_argument("--quick", action="store_true", help="small and medium cases, two rounds")
    parser.add_argument("--ratio", action="store_true", help="the time ratio (ours / reference) beside each speed-up")
    parser.add_argument("files", nargs="*", help="bench files to run (bench_x or x); all when none")
    args = parser.parse_args(argv)
    if args.quick:
        os.environ["VELMOR_BENCH_QUICK"] = "1"   # before common is imported, and for child processes

    from common import environment, environment_lines, finite_or_none, fmt_time, print_rows, start_heartbeat, started
    from report import judge, summary_lines

    env = environment()   # the load before the run adds its own
    start_heartbeat()
    began = time.monotonic()
    print("velmor_data benchmarks" + (" (quick: small and medium cases, 2 rounds)" if args.quick else "")
          + ": each case timed against its reference side by side, in this run.")
    for line in environment_lines(env):
        print(line)
    print("A line comes at least every 10 s; the summary against the goals is at the end.")
    measured = []      # every row, in the report's shape
    shown = {}         # (area, case) -> the table that showed it
    for path in sorted(HERE.glob("bench_*.py")):
        stem = path.stem
        if args.files and stem not in args.files and stem[len("bench_"):] not in args.files:
            continue
        print(f"\n== {path.name} ...", flush=True)
        started("loading", table=stem)
        t0 = time.monotonic()
        mod = importlib.import_module(stem)
        started("measuring", table=stem)
        title, rows = mod.run()
        rows, left_out = unique_rows(report_rows(stem, title, rows), shown)
        # A row's verdict is its own: the table shows it as soon as it is measured.
        print_rows(title, [{**r, "name": r["case"]} for r in judge(rows)[0]], ratio=args.ratio)
        if left_out:
            print(f"  measured here too, and shown once where first measured: {'; '.join(left_out)}")
        print(f"  [{stem}: {time.monotonic() - t0:.0f} s]", flush=True)
        measured.extend(rows)

    started("the summary", table="summary")
    judged, areas = judge(measured)

    print("\n\n==== summary: each area against its goal (speed-up = reference / ours; higher is better)")
    for line in summary_lines(areas):
        print(line)
    print("\n  The goals:")
    for a in areas:
        print(f"    {a['area']}: {a['goal_text']}")
    took = time.monotonic() - began
    print(f"\n  The run took {fmt_time(took * 1e9)}, on:")
    for line in environment_lines(env):
        print(line)

    OUTPUT.parent.mkdir(exist_ok=True)
    OUTPUT.write_text(json.dumps(finite_or_none({
        "quick": args.quick, "seconds": round(took, 1), "time": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "environment": env, "rows": judged, "areas": areas,
    }), indent=1, allow_nan=False) + "\n")
    print(f"  The same as JSON: {OUTPUT}")


if __name__ == "__main__":
    main(sys.argv[1:])
