"""Runs every bench/bench_*.py and prints a report: one table per area, the
frame's internal measurements after them, and a summary of each area against
its goal.

Each file defines ``run()`` returning ``(title, rows)`` built with
``common.compare`` (or rows of the same keys). Figures are ratios measured
side by side in one run; the goals are what the package aims at, and the
summary says whether this run met them. The exit status is 0 either way:
a benchmark informs, it does not gate.

    .venv/bin/python bench/run.py                 # everything (about 5 minutes)
    .venv/bin/python bench/run.py ledgerbook bqia # some areas
"""
import importlib
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import fmt_time, geometric_mean, print_rows, start_heartbeat, started  # noqa: E402

# Area of each benchmark file: its name in the summary, what its figure is, and
# the goal. "speed-up" figures are reference time / ours over the area's cases
# (geometric mean); where the work is the outside service's (S3, Redis), the
# goal is to add nothing measurable to it.
AREAS = {
    "bench_clockwork": ("_clockwork rules", "speed-up", 1.5,
                        "native pure work: at least 1.5x plain Python"),
    "bench_ledgerbook": ("ledgerbook tables", "speed-up", 1.5,
                         "native pure work: at least 1.5x plain Python"),
    "bench_pure": ("all pure functions, typical and error inputs", "speed-up", 1.5,
                   "native pure work: at least 1.5x plain Python"),
    "bench_errors": ("errors leaving a function", "speed-up", 1.0,
                     "an error costs no more than Python's"),
    "bench_helpers": ("pure helpers of cloud_sets and ecocal", "speed-up", 2.5,
                      "native pure work: at least 2.5x plain Python"),
    "bench_bqia": ("calendar and event windows (pandas)", "speed-up", 2.0,
                   "whole-column steps: at least 2x the row-by-row Python"),
    "bench_objstore": ("objstore on S3", "speed-up", 0.95,
                       "S3 does the work: within 5% of the same calls in Python"),
    "bench_cloud_sets": ("cloud_sets on S3 and BQL", "speed-up", 0.95,
                         "S3 does the work: within 5% of the same calls in Python"),
    "bench_bridge_link": ("QMT bridge round trip", "speed-up", 0.95,
                          "Redis does the work: within 5% of redis-py alone"),
    "bench_dask": ("event study on 2 Dask workers", "dask", 1.5,
                   "2 workers at least 1.5x one worker"),
    "bench_frame": ("frame internals: call overhead", "speed-up", 0.67,
                    "a call costs at most 1.5x a C builtin's"),
}


def figure(stem, rows):
    """The area's figure (a speed-up, higher is better) and the rows it sums up."""
    kind = AREAS.get(stem, ("", "speed-up"))[1]
    if kind == "dask":
        two = [r for r in rows if "2 workers" in r["name"]]
        return (two[0]["ref_ns"] / two[0]["ours_ns"], 1) if two else (None, 0)
    cases = [r for r in rows if not r.get("summary") and r["ours_ns"] > 0 and r["ref_ns"] > 0]
    if not cases:
        return None, 0
    return geometric_mean(r["ref_ns"] / r["ours_ns"] for r in cases), len(cases)


# Named goals of single rows and of sets of rows, beside the areas' own.
# Each is (text, area file, how to read it): "row" holds one named row's
# ratio (ours / reference) to at most `limit`; "set" holds the speed-ups of
# an area's rows to a geometric mean of at least `mean` with none below
# `least` (rows whose name has `skip` left out); "each" holds every row's
# ratio to at most `limit`.
GOALS = [
    ("a bare call: at most 1.2x isinstance(x, str)", "bench_frame",
     {"row": "noop('a') against isinstance('a', str)", "limit": 1.2}),
    ("a bare call: at most 1.1x a bare callable type", "bench_frame",
     {"row": "noop(1) against the floor type", "limit": 1.1}),
    ("make_velmor_meta, 3 keywords: at least 1.3x its twin", "bench_clockwork",
     {"row": "make_velmor_meta (3 keywords)", "limit": 1 / 1.3}),
    ("small pure functions: gm at least 2.6x, none below 1.2x", "bench_pure",
     {"mean": 2.6, "least": 1.2}),
    ("pure helpers of cloud_sets and ecocal: gm at least 2.5x, none below 1.1x", "bench_helpers",
     {"mean": 2.5, "least": 1.1, "skip": "pandas-bound"}),
    ("errors: at most 1.5x the twin's raise", "bench_errors", {"each": True, "limit": 1.5}),
]


def goal_verdict(how, rows):
    """(figure text, met) of one goal over an area's rows; None when they are not there."""
    cases = [r for r in rows if not r.get("summary") and r["ours_ns"] > 0 and r["ref_ns"] > 0]
    if "row" in how:
        found = [r for r in cases if r["name"] == how["row"]]
        if not found:
            return None
        ratio = found[0]["ours_ns"] / found[0]["ref_ns"]
        return f"{ratio:.2f}x the reference", ratio <= how["limit"]
    if how.get("each"):
        if not cases:
            return None
        worst = max(cases, key=lambda r: r["ours_ns"] / r["ref_ns"])
        ratio = worst["ours_ns"] / worst["ref_ns"]
        return f"worst {ratio:.2f}x", ratio <= how["limit"]
    cases = [r for r in cases if not (how.get("skip") and how["skip"] in r["name"])]
    if not cases:
        return None
    speedups = [r["ref_ns"] / r["ours_ns"] for r in cases]
    mean, least = geometric_mean(speedups), min(speedups)
    return f"gm {mean:.2f}x, least {least:.2f}x", mean >= how["mean"] and least >= how["least"]


def main(selected):
    start_heartbeat()
    began = time.monotonic()
    print("velmor_data benchmarks: each case timed against its reference side by side, in this run.")
    print("A line comes at least every 10 s; the summary against the goals is at the end.")
    results = []      # (stem, title, user-facing rows, internal rows, seconds)
    for path in sorted(HERE.glob("bench_*.py")):
        stem = path.stem
        if selected and stem not in selected and stem[len("bench_"):] not in selected:
            continue
        area = AREAS.get(stem, (stem,))[0]
        print(f"\n== {area} ({path.name}) ...", flush=True)
        started("loading", table=area)
        t0 = time.monotonic()
        mod = importlib.import_module(stem)
        started("measuring", table=area)
        title, rows = mod.run()
        internal_file = stem == "bench_frame"
        user = [r for r in rows if not (internal_file or r.get("internal"))]
        internal = [r for r in rows if internal_file or r.get("internal")]
        if user:
            print_rows(title, user)
        elif internal:
            print(f"  (its table is under \"frame internals\" below)")
        print(f"  [{area}: {time.monotonic() - t0:.0f} s]", flush=True)
        results.append((stem, title, user, internal, time.monotonic() - t0))

    internals = [(title, internal) for _, title, _, internal, _ in results if internal]
    if internals:
        print("\n\n==== frame internals: the call machinery every function shares, against C builtins and "
              "plain-Python twins (no user calls these)")
        for title, rows in internals:
            print_rows(title, rows)

    started("the summary", table="summary")
    print("\n\n==== summary: each area against its goal (speed-up = reference time / ours; higher is better)")
    print(f"  {'area':<46}{'figure':>22}  {'goal':<58}met")
    met_count = 0
    for stem, _, user, internal, _ in results:
        name, kind, goal, goal_text = AREAS.get(stem, (stem, "speed-up", None, "no goal set"))
        value, n = figure(stem, user or internal)
        if value is None:
            print(f"  {name:<46}{'no figure':>22}  {goal_text:<58}-")
            continue
        text = f"{value:.2f}x" + (f" (gm of {n})" if n > 1 else "")
        ok = goal is None or value >= goal
        met_count += ok
        print(f"  {name:<46}{text:>22}  {goal_text:<58}{'yes' if ok else 'NO'}")
    print(f"\n  {met_count} of {len(results)} areas met their goal.")

    by_stem = {stem: (user or []) + (internal or []) for stem, _, user, internal, _ in results}
    print(f"\n  {'named goal':<76}{'figure':>26}  met")
    for text, stem, how in GOALS:
        verdict = goal_verdict(how, by_stem[stem]) if stem in by_stem else None
        if verdict is None:
            print(f"  {text:<76}{'not measured':>26}  -")
        else:
            print(f"  {text:<76}{verdict[0]:>26}  {'yes' if verdict[1] else 'NO'}")
    print(f"\n  The run took {fmt_time((time.monotonic() - began) * 1e9)}.")


if __name__ == "__main__":
    main(sys.argv[1:])
