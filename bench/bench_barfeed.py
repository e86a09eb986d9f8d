"""barfeed at the user's scale: filter_bars_around_events and
get_intraday_bars (with its description columns) from 1k to 1M bars, each
against the plain pandas a user writes instead (the goal: at least as fast,
with no more peak memory) and against the literal steps (fast paths off).

The steps' peak memory is measured below 100k bars only: tracemalloc makes
their row-by-row work take minutes at a million output rows.

Every figure comes from a fresh child process: it builds the inputs, makes
one warm-up call on a small input, then times one call (time rows) or
measures tracemalloc's peak over one call (memory rows). The three variants
alternate within each round; a row is the median of the rounds. Before any
timing, a child checks the idiom's result equal to ours (and the steps' too,
below 1M bars, where they take seconds), by the strict mode's frame judge.

    .venv/bin/python bench/run.py barfeed
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
NY = "America/New_York"
QUICK = os.environ.get("VELMOR_BENCH_QUICK") == "1"
# A quick run keeps to the small and medium sizes, where a child takes a second.
SIZES = (1_000, 10_000) if QUICK else (1_000, 10_000, 100_000, 1_000_000)
ROUNDS = 2 if QUICK else 3
SECURITIES = 10
AREA = "row-wise work against the pandas idiom"


def events_for(bars):
    """100 events for 1k bars, 1k for 10k, 10k from 100k bars on."""
    return min(10_000, bars // 10)


# --- inputs (made the same way in every child) --------------------------------------------

def _figis():
    import reference_data
    return [s.figi for s in reference_data.SECURITIES[:SECURITIES]]


def bars_frame(rows):
    """Bars as the intraday package gives them: security by security, minute by
    minute, in nanoseconds (the calendar's times are in microseconds)."""
    import numpy as np
    import pandas as pd
    minutes = rows // SECURITIES
    stamps = pd.date_range("2024-01-02 09:30", periods=minutes, freq="min", tz=NY)
    rng = np.random.default_rng(7)
    figis = _figis()
    close = 100 + rng.standard_normal(minutes * SECURITIES).cumsum() * 0.01
    return pd.DataFrame({
        "security": np.repeat(np.array(figis, dtype=object), minutes),
        "datetime": np.tile(stamps.as_unit("ns").array, SECURITIES),
        "key": np.repeat(np.array([f"s{i}" for i in range(SECURITIES)], dtype=object), minutes),
        "open": close, "high": close + 0.05, "low": close - 0.05, "close": close,
        "volume": rng.integers(0, 10_000, minutes * SECURITIES),
    })


def calendar_frame(events, bars):
    """A calendar in the shape ecocal gives (event_timezone set), its releases
    spread over the bars' span at odd seconds, 50 event names."""
    import numpy as np
    import pandas as pd
    minutes = bars // SECURITIES
    span = pd.Timedelta(minutes=minutes)
    first = pd.Timestamp("2024-01-02 09:30", tz=NY)
    offsets = (span * np.arange(events) / events).astype("timedelta64[s]")
    times = first + pd.to_timedelta(offsets) + pd.to_timedelta([(i * 7) % 60 for i in range(events)], unit="s")
    return pd.DataFrame({"EVENT_NAME": [f"event {i % 50}" for i in range(events)],
                         "event_datetime": pd.DatetimeIndex(times).as_unit("us"),
                         "ACTUAL": np.arange(events, dtype=float), "TIMEZONE": "America/New_York"},
                        index=pd.Index(["US"] * events, name="ID"))


# --- the variants -----------------------------------------------------------------------------

def filter_idiom(bars, cal, pre=-5, post=10):
    from velmor_data.from_bqia import barfeed
    grid = barfeed.get_event_metadata(cal, pre, post)
    out = grid.merge(bars, on="datetime", how="left").dropna(subset=["key"])
    out["datetime"] = out["datetime"].dt.as_unit(grid["datetime"].dt.unit)   # merge gives the finer unit
    columns = ["EVENT_NAME", "event_datetime", "time_diff", "datetime"] + [c for c in bars.columns if c != "datetime"]
    out = out[columns].sort_values(["EVENT_NAME", "event_datetime", "key", "datetime"]).reset_index(drop=True)
    return out.merge(cal.reset_index(), on=["EVENT_NAME", "event_datetime"], how="left")


def describe_idiom():
    """get_intraday_bars without descriptions, then the two columns by Series.map."""
    from velmor_data.from_bqia import barfeed, ecocal
    df = barfeed.get_intraday_bars(SECURITIES_DICT, add_description=False)
    figis = list(df["security"].unique())
    for column, item in (("short_name", "name"), ("parsekey", "parsekyable_des")):
        mapping = (ecocal.get_figi_to_id_mapping(figis, id_col_name=column, id_data_item=item)
                   .set_index("figi")[column])
        df[column] = df["security"].map(mapping.fillna(mapping.index.to_series()))
    return df


SECURITIES_DICT = None


def prepare(function, size):
    """The inputs and the three variants of one case, as callables without arguments."""
    global SECURITIES_DICT
    from velmor_data.from_bqia import barfeed
    if function == "filter":
        bars, cal = bars_frame(size), calendar_frame(events_for(size), size)
        ours = lambda: barfeed.filter_bars_around_events(bars, cal)   # noqa: E731
        return ours, ours, lambda: filter_idiom(bars, cal)
    import bloomberg.bquant.intraday as bqia
    import reference_data
    frame = bars_frame(size)
    SECURITIES_DICT = {f"s{i}": (s.parsekey, "") for i, s in enumerate(reference_data.SECURITIES[:SECURITIES])}

    # The package's bars, made once. Each call puts its own stand-in for
    # bqia.get_bars in place, so that preparing another size (the warm-up's)
    # does not swap this case's bars for that one's.
    def with_bars(call):
        def run():
            bqia.get_bars = lambda **kw: frame.copy()
            return call()
        return run
    ours = with_bars(lambda: barfeed.get_intraday_bars(SECURITIES_DICT))
    return ours, ours, with_bars(describe_idiom)


def child(function, variant, size, what):
    import velmor_frame_probe as probe
    from velmor_data import _strict
    ours, steps, idiom = prepare(function, size)
    warm = prepare(function, 1_000)
    if what == "check":
        mine = ours()
        assert _strict.same_frame(mine, idiom()), "the idiom's frame differs from ours"
        if size < 1_000_000:
            was = probe.set_fast_paths(False)
            try:
                assert _strict.same_frame(mine, steps()), "the steps' frame differs from ours"
            finally:
                probe.set_fast_paths(was)
        return {}
    call = {"ours": ours, "steps": steps, "idiom": idiom}[variant]
    probe.set_fast_paths(variant != "steps")
    {"ours": warm[0], "steps": warm[1], "idiom": warm[2]}[variant]()
    if what == "time":
        started = time.perf_counter()
        call()
        return {"value": (time.perf_counter() - started) * 1e9}
    import tracemalloc
    tracemalloc.start()
    call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return {"value": peak / 2 ** 20}


def in_child(*args):
    env = dict(os.environ)
    env["VELMOR_FAST_PATHS_STRICT"] = "0"
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "standins"), str(HERE), str(ROOT / "tests"),
                                                      env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, str(pathlib.Path(__file__).resolve()), "--child", *map(str, args)],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"bench_barfeed child {args} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


LABELS = {"filter": "filter_bars_around_events", "describe": "get_intraday_bars, descriptions"}


def case_name(function, size):
    if function == "filter":
        return f"{LABELS[function]} {size:,} bars, {events_for(size):,} events"
    return f"{LABELS[function]} {size:,} bars"


def run():
    from common import started
    rows = []
    for function in ("filter", "describe"):
        for size in SIZES:
            name = case_name(function, size)
            started(f"{name}: checking the idiom's result")
            in_child(function, "ours", size, "check")
            figures = {(v, w): [] for v in ("ours", "steps", "idiom") for w in ("time", "memory")}
            for r in range(ROUNDS):
                for what in ("time", "memory"):
                    if what == "memory" and r:
                        continue   # peaks do not vary between rounds
                    for variant in ("ours", "steps", "idiom"):
                        if variant == "steps" and what == "memory" and size >= 100_000:
                            continue   # minutes under tracemalloc at a million rows out; not a goal
                        started(f"{name}: {variant}, {what}, round {r + 1}")
                        figures[variant, what].append(in_child(function, variant, size, what)["value"])
            med = {k: statistics.median(v) if v else float("nan") for k, v in figures.items()}
            spread = {k: (max(v) - min(v)) / 2 / statistics.median(v) if len(v) > 1 else None
                      for k, v in figures.items()}
            rows.append({"name": name, "ours": med["ours", "time"], "ref": med["idiom", "time"],
                         "ours_spread": spread["ours", "time"], "ref_spread": spread["idiom", "time"],
                         "reference": f"the pandas idiom (steps: {fmt(med['steps', 'time'])})", "area": AREA})
            rows.append({"name": name + ", peak memory", "ours": med["ours", "memory"],
                         "ref": med["idiom", "memory"], "unit": "MiB", "measure": "memory", "area": AREA,
                         "reference": "the pandas idiom (steps: " + (
                             fmt_mib(med["steps", "memory"]) if figures["steps", "memory"]
                             else "not measured at this size") + ")"})
            rows.append({"name": name + ", steps", "ours": med["ours", "time"], "ref": med["steps", "time"],
                         "area": AREA, "reference": "the steps, fast paths off"})
    return "barfeed at scale: ours against the pandas idiom and the steps (fresh processes)", rows


def fmt(ns):
    from common import fmt_time
    return fmt_time(ns)


def fmt_mib(value):
    from common import fmt_mib
    return fmt_mib(value)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        function, variant, size, what = sys.argv[2:6]
        print(json.dumps(child(function, variant, int(size), what)))
