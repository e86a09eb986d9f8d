"""How failures travel when the usual assumptions break: greenlets switching
inside native calls, memory exhausted, a traceback frame a debugger wrote into."""
import os
import subprocess
import sys
import textwrap
import traceback

import greenlet
import pytest

import velmor_frame_probe as probe


class _Manager:
    """`with _Manager(on_release):` hands out an object whose release runs `on_release`."""

    def __init__(self, on_release):
        self.on_release = on_release

    def __enter__(self):
        return _Released(self.on_release)

    def __exit__(self, *exc):
        return False


class _Released:
    def __init__(self, on_release):
        self.on_release = on_release

    def __del__(self):
        self.on_release()


@pytest.mark.parametrize("suspended_fails", [False, True], ids=["suspended call succeeds", "suspended call fails"])
def test_a_call_resumed_in_a_greenlet_while_another_call_is_failing(suspended_fails):
    # g1 suspends inside a native call; the main greenlet's native call then
    # fails, and while it unwinds, a finaliser switches back into g1. Each
    # call must end as it would alone.
    main = greenlet.getcurrent()
    log = []

    def suspend():
        main.switch("suspended")
        if suspended_fails:
            raise KeyError("g1's own")
        return "g1 result"

    def run_g1():
        try:
            return probe.pass_through(suspend, log)
        except KeyError as e:
            return e

    g1 = greenlet.greenlet(run_g1)
    assert g1.switch() == "suspended"
    outcome = {}
    # int() of the released object fails in C, holding no reference to it:
    # the object is released by the native with-statement while it fails.
    with pytest.raises(TypeError, match="int\\(\\) argument must be"):
        probe.with_probe(_Manager(lambda: outcome.setdefault("g1", g1.switch())), int)
    assert g1.dead
    if suspended_fails:
        assert isinstance(outcome["g1"], KeyError) and log == []
    else:
        assert outcome["g1"] == "g1 result" and log == ["after"]


def test_greenlets_switching_back_and_forth_inside_native_calls():
    # Many greenlets, each suspended inside a native call, resumed in turn
    # while others fail and succeed around them.
    main = greenlet.getcurrent()
    results = []

    def worker(i):
        def step():
            main.switch(i)
            if i % 3 == 0:
                raise ValueError(f"v{i}")
            return i
        try:
            results.append(probe.pass_through(step, []))
        except ValueError as e:
            results.append(str(e))

    lets = [greenlet.greenlet(worker) for _ in range(30)]
    for i, g in enumerate(lets):
        assert g.switch(i) == i
    for i, g in enumerate(lets):
        with pytest.raises(ValueError):
            probe.with_probe(_Manager(g.switch), lambda v: probe.fail("main's"))
        assert g.dead
    assert results == [f"v{i}" if i % 3 == 0 else i for i in range(30)]


_OUT_OF_MEMORY = textwrap.dedent(r"""
    import ctypes, resource, sys, threading
    import velmor_frame_probe as probe
    from velmor_data._clockwork import is_intraday_freq, make_velmor_meta
    from velmor_data.from_qmt.ledgerbook import resolve_table

    class Text(str):
        pass

    CASES = [
        ("wrong type", lambda: is_intraday_freq(1)),
        ("subclass with note", lambda: is_intraday_freq(Text("5m"))),
        ("too many", lambda: is_intraday_freq("5m", "x")),
        ("too few", lambda: probe.exact(1)),
        ("unexpected keyword", lambda: probe.first(1, zz=2)),
        ("multiple values", lambda: probe.first(1, a=2)),
        ("keyword-only missing", lambda: make_velmor_meta("1D")),
        ("int conversion", lambda: probe.order("x", "y")),
        ("body raises", lambda: resolve_table("")),
        ("body raises", lambda: probe.fail("boom")),
        ("rare path", lambda: probe.unpack_pair([1, 2, 3])),
        ("works", lambda: is_intraday_freq("5m")),
    ]
    for name, case in CASES:  # first with memory to spare, as a reference
        try:
            case()
        except Exception:
            pass

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
    # Inside functions, so that the harness itself needs no memory: locals
    # are slots, and every outcome has its place already.
    KINDS = {MemoryError: "MemoryError", TypeError: "TypeError", ValueError: "ValueError"}
    outcomes = [None] * (2 * len(CASES))

    malloc = ctypes.CDLL(None).malloc
    malloc.restype = ctypes.c_void_p

    def fill(hoard):
        piece = 1 << 20
        while piece >= 16:  # what is left, in shrinking pieces
            try:
                hoard.append(bytearray(piece))
            except MemoryError:
                piece //= 2
        piece = 1 << 20
        while piece >= 8:  # and the C heap's, down to its smallest blocks
            if not malloc(piece):
                piece //= 2

    def run(first):
        slot = first
        for case in CASES:
            try:
                case[1]()
                outcomes[slot] = "ok"
            except BaseException as e:
                outcomes[slot] = KINDS.get(type(e), "other")
            slot += 1

    # A thread that makes its very first native call out of memory. It waits
    # on a plain lock: releasing one allocates nothing, while Event.set() may
    # itself fail with MemoryError here and leave the thread waiting for ever.
    go = threading.Lock()
    go.acquire()
    thread = threading.Thread(target=lambda: (go.acquire(), run(len(CASES))))
    thread.start()

    hoard = [None] * 100000
    hoard.clear()
    fill(hoard)
    run(0)
    go.release()
    thread.join()
    hoard.clear()
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    for (name, _), outcome in zip(CASES * 2, outcomes):
        print(name, outcome)
    print("still running", is_intraday_freq("1D"))
""")


def test_out_of_memory_ends_in_memory_error_never_an_abort(tmp_path):
    script = tmp_path / "oom.py"
    script.write_text(_OUT_OF_MEMORY)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    # Sanitizer runtimes reserve address space of their own: no cap to test there.
    if "LD_PRELOAD" in env and "asan" in env["LD_PRELOAD"]:
        pytest.skip("the address-space cap cannot be set under AddressSanitizer")
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert lines[-1] == "still running False"
    expected = {"works": "ok", "body raises": "ValueError", "rare path": "ValueError"}
    for line in lines[:-1]:
        name, outcome = line.rsplit(" ", 1)
        assert outcome in (expected.get(name, "TypeError"), "MemoryError"), line


def test_a_reused_traceback_frame_carries_nothing_from_its_last_use():
    def frame_of_error():
        try:
            probe.fail("x")
        except ValueError as e:
            tb = e.__traceback__
            while tb.tb_next:
                tb = tb.tb_next
            return tb.tb_frame

    first = frame_of_error()
    first.f_locals["planted"] = object()  # as a debugger's post-mortem might
    first.f_trace = lambda *a: None
    del first
    second = frame_of_error()
    assert "planted" not in second.f_locals and second.f_trace is None
    assert "velmor_frame_probe.fail" in "".join(traceback.format_stack(second))


_ERROR_PATHS_WITHOUT_MEMORY = textwrap.dedent("""
    import importlib, sys, _testcapi
    import velmor_frame_probe as probe

    MODULES = ["velmor_data._clockwork", "velmor_data.coerce", "velmor_data.from_s3.objstore",
               "velmor_data.from_s3.cloud_sets", "velmor_data.from_bqia.ecocal", "velmor_data.from_bqia.barfeed",
               "velmor_data.from_qmt.bridge_link", "velmor_data.from_qmt.ledgerbook"]
    FUNCTION = type(probe.noop)
    cases = {}
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if isinstance(value, FUNCTION) and value.__module__ == name:
                # a binding error, and an error from a typed check or the body
                cases[f"{name}.{attr}()"] = value
                cases[f"{name}.{attr}(object())"] = lambda f=value: f(object())
    cases.update({  # the body's own errors
        "resolve_table('')": lambda: module.resolve_table(""),
        "get_next_friday('x')": lambda: sys.modules["velmor_data.from_s3.cloud_sets"].get_next_friday("x"),
        "convert_tz(5)": lambda: sys.modules["velmor_data.from_bqia.ecocal"].convert_tz(5),
        "round_event_datetime(5)": lambda: sys.modules["velmor_data.from_bqia.ecocal"].round_event_datetime(5),
    })
    def without_memory(case):  # a function: its locals are slots, the harness allocates nothing
        _testcapi.set_nomemory(1, 0)
        try:
            case()
            outcome = "ok"
        except BaseException as error:
            outcome = error
        _testcapi.remove_mem_hooks()
        return outcome

    for name, case in cases.items():
        try:
            case()  # the first failure: the traceback frame is kept for reuse
        except Exception:
            pass
        print(name, end=" ", flush=True)  # so that an abort names its case
        print(type(without_memory(case)).__name__, flush=True)
""")


def test_every_error_path_runs_without_memory_after_a_first_failure():
    # The error paths that follow a first failure (a traceback frame reused,
    # a message made) must end in an exception, never an abort, when no
    # allocation succeeds: the names they need are made at load.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "VELMOR_FAST_PATHS_STRICT": "0"}
    result = subprocess.run([sys.executable, "-c", _ERROR_PATHS_WITHOUT_MEMORY], capture_output=True, text=True,
                            env=env, timeout=300)
    assert result.returncode == 0, (result.stdout[-2000:], result.stderr[-2000:])
    outcomes = dict(line.rsplit(" ", 1) for line in result.stdout.splitlines())
    assert len(outcomes) > 100
    # "str": the call needed no memory ("ok"); else the exception's class
    assert set(outcomes.values()) <= {"MemoryError", "str"}, outcomes
