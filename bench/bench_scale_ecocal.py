"""get_eco_calendar_data at the user's scale: ours, the literal steps (fast
paths off) and the plain pandas a user would write, from 1k to 1M rows.

Every figure comes from a fresh child process (after a warm-up call on a
small calendar): the time of one call (the median of 9 up to 10k rows), then,
in one more call, its peak traced memory (tracemalloc, over what the call allocates beyond its
input). Variants and sizes are interleaved round by round and each row gives
the median of the rounds. The idiom is checked equal to ours
(`assert_frame_equal`, and each zone cell the same object) before it is timed.

Two targets: a zone with daylight saving time (America/New_York: a cell's
zone is the variant of its period, EST or EDT, as a Timestamp taken out of
the column carries it, so the idiom reads each value's zone), and a fixed
zone (Etc/GMT-9: every value carries the column's own zone, so the idiom
broadcasts it, the cheapest form a user could write).

    .venv/bin/python bench/bench_scale_ecocal.py          # the table (about 12 minutes)
    .venv/bin/python bench/bench_scale_ecocal.py 1000 10000   # some sizes only
    .venv/bin/python bench/run.py scale_ecocal            # the same rows in the report
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
QUICK = os.environ.get("VELMOR_BENCH_QUICK") == "1"
# A quick run keeps to the small and medium sizes and leaves the steps out:
# each figure is a child process of its own, and the steps are no row's goal.
SIZES = [1_000, 10_000] if QUICK else [1_000, 10_000, 100_000, 1_000_000]
ROUNDS = 2 if QUICK else 3
# The row-by-row steps take about 25 µs a row: at 1M rows one call takes
# minutes, so they are measured up to this size only (one round at it).
STEPS_UP_TO = 100_000
TARGETS = ["America/New_York", "Etc/GMT-9"]
VARIANTS = ["ours", "idiom"] if QUICK else ["ours", "idiom", "steps"]
AREA = "row-wise work against the pandas idiom"
# Calls of a few milliseconds are at the mercy of the shared machine: a child
# gives the median of this many calls up to 10k rows, one call above.
CALLS_PER_CHILD = 9


# --- in the child ----------------------------------------------------------------------

def calendar_frame(rows):
    """One year of releases as BQL answers them: an "ID"-indexed frame, one in 20 rows
    without an actual value, release times with seconds, labels GMT-05:00."""
    import numpy as np
    import pandas as pd

    step = max(1, 365 * 86_400 // max(rows, 1))
    seconds = np.arange(rows, dtype="int64") * step + (np.arange(rows) * 7) % 60
    releases = pd.Timestamp("2023-01-01 00:30") + pd.to_timedelta(seconds, unit="s")
    actual = np.where(np.arange(rows) % 20 == 3, np.nan, (np.arange(rows) % 13).astype(float))
    return pd.DataFrame({
        "EVENT_NAME": [f"event {i % 400}" for i in range(rows)],
        "RELEASE_DATE_TIME": releases.as_unit("ns"),
        "ACTUAL": actual,
        "TIMEZONE": "GMT-05:00",
    }, index=pd.Index(["US"] * rows, name="ID"))


def idiom(bql, bq, universe, start, end, event_timezone):
    """get_eco_calendar_data as a user writes it with whole-column pandas."""
    import pandas as pd
    import pytz
    from velmor_data.from_bqia.ecocal import _split_date_range, convert_tz

    requests = [bql.Request(universe, {"Calendar": bq.data.calendar(dates=bq.func.range(f"{y}-01-01", f"{y}-12-31"),
                                                                    subtype="all", relevancy="medium",
                                                                    view="extended")},
                            preferences={"addcols": ["surprise", "subtype"]})
                for y in _split_date_range(bq, start, end)]
    frames = [r[0].df() for r in bq.execute_many(requests, on_request_error=lambda *a: None)]
    df = pd.concat(frames, axis=0).dropna(subset=["ACTUAL"])
    source = convert_tz(df["TIMEZONE"].unique()[0])
    target = pytz.timezone(event_timezone)
    t = df["RELEASE_DATE_TIME"].dt.tz_localize(source).dt.tz_convert(target)
    t = t - pd.to_timedelta(t.dt.second, unit="s")
    df["event_datetime"] = t
    df["event_date"] = t.dt.date
    df["event_time"] = t.dt.time
    if isinstance(target, pytz.tzinfo.DstTzInfo):
        df["event_timezone"] = t.map(lambda x: x.tz)   # each value's own zone variant
    else:
        df["event_timezone"] = t.dt.tz
    return df


def child(variant, rows, target):
    import tracemalloc

    sys.path[:0] = [str(ROOT / "standins"), str(ROOT / "tests")]
    import bql
    import pandas as pd
    import velmor_frame_probe
    from velmor_data.from_bqia import ecocal

    class Service(bql.Service):
        def __init__(self, frame):
            super().__init__()
            self.frame = frame

        def _price_frame(self, ids, column, item):
            return pd.DataFrame({"DATE": [pd.Timestamp("2023-06-01")]}, index=pd.Index(["JPY Curncy"], name="ID"))

        def _calendar_frame(self, ids, item, preferences):
            return self.frame

    velmor_frame_probe.set_fast_paths(variant != "steps")

    def call(service):
        if variant == "idiom":
            return idiom(bql, service, "US", "2023-01-01", "2023-12-31", target)
        return ecocal.get_eco_calendar_data(service, "US", "2023-01-01", "2023-12-31", event_timezone=target)

    call(Service(calendar_frame(200)))   # warm-up: pandas' lazy imports and caches
    service = Service(calendar_frame(rows))
    times = []
    for _ in range(CALLS_PER_CHILD if rows <= 10_000 else 1):
        began = time.perf_counter()
        out = call(service)
        times.append(time.perf_counter() - began)
        del out
    seconds = statistics.median(times)
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    out = call(service)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    print(json.dumps({"seconds": seconds, "peak_mib": peak / 2**20}))


def check_idiom(rows, target):
    """The idiom gives our frame: every cell, dtype, index and column, and each zone cell the same object."""
    sys.path[:0] = [str(ROOT / "standins"), str(ROOT / "tests")]
    import bql
    import pandas as pd
    from velmor_data.from_bqia import ecocal

    class Service(bql.Service):
        def _price_frame(self, ids, column, item):
            return pd.DataFrame({"DATE": [pd.Timestamp("2023-06-01")]}, index=pd.Index(["JPY Curncy"], name="ID"))

        def _calendar_frame(self, ids, item, preferences):
            return calendar_frame(rows)

    ours = ecocal.get_eco_calendar_data(Service(), "US", "2023-01-01", "2023-12-31", event_timezone=target)
    theirs = idiom(bql, Service(), "US", "2023-01-01", "2023-12-31", target)
    pd.testing.assert_frame_equal(ours, theirs)
    assert all(a is b for a, b in zip(ours["event_timezone"], theirs["event_timezone"]))
    print(json.dumps({"equal": True}))


# --- the table ---------------------------------------------------------------------------

def measure(variant, rows, target):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "standins"), str(ROOT / "tests"),
                                                      env.get("PYTHONPATH")]))
    env.pop("VELMOR_FAST_PATHS_STRICT", None)   # as users run the package
    done = subprocess.run([sys.executable, __file__, "--child", variant, str(rows), target], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{variant} at {rows} rows failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def table():
    """{(target, rows, variant): (median seconds, median peak MiB)}, measured interleaved."""
    for target in TARGETS:
        measure("check", 5_000, target)
    samples = {}
    for r in range(ROUNDS):
        for target in TARGETS:
            for rows in SIZES:
                for variant in VARIANTS:
                    if variant == "steps" and (rows > STEPS_UP_TO or (rows == STEPS_UP_TO and r > 0)):
                        continue
                    got = measure(variant, rows, target)
                    samples.setdefault((target, rows, variant), []).append((got["seconds"], got["peak_mib"]))
                    print(f"  round {r + 1}: {target} {rows:>9,} {variant:<6}{got['seconds'] * 1e3:>10.1f} ms"
                          f"{got['peak_mib']:>9.1f} MiB", file=sys.stderr, flush=True)
    return {k: (statistics.median(s for s, _ in v), statistics.median(m for _, m in v)) for k, v in samples.items()}


def rows_of(figures):
    out = []
    for target in TARGETS:
        for rows in SIZES:
            ours, idiom_ = figures[(target, rows, "ours")], figures[(target, rows, "idiom")]
            steps = figures.get((target, rows, "steps"))
            said = (f"the pandas idiom; steps: {steps[0] * 1e3:.0f} ms, {steps[1]:.1f} MiB" if steps
                    else f"the pandas idiom; steps: not run {'in a quick run' if QUICK else 'at this size'}")
            name = f"get_eco_calendar_data {rows:,} rows, {target}"
            out.append({"name": name, "ours": ours[0] * 1e9, "ref": idiom_[0] * 1e9, "reference": said,
                        "area": AREA})
            out.append({"name": name + ", peak", "ours": ours[1], "ref": idiom_[1], "unit": "MiB",
                        "measure": "memory", "reference": said, "area": AREA})
    return out


def run():
    return "get_eco_calendar_data: ours vs the pandas idiom (steps beside), fresh processes", rows_of(table())


def main():
    figures = table()
    print(f"\n{'target':<18}{'rows':>10}{'ours':>11}{'idiom':>11}{'steps':>11}{'x idiom':>9}"
          f"{'ours MiB':>10}{'idiom MiB':>10}{'steps MiB':>10}  verdict")
    for target in TARGETS:
        for rows in SIZES:
            o, i = figures[(target, rows, "ours")], figures[(target, rows, "idiom")]
            s = figures.get((target, rows, "steps"))
            met = o[0] <= i[0] and o[1] <= i[1]
            print(f"{target:<18}{rows:>10,}{o[0] * 1e3:>9.1f}ms{i[0] * 1e3:>9.1f}ms"
                  f"{(f'{s[0] * 1e3:9.0f}ms' if s else '        -  '):>11}{i[0] / o[0]:>8.2f}x"
                  f"{o[1]:>10.2f}{i[1]:>10.2f}{(f"{s[1]:10.2f}" if s else "         -"):>10}  "
                  f"{'at least the idiom' if met else 'SHORT'}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        variant, rows, target = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        if variant == "check":
            check_idiom(rows, target)
        else:
            child(variant, rows, target)
    else:
        if sys.argv[1:]:
            SIZES[:] = [int(a) for a in sys.argv[1:]]
        main()
