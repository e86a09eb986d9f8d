"""The goals of the benchmarks, and the verdicts of a run against them.

One convention throughout: a row's figure is a speed-up, the reference's time
(or peak memory) over ours, so higher is better and 2.00x means twice as
fast. Every measured row belongs to one area; its goal is the area's least
speed-up, or a stricter one named for that row. A row is met when its
speed-up reaches its goal; an area is met only when every row of it is, and,
where the area also sets a geometric mean (only areas whose rows are alike:
each function against its own plain-Python twin), when that mean reaches it
too. No mean is taken over unlike comparisons.

The README's table of goals is this one (a test holds them equal).
"""
import math

# (area, the goal as the README states it, least speed-up of each row,
#  geometric mean of the area's rows or None, {case: (goal, why)} for rows
#  with a goal of their own, {case, ...} kept out of the mean)
GOALS = [
    ("small pure functions",
     "each at least 1.2x its plain-Python twin, 2.6x as a geometric mean; "
     "make_velmor_meta with 3 keywords at least 1.3x", 1.2, 2.6,
     {"make_velmor_meta (3 keywords)": 1.3}, ()),
    ("pure helpers of cloud_sets and ecocal",
     "each at least 1.1x its plain-Python twin, 2.5x as a geometric mean; "
     "a step that is pandas' own work on both sides within 5%", 1.1, 2.5,
     {"round_event_datetime, Timestamp (pandas-bound)": 0.95},
     ("round_event_datetime, Timestamp (pandas-bound)",)),
    ("errors leaving a function",
     "each error at most 1.5x the cost of its twin's raise (speed-up at least 0.67x)", 1 / 1.5, None, {}, ()),
    ("frame call overhead",
     "each call at most 1.5x its reference call (0.67x); a bare call at most 1.2x isinstance(x, str) "
     "(0.83x) and at most 1.1x a bare callable type (0.91x)", 1 / 1.5, None,
     {"noop('a') against isinstance('a', str)": 1 / 1.2, "noop(1) against the floor type": 1 / 1.1}, ()),
    ("calendar and event windows (pandas)",
     "each at least 2x the same steps in plain Python and pandas", 2.0, None, {}, ()),
    ("row-wise work against the pandas idiom",
     "each at least the pandas or Python a user writes instead (1.0x) at every size from 1k to 1M rows, "
     "in time and in peak memory", 1.0, None, {}, ()),
    ("objstore on S3",
     "each within 5% of the same boto3 and pandas calls in Python (0.95x), in time and in peak memory", 0.95,
     None, {}, ()),
    ("cloud_sets on S3 and BQL",
     "each within 5% of the same steps in Python (0.95x)", 0.95, None, {}, ()),
    ("QMT bridge round trip",
     "within 5% of the same commands through redis-py (0.95x)", 0.95, None, {}, ()),
    ("event study on Dask",
     "2 workers at least 1.5x one worker; one worker within 10% of the same tasks in one process (0.9x)",
     1.5, None, {"1 worker vs 1 process": 0.9}, ()),
]

AREAS = {area: (text, least, mean, named, out_of_mean) for area, text, least, mean, named, out_of_mean in GOALS}


def goal_of(area, case):
    """The least speed-up `case` of `area` must reach."""
    if area not in AREAS:
        raise KeyError(f"{case!r} is measured in {area!r}, an area with no goal")
    _, least, _, named, _ = AREAS[area]
    return named.get(case, least)


def speedup(row):
    """Reference over ours: time, or peak memory for a memory row."""
    return row["ref"] / row["ours"] if row["ours"] > 0 and row["ref"] > 0 else None


def geometric_mean(values):
    values = list(values)
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def spread_of(row):
    """How far the speed-up may be off: the two sides' spreads added (each half
    the range of its rounds, as a fraction of its median); None when a side
    has no spread (a peak memory, measured once)."""
    ours, ref = row.get("ours_spread"), row.get("ref_spread")
    return ours + ref if ours is not None and ref is not None else None


def margin_of(goal):
    """How far a goal lies from parity: 0.05 for "within 5%" (0.95x), 1.0 for 2x."""
    return abs(1.0 - goal)


def verdict_of(figure, goal, spread):
    """"yes" when the speed-up reaches its goal; "noisy" when it falls short but
    the rounds scattered wider than the goal's margin and the goal lies within
    that scatter, so this run cannot tell; "NO" otherwise."""
    if figure is not None and figure >= goal:
        return "yes"
    if figure is not None and spread is not None and spread > margin_of(goal) and figure * (1 + spread) >= goal:
        return "noisy"
    return "NO"


def judge(rows):
    """(rows, areas) of a run: each row with its speed-up, goal and verdict;
    each area with its verdict. `rows` need "area", "case", "ours", "ref";
    any other key is carried over."""
    judged = []
    for row in rows:
        figure = speedup(row)
        goal = goal_of(row["area"], row["case"])
        spread = spread_of(row)
        verdict = verdict_of(figure, goal, spread)
        judged.append({"area": row["area"], "case": row["case"], "speedup": figure, "goal": goal,
                       "spread": spread, "met": verdict == "yes", "verdict": verdict, **row})
    areas = []
    for area, text, least, mean, named, out_of_mean in GOALS:
        mine = [r for r in judged if r["area"] == area]
        if not mine:
            continue
        entry = {"area": area, "met": None, "goal_text": text, "rows": len(mine),
                 "rows_met": sum(r["met"] for r in mine), "rows_noisy": sum(r["verdict"] == "noisy" for r in mine)}
        short = [r for r in mine if not r["met"]]
        worst = min(mine, key=lambda r: (r["speedup"] or 0) / r["goal"])
        entry.update(worst_case=worst["case"], worst_speedup=worst["speedup"], worst_goal=worst["goal"])
        met = not short
        if mean is not None:
            # A measurement shown again in a second table counts once.
            alike = [r["speedup"] for r in mine
                     if r["case"] not in out_of_mean and not r.get("again") and r["speedup"]]
            gm = geometric_mean(alike)
            entry.update(mean=gm, mean_goal=mean, mean_of=len(alike))
            met = met and gm is not None and gm >= mean
        entry["met"] = met
        # Short only of rows this run could not tell: neither met nor failed.
        noisy = not met and all(r["verdict"] != "NO" for r in mine) and (mean is None or entry["mean"] >= mean)
        entry["verdict"] = "yes" if met else "noisy" if noisy else "NO"
        areas.append(entry)
    return judged, areas


def three_figures(v):
    """A number with at most three figures before the point and two after: 123, 12.3, 1.23."""
    a = abs(v)
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fmt_speedup(value):
    """A speed-up to three significant figures: 0.667x, 1.23x, 12.3x, 123x."""
    if value is None or not math.isfinite(value):
        return "-"
    return f"{three_figures(value)}x" if value >= 1 else f"{value:.3g}x"


def summary_lines(areas):
    """The report's closing summary: one line per area, then the count."""
    lines = [f"  {'area':<40}{'rows met':>10}{'worst row (speed-up / goal)':>48}{'mean / goal':>20}  met"]
    for a in areas:
        worst = f"{a['worst_case'][:28]} {fmt_speedup(a['worst_speedup'])}/{fmt_speedup(a['worst_goal'])}"
        mean = f"{fmt_speedup(a['mean'])}/{fmt_speedup(a['mean_goal'])}" if "mean_goal" in a else "-"
        lines.append(f"  {a['area']:<40}{a['rows_met']:>4} of {a['rows']:<4}{worst:>48}{mean:>20}  "
                     f"{a['verdict']}")
    met = sum(a["met"] for a in areas)
    noisy = sum(a["verdict"] == "noisy" for a in areas)
    lines.append("")
    lines.append(f"  {met} of {len(areas)} areas met their goal (an area is met only when every row of it is)"
                 + (f"; {noisy} noisy: a row short of its goal by less than its rounds' scatter, where that"
                    " scatter is wider than the goal's margin (run again on a quieter machine)" if noisy else "")
                 + ".")
    return lines
