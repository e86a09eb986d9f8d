"""Side-by-side timing: ours and a reference, interleaved in one run, and the
report's formatting (times in the unit that fits, speed-ups explained).

Each case is measured once per run: ROUNDS rounds, ours and the reference
alternately, each round timing `loops` calls; a row gives the median of the
rounds and their spread. A case that another table already measured (the same
two statements over the same objects) is not measured again: its row is
reused, marked "again", and the report shows it once, in the table that
measured it (run.py).
"""
import math
import os
import statistics
import sys
import time
import timeit

from report import fmt_speedup, three_figures

# `run.py --quick` (set in the environment, so the benchmarks' child
# processes follow it): two rounds, a tenth of the loops, and each file's
# small and medium cases only.
QUICK = os.environ.get("VELMOR_BENCH_QUICK") == "1"
ROUNDS = 2 if QUICK else 7
LOOP_DIVISOR = 10 if QUICK else 1
# A case whose round (ours and the reference) takes longer than this is
# timed in SLOW_ROUNDS rounds: the median of three calls of seconds each says
# as much as seven, and the report keeps moving.
SLOW_ROUND_SECONDS = 2.0
SLOW_ROUNDS = 3
# Calls into this module are the frame's own machinery, not a user's call:
# their rows go under the report's "frame internals" heading.
INTERNAL_MODULES = ("velmor_frame_probe",)

_measured = {}          # case key -> (row, title of the table that measured it)
_current = {"table": "", "case": "", "since": time.monotonic()}


def _case_key(ours, reference, namespace, loops):
    names = set()
    for stmt in (ours, reference):
        try:
            names.update(compile(stmt, "<bench>", "exec").co_names)
        except SyntaxError:
            pass
    return (ours, reference, loops, tuple(sorted((n, id(namespace[n])) for n in names if n in namespace)))


def _is_internal(ours, namespace):
    try:
        names = compile(ours, "<bench>", "exec").co_names
    except SyntaxError:
        return False
    for n in names:
        module = getattr(namespace.get(n), "__module__", None) or ""
        if type(namespace.get(n)).__module__ in INTERNAL_MODULES or module in INTERNAL_MODULES:
            return True
    return False


def rows_from_child(bench_file, what):
    """Runs ``bench_file --child`` in a fresh interpreter (stand-ins, bench and
    tests on its path) and gives the rows its last output line holds as JSON."""
    import json
    import os
    import pathlib
    import subprocess

    root = pathlib.Path(__file__).resolve().parent.parent
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root / "standins"), str(root / "bench"),
                                                      str(root / "tests"), env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, str(bench_file), "--child"], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the {what} benchmark failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def floor_of(stmt):
    """The floor of a call statement: its arguments given to a bare callable type."""
    return "_floor" + stmt[stmt.index("("):]


def compare(name, ours, reference, namespace, loops=200_000, floor=None):
    """Median ns per call of two statements over ROUNDS alternate rounds.

    ``ours`` and ``reference`` are statement texts run in ``namespace``
    (timeit compiles them into its loop, so no wrapper call is measured).
    ``floor``, when given, is a third statement timed in the same rounds:
    what the call costs at the least (say a bare callable type given the
    same arguments), printed beside the two.
    """
    loops = max(1, loops // LOOP_DIVISOR)
    key = _case_key(ours, reference, namespace, loops) + (floor,)
    if key in _measured:
        row, where = _measured[key]
        return {**row, "name": name, "again": where}
    started(name)
    t_ours = timeit.Timer(ours, globals=namespace)
    t_ref = timeit.Timer(reference, globals=namespace)
    if floor and "_floor" not in namespace:
        import velmor_frame_probe

        namespace["_floor"] = velmor_frame_probe.floor
    t_floor = timeit.Timer(floor, globals=namespace) if floor else None
    mine, theirs, floors = [], [], []
    rounds = ROUNDS
    while len(mine) < rounds:
        round_started = time.perf_counter()
        mine.append(t_ours.timeit(loops) / loops * 1e9)
        theirs.append(t_ref.timeit(loops) / loops * 1e9)
        if t_floor:
            floors.append(t_floor.timeit(loops) / loops * 1e9)
        if len(mine) == 1 and time.perf_counter() - round_started > SLOW_ROUND_SECONDS:
            rounds = SLOW_ROUNDS
    row = {"name": name, "ours": statistics.median(mine), "ref": statistics.median(theirs),
           "ours_spread": _spread(mine), "ref_spread": _spread(theirs), "reference": reference,
           "internal": _is_internal(ours, namespace),
           "floor_ns": statistics.median(floors) if floors else None}
    _measured[key] = (row, _current["table"])
    return row


def _spread(samples):
    """Half the range of the rounds, as a fraction of their median."""
    middle = statistics.median(samples)
    return (max(samples) - min(samples)) / 2 / middle if middle else 0.0


def geometric_mean(values):
    values = list(values)
    return math.exp(sum(math.log(v) for v in values) / len(values))


# --- the report ------------------------------------------------------------------------

def fmt_time(ns):
    """A time in the unit that fits (ns, µs, ms, s), three significant figures."""
    if ns is None or not math.isfinite(ns):
        return "-"
    ns = float(f"{ns:.3g}")  # rounded first, so 999.96 ns reads 1.00 µs
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if abs(ns) >= scale:
            return f"{three_figures(ns / scale)} {unit}"
    return f"{three_figures(ns)} ns"


def fmt_spread(fraction):
    return f"±{fraction * 100:.0f}%" if fraction is not None else ""


SPEEDUP_NOTE = ("speed-up = reference / ours, higher is better (2.00x: twice as fast, 0.50x: half as fast); "
                f"times are medians of {ROUNDS} rounds ({SLOW_ROUNDS} where a call takes seconds), "
                "± half their range; goal: the least speed-up the row's area asks of it; "
                "met: yes, NO, or noisy (short of the goal by less than the two sides' spreads added, "
                "which are wider than the goal's distance from 1.00x: this run cannot tell)")


def fmt_mib(value):
    """A peak memory in MiB, or "-" for one not measured."""
    return f"{value:.1f} MiB" if value is not None and math.isfinite(value) else "-"


def _value(row, side):
    """A side's figure as printed: a time, or a peak memory in MiB."""
    if row.get("unit") == "MiB":
        return fmt_mib(row[side])
    return f"{fmt_time(row[side])} {fmt_spread(row.get(side + '_spread'))}".rstrip()


def print_rows(title, rows, ratio=False):
    """One table: each row's two sides, its speed-up and, once judged, its goal and verdict.

    Rows carry "ours" and "ref" (ns, or MiB with "unit"); `ratio` adds the
    time ratio (ours / reference, lower is better) beside the speed-up."""
    print(f"\n{title}")
    print(f"  {SPEEDUP_NOTE}")
    floors = any(r.get("floor_ns") for r in rows)
    if floors:
        print("  floor = a bare callable type given the same arguments, timed in the same rounds: "
              "what any call costs before its work")
    head = f"  {'case':<48}{'ours':>16}{'reference':>16}{'speed-up':>10}" + (f"{'ratio':>7}" if ratio else "")
    print(head + f"{'goal':>8}  met" + (f"{'floor':>11}" if floors else "") + "  reference is")
    for r in rows:
        figure = r["ref"] / r["ours"] if r["ours"] > 0 and r["ref"] > 0 else None
        line = f"  {r['name']:<48}{_value(r, 'ours'):>16}{_value(r, 'ref'):>16}{fmt_speedup(figure):>10}"
        if ratio:
            line += f"{r['ours'] / r['ref']:>7.2f}" if figure else f"{'-':>7}"
        verdict = r.get("verdict", "-")
        line += f"{fmt_speedup(r.get('goal')):>8}  {verdict:<3}"
        if floors:
            line += f"{fmt_time(r.get('floor_ns')):>11}"
        what = r.get("reference", "")
        if r.get("again"):
            what = f"{what}  (measured once, in: {r['again']})"
        print(f"{line}  {what}")
    sys.stdout.flush()


# --- a line at least every few seconds --------------------------------------------------
# The watcher is a process of its own: a measured call may hold the
# interpreter lock for a minute (a C++ or pandas step over a million rows),
# and a thread of this process would be silent all that while. This process
# shares with it when the report last wrote and what is being measured.

_shared = {}


def started(case, table=None):
    """Names what is being measured, for the heartbeat."""
    if table is not None:
        _current["table"] = table
    _current["case"] = case
    _current["since"] = time.monotonic()
    if _shared:
        text = f"{_current['table']}: {case}".encode()[:_LABEL_BYTES - 1]
        _shared["label"].value = text
        _shared["since"].value = time.time()


_LABEL_BYTES = 300


class _Stamped:
    """sys.stdout that tells the watcher when it last wrote, and writes through
    at each line so the watcher's lines land in order."""

    def __init__(self, stream, last):
        self._stream = stream
        self._last = last

    def write(self, text):
        written = self._stream.write(text)
        if text:
            self._last.value = time.time()
            if "\n" in text:
                self._stream.flush()
        return written

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _watch(last, label, since, every, parent):
    import os

    while os.getppid() == parent:
        time.sleep(1.0)
        now = time.time()
        if now - last.value >= every:
            line = f"  ... {label.value.decode(errors='replace') or 'starting'} ({now - since.value:.0f} s)\n"
            os.write(1, line.encode())
            last.value = now


def start_heartbeat(every=8.0):
    """Prints what is being measured whenever the report has been silent for `every` seconds."""
    import multiprocessing
    import os

    context = multiprocessing.get_context("fork")
    _shared.update(last=context.RawValue("d", time.time()), since=context.RawValue("d", time.time()),
                   label=context.RawArray("c", _LABEL_BYTES))
    sys.stdout.flush()
    watcher = context.Process(target=_watch, name="bench-heartbeat", daemon=True,
                              args=(_shared["last"], _shared["label"], _shared["since"], every, os.getpid()))
    watcher.start()
    sys.stdout = _Stamped(sys.stdout, _shared["last"])


# --- what the run ran on ------------------------------------------------------------------

def _cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    import platform
    return platform.processor() or platform.machine() or "unknown"


def _version(package):
    from importlib import metadata
    try:
        return metadata.version(package)
    except metadata.PackageNotFoundError:
        return None


def environment():
    """What a figure of this run depends on, taken when the run starts: the
    interpreter, the libraries both sides call, the CPU, the cores this
    process may use, and how busy the machine already was."""
    import platform
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    try:
        load = [round(v, 2) for v in os.getloadavg()]
    except OSError:
        load = None
    return {
        "python": platform.python_version(), "implementation": platform.python_implementation(),
        "pandas": _version("pandas"), "numpy": _version("numpy"), "pyarrow": _version("pyarrow"),
        "velmor_data": _version("velmor-data"),
        "cpu": _cpu_model(), "cores": os.cpu_count(), "usable_cores": usable,
        "load_at_start": load, "platform": platform.platform(),
    }


def environment_lines(env):
    """The report's header: the environment in three lines, and a word when the
    machine was busy at the start (the load average above half the usable cores)."""
    lines = [
        f"  Python {env['python']} ({env['implementation']}), pandas {env['pandas']}, NumPy {env['numpy']}, "
        f"pyarrow {env['pyarrow'] or 'not installed'}; velmor_data {env['velmor_data']}",
        f"  CPU: {env['cpu']}, {env['cores']} cores ({env['usable_cores']} usable here); {env['platform']}",
    ]
    load = env["load_at_start"]
    if load is None:
        lines.append("  load average at the start: unknown")
    else:
        busy = load[0] > env["usable_cores"] / 2
        lines.append(f"  load average at the start: {load[0]} / {load[1]} / {load[2]} (1 / 5 / 15 min)"
                     + (": the machine was busy, so times are slower and spreads wider than on an idle one"
                        if busy else ""))
    return lines


def finite_or_none(value):
    """JSON has no NaN: a figure not measured is null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: finite_or_none(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite_or_none(v) for v in value]
    return value
