"""Fast paths against the steps they stand in for.

Every fast path of the package declares what its steps would look up at call
time (names, pandas attributes, methods of the classes its frames are made
of). The table here replaces each of those in turn with a stand-in that
records its use and gives the same answers (or, for a class, a subclass), and
checks that the call then gives exactly what the steps give with the
replacement in effect, and that the replacement was used. The probe module's
fast path shows the mechanism itself: the guard, errors inside a fast path,
and the fallback when the interpreter has no watcher slot left.
"""
import bisect
import builtins
import collections
import datetime
import functools
import inspect
import json
import os
import sys
import textwrap
import types
import warnings

import numpy as np
import pandas as pd
import pytest
import pytz
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import bql
import strategies
import velmor_frame_probe as probe
from helpers import run_python
from test_ecocal import CalendarService, FigiService, calendar_frame
from velmor_data import _clockwork, _strict, coerce
from velmor_data.from_bqia import barfeed, ecocal
from velmor_data.from_s3 import cloud_sets

FRAME, ASSERT_FRAME_EQUAL = pd.DataFrame, pd.testing.assert_frame_equal   # before any replacement
ECOCAL = "velmor_data.from_bqia.ecocal"
BARFEED = "velmor_data.from_bqia.barfeed"
CLOUD_SETS = "velmor_data.from_s3.cloud_sets"
CLOCKWORK = "velmor_data._clockwork"


# --- stand-ins that record their use ---------------------------------------------------------

class Uses:
    def __init__(self):
        self.count = 0

    def __call__(self):
        self.count += 1


class Proxy:
    """Stands for a module: every attribute is the module's, each read recorded."""

    def __init__(self, target, uses):
        self._target, self._uses = target, uses

    def __getattr__(self, name):
        self._uses()
        return getattr(self._target, name)


def recording(original, uses):
    """The original callable (function, method, slot), each call recorded."""
    def wrapper(*args, **kwargs):
        uses()
        return original(*args, **kwargs)
    return wrapper


def replace(monkeypatch, owner, name, uses):
    """Replaces owner.name by a stand-in of the same behaviour that records its use."""
    if isinstance(owner, type):   # what the class's instances find: a method, a slot, a property
        original = inspect.getattr_static(owner, name)
        if hasattr(type(original), "__set__"):
            stand_in = property(lambda self: uses() or original.__get__(self, type(self)))
        else:
            stand_in = recording(original, uses)
    else:   # a module name (a built-in when the module has none) or a module attribute
        original = getattr(owner, name) if hasattr(owner, name) else getattr(builtins, name)
        if isinstance(original, types.ModuleType):
            stand_in = Proxy(original, uses)
        elif isinstance(original, type) and issubclass(original, BaseException):
            stand_in = type("Recorded" + original.__name__, (original,), {})   # catches less: seen in the outcome
        elif isinstance(original, type) and original is not range:
            def __new__(cls, *args, **kwargs):
                uses()
                return original.__new__(cls, *args, **kwargs)

            def __init__(self, *args, **kwargs):
                uses()
                original.__init__(self, *args, **kwargs)
            own_init = original.__init__ is not object.__init__
            stand_in = type("Recorded" + original.__name__, (original,),
                            {"__init__": __init__} if own_init else {"__new__": __new__})
        else:
            stand_in = recording(original, uses)
    monkeypatch.setattr(owner, name, stand_in, raising=False)


# --- one call of each fast path, on inputs it takes ------------------------------------------

RELEASES = pd.to_datetime(["2023-05-10 09:30:45", "2023-05-10 09:31:12", "2023-11-05 05:30:07"]).as_unit("us")
CALENDAR = calendar_frame(RELEASES)
ZONED_CALENDAR = calendar_frame(RELEASES.tz_localize("UTC"))


MISSING_CALENDAR = calendar_frame(pd.DatetimeIndex([*RELEASES, pd.NaT]).as_unit("us"))


def calendar_call(zoned=False, missing=False):
    frame = (MISSING_CALENDAR if missing else ZONED_CALENDAR if zoned else CALENDAR).copy()
    return ecocal.get_eco_calendar_data(CalendarService([frame]), "JP", "2023-01-01", "2023-12-31",
                                        event_timezone="America/New_York")


FIGI_IDS = ["USDJPY Curncy", "XS0123 Corp", "AAPL US Equity"]


def figi_call():
    saved = ecocal.bq
    ecocal.bq = FigiService(FIGI_IDS, ["BBG1", "BBG2", "BBG3"])
    try:
        return ecocal.get_id_to_figi_mapping(FIGI_IDS)
    finally:
        ecocal.bq = saved


def id_mapping_call():
    return barfeed.get_id_mapping({"spx": ("spx index", ""), "aapl": ("AAPL US Equity", "BGN")})


def event_grid_call(names="str"):
    cal = pd.DataFrame({"EVENT_NAME": pd.Series(["CPI", "NFP", "CPI"], dtype=names),
                        "event_datetime": pd.to_datetime(["2024-06-03 08:30:45", "2024-06-07 08:30:00",
                                                          "2024-06-12 08:30:10"]).tz_localize("America/New_York"),
                        "ACTUAL": 1.0})
    return barfeed.get_event_metadata(cal, -2, 2)


def daily_frame(dates=("2024-06-03 10:30", "2024-06-04 00:00", "2024-06-03 23:59")):
    """A (FLDS, DATE, ID) frame whose DATE level holds `dates` (two fields each)."""
    index = pd.MultiIndex.from_product([["PX_LAST", "PX_OPEN"], list(dates), ["AAPL US Equity"]],
                                       names=["FLDS", "DATE", "ID"])
    return pd.DataFrame({"value": np.arange(len(index), dtype=float)}, index=index)


def daily_index_call():
    zoned = pd.DatetimeIndex(["2024-06-03 00:30", "2024-06-04 10:00", "2024-06-05"], tz="Asia/Tokyo")
    return _clockwork.normalize_daily_index(daily_frame(zoned))


def event_bars_call():
    cal = pd.DataFrame({"EVENT_NAME": ["CPI", "NFP"],
                        "event_datetime": pd.to_datetime(["2024-06-03 08:30:45", "2024-06-07 08:30:00"])
                        .tz_localize("America/New_York"), "ACTUAL": 1.0}, index=pd.Index(["US", "US"], name="ID"))
    times = pd.to_datetime(["2024-06-03 08:31", "2024-06-07 08:29", "2024-06-03 08:31", "2024-06-03 09:00"])
    bars = pd.DataFrame({"security": ["F1", "F1", "F2", "F1"],
                         "datetime": times.tz_localize("America/New_York").as_unit("ns"),
                         "key": ["a", "a", "b", "a"], "close": [1.0, 2.0, 3.0, 4.0]})
    return barfeed.filter_bars_around_events(bars, cal, -2, 2)


def descriptions_call():
    import bloomberg.bquant.intraday as bqia
    bqia.reset()
    try:
        return barfeed.get_intraday_bars(start="2024-06-03", end="2024-06-04")
    finally:
        bqia.reset()


CALLS = {
    f"{CLOCKWORK}.normalize_daily_index": daily_index_call,
    f"{ECOCAL}.get_eco_calendar_data": calendar_call,
    f"{BARFEED}.filter_bars_around_events": event_bars_call,
    f"{BARFEED}.get_intraday_bars": descriptions_call,
    f"{ECOCAL}.get_id_to_figi_mapping": figi_call,
    f"{BARFEED}.get_id_mapping": id_mapping_call,
    f"{BARFEED}.get_event_metadata": event_grid_call,
    f"{ECOCAL}._invert_sign": lambda: ecocal._invert_sign("-"),
    f"{ECOCAL}.convert_tz": lambda: (ecocal.convert_tz("GMT+08:00"), ecocal.convert_tz("GMT-05:30")),
    f"{ECOCAL}.round_event_datetime": lambda: ecocal.round_event_datetime(datetime.datetime(2024, 3, 1, 10, 15, 42)),
    f"{CLOUD_SETS}.get_next_friday": lambda: cloud_sets.get_next_friday("20240103"),
    f"{CLOUD_SETS}.find_closest_earlier_date":
        lambda: cloud_sets.find_closest_earlier_date("20240108", ["20240101", "20240105", "20240112"]),
}

MODULES = {ECOCAL: ecocal, BARFEED: barfeed, CLOUD_SETS: cloud_sets, CLOCKWORK: _clockwork}

# Every fast path of the package and what it guards: the names and attributes
# its steps look up, with the prefixes they are reached through, as the
# modules declare them. "module:name" is a name looked up in another module's
# namespace by a function the steps call (round_event_datetime reads ecocal's
# dt). The declarations are not copied here by hand: under strict mode every
# name and module or class attribute the steps read while they run after a
# fast path is recorded, and one the guard does not declare fails the call
# (test_a_lookup_missing_from_a_guard_fails_the_call).
GUARDS = {where: links for where, links in probe.declared_fast_paths().items()
          if not where.startswith("velmor_frame_probe.")}
GUARDED = _strict.guarded_paths(GUARDS)

# Every path a guard declares is one the steps of its call use, so replacing
# it is seen. A prefix that is only on the way to declared paths may go unused
# (pd.Series of "pd.Series.apply": the steps call the method on their frames
# and never name the class), and so may a path declared for the fast path's
# own call: filter_bars_around_events' fast path calls pd.merge where the
# steps join, and declares it so that a caller who replaces it sees the steps.
FAST_PATHS_OWN = {(f"{BARFEED}.filter_bars_around_events", "pd.merge")}
UNUSED = FAST_PATHS_OWN | {(where, path) for where, links in GUARDS.items()
                           for path, (*_, declared) in zip(GUARDED[where], links) if not declared}


def test_the_table_covers_every_fast_path_of_the_package():
    assert set(CALLS) == set(GUARDED)
    # An entry for a path its guard no longer declares is stale.
    assert {(where, path) for where, path in FAST_PATHS_OWN if path not in GUARDED[where]} == set()


@pytest.mark.parametrize("function, argument, missing", [
    (probe.fast_missing_name, 1, "the name len"), (probe.fast_missing_attribute, 1, "the attribute os.getcwd"),
    # x[0] on a class of the standard library written in Python, which no declared path reaches: its
    # __getitem__, and the __getattribute__ through which that reads self.data
    (probe.fast_missing_operator, collections.UserList([1]),
     "the attribute collections:UserList.__getitem__, the attribute collections:UserList.__getattribute__")])
def test_a_lookup_missing_from_a_guard_fails_the_call(function, argument, missing):
    with pytest.raises(AssertionError, match=f"the steps of velmor_frame_probe.{function.__name__} look up "
                                             f"{missing}, which the guard of its fast path does not declare"):
        function(argument)


def test_what_a_caller_cannot_patch_needs_no_declaration():
    # x[0] on a list: its class is immutable, so the steps' lookup cannot change.
    assert probe.fast_missing_operator([1]) == [1]
    assert not any(_strict.patchable(c) for c in (list, datetime.datetime, np.ndarray))
    assert all(_strict.patchable(c) for c in (pd.Timestamp, type(pd.NaT), pd.DataFrame, collections.UserList, pytz))


def outcome(call):
    try:
        return call(), None
    except Exception as e:   # noqa: BLE001 - the steps' own error is part of their result
        return None, e


def assert_same(ours, steps):
    """The same error, or results the strict mode's judges cannot tell apart (type, value, fold, zone, unit)."""
    (r1, e1), (r2, e2) = ours, steps
    assert (type(e1), str(e1)) == (type(e2), str(e2))
    assert (_strict.same_frame if isinstance(r1, FRAME) else _strict.same_object)(r1, r2)


def outcome_with(switch, value, call):
    """The outcome of a call with one of the probe's switches set; the previous state is put back."""
    was = switch(value)
    try:
        return outcome(call)
    finally:
        switch(was)


def as_users_run(call):
    """As users run the package: fast paths on, strict mode off."""
    return outcome_with(probe.set_strict, False, call)


def steps_only(call):
    return outcome_with(probe.set_fast_paths, False, call)


@pytest.mark.parametrize("where, path", [(where, path) for where, paths in GUARDED.items() for path in paths])
def test_each_guarded_name_replaced_gives_the_steps_result(monkeypatch, where, path):
    call = CALLS[where]
    # Exception only matters where catching it does: zoned release times.
    if path == "Exception":
        call = lambda: calendar_call(zoned=True)   # noqa: E731
    # NaT's class only matters where a release time is missing.
    if ".NaTType" in path:
        call = lambda: calendar_call(missing=True)   # noqa: E731
    # The classes of the event names' unique values: python-stored texts, categories.
    if ".StringArray." in path or ".Categorical." in path:
        call = lambda: event_grid_call("string[python]" if "String" in path else "category")   # noqa: E731
    # "module:dt.timedelta": a name the steps look up in another module (a function they call), or
    # a class by the module that defines it ("pandas._libs.tslibs.nattype:NaTType.tz_convert")
    module_name, _, local = path.rpartition(":")
    owner = MODULES.get(module_name) or sys.modules[module_name or where.rsplit(".", 1)[0]]
    *head, name = local.split(".")
    owner = functools.reduce(getattr, head, owner)
    if isinstance(owner, type) and owner.__flags__ & (1 << 8):   # Py_TPFLAGS_IMMUTABLETYPE
        pytest.skip(f"{path}: an attribute of an immutable type, which no caller can replace")
    baseline = as_users_run(call)
    uses = Uses()
    replace(monkeypatch, owner, name, uses)
    ours = as_users_run(call)   # what a user sees: the guard must decline
    used = uses.count
    assert_same(ours, steps_only(call))
    if (where, path) not in UNUSED:
        assert used or type(ours[1]) is not type(baseline[1]), f"{path}: the replacement was never used"


# The small helpers' fast paths at the edges of what they take, against the
# steps with fast paths off: the same result object (by identity where the
# steps hand back a shared one), zone, fold and type, or the same error.
UTC8 = pytz.timezone("Asia/Shanghai")
HELPER_EDGES = [
    *[("_invert_sign", (s,)) for s in ("-", "+", None, "", "x", "--", "\u2212", type("S", (str,), {})("-"), 0)],
    *[("convert_tz", (label,)) for label in (
        "GMT+08:00", "GMT-05:30", "GMT+00:00", "GMT-00:30", "GMT", "", "GMT+", "GMT+14:00", "GMT-12:00",
        "GMT-13:00", "GMT+15:00", "GMT+24:00", "GMT+23:59", "GMT+24:30", "GMT+05:60", "GMT+05:00030",
        "GMT+5:3", "GMT+05:+30", "GMT+-05:30", "UTC:05+08:30", "a:b:c:d+1", "GMT+ 8", "GMT+0_8",
        "GMT+\u0668:00", "GMT+08:\u0663\u0660", "\u00e9GMT+08:00", "GMT+999999999999999999999:00",
        "GMT+1000001:30", "GMT+99999999999999999999:30", "GMT+" + "0" * 5000 + "8:00",
        "GMT+08:" + "0" * 5000 + "30", b"GMT+08:00", None, 8,
        type("Label", (str,), {})("GMT+08:00"))],
    *[("round_event_datetime", args) for args in (
        (datetime.datetime(2024, 3, 1, 10, 15, 42),), (datetime.datetime(2024, 3, 1, 10, 15, 42), False),
        (datetime.datetime(2024, 3, 1, 10, 15),), (datetime.datetime(2024, 3, 1, 10, 15, 0, 5), False),
        (datetime.datetime(2024, 3, 1, 10, 15, 42, 250000),), (datetime.datetime(2024, 3, 1, 10, 59, 42), False),
        (datetime.datetime(2024, 12, 31, 23, 59, 1), False), (datetime.datetime(2024, 3, 1, 1, 30, 5, fold=1),),
        (datetime.datetime(2024, 3, 1, 1, 59, 5, fold=1), False),
        (UTC8.localize(datetime.datetime(2024, 3, 1, 10, 59, 42)), False),
        (datetime.datetime(2024, 3, 1, 10, 15, 42, tzinfo=datetime.timezone.utc),),
        (datetime.datetime.max, False), (datetime.datetime.max,), (datetime.datetime.min.replace(second=1),),
        (datetime.datetime(9999, 12, 31, 23, 58, 30), False),
        *[(datetime.datetime(2024, 3, 1, 10, 15, 42), flag) for flag in (0, 1, "", "no", [], [0], None, 0.0, {})],
        (datetime.datetime(2024, 3, 1, 10, 15, 42), type("Flag", (), {"__bool__": lambda self: False})()),
        (type("Stamp", (datetime.datetime,), {})(2024, 3, 1, 10, 15, 42),),
        (pd.Timestamp("2024-03-01 10:15:42.000000007"), False), (datetime.time(10, 15, 42),), ("10:15:42",))],
]


def described(outcome_):
    result, error = outcome_
    if error is not None:
        return type(error), str(error)
    if isinstance(result, datetime.datetime):
        return type(result), repr(result), id(result.tzinfo), result.fold
    return type(result), id(result) if result is None or isinstance(result, (str, datetime.tzinfo)) else result


@pytest.mark.parametrize("name, args", HELPER_EDGES, ids=lambda v: repr(v)[:40])
def test_helper_fast_paths_at_the_edges_give_the_steps_result(name, args):
    f = getattr(ecocal, name)
    steps = steps_only(lambda: f(*args))
    ours = outcome(lambda: f(*args))
    assert described(ours) == described(steps)
    if ours[0] is not None and isinstance(args[0], datetime.datetime) and args[0].second == 0:
        assert ours[0] is args[0]


@pytest.mark.parametrize("replacement", ["frame class", "to_datetime", "apply"])
def test_reported_faults(monkeypatch, replacement):
    """The faults that started this: each replacement changes the result, and the call shows it."""
    if replacement == "frame class":
        class Frame(pd.DataFrame):
            pass
        monkeypatch.setattr(pd, "DataFrame", Frame)
        assert type(event_grid_call()) is Frame
    elif replacement == "to_datetime":
        before = calendar_call()["event_datetime"]
        monkeypatch.setattr(pd, "to_datetime", lambda x, _f=pd.to_datetime: _f(x) + pd.Timedelta(hours=1))
        assert (calendar_call()["event_datetime"] - before == pd.Timedelta(hours=1)).all()
    else:
        calls = Uses()
        original = pd.DataFrame.apply
        monkeypatch.setattr(pd.DataFrame, "apply", lambda self, *a, **k: calls() or original(self, *a, **k))
        figi_call()
        id_mapping_call()
        assert calls.count == 2


def test_a_patched_class_that_no_name_of_the_module_reaches_is_seen(monkeypatch):
    """NaT's class: the steps call tz_localize and tz_convert on a missing release time. The
    fast path must see a patch of a class the steps meet only through their values."""
    at = lambda self, tz, *args, **kwargs: pd.Timestamp("2023-05-10 09:30", tz=tz)   # noqa: E731
    monkeypatch.setattr(type(pd.NaT), "tz_localize", at)
    monkeypatch.setattr(type(pd.NaT), "tz_convert", at)
    ours = as_users_run(lambda: calendar_call(missing=True))
    assert_same(ours, steps_only(lambda: calendar_call(missing=True)))
    assert ours[0]["event_datetime"].notna().all()


def setting_column(column, value="PATCHED"):
    """A patch of DataFrame.__setitem__ that writes `value` into `column` instead."""
    def make(original):
        def __setitem__(self, key, new):
            original(self, key, value if isinstance(key, str) and key == column else new)
        return __setitem__
    return make


def reversed_iteration(original):
    return lambda self: iter(list(original(self))[::-1])


# Patches the guards declare only since operators and item access are recorded (by hand, each was
# missed): each changes the steps' result, and the shipped call must change with them.
OPERATOR_PATCHES = {
    "calendar, DataFrame.__setitem__": (calendar_call, pd.DataFrame, "__setitem__", setting_column("event_timezone")),
    "figi, DataFrame.__setitem__": (figi_call, pd.DataFrame, "__setitem__", setting_column("figi")),
    "id_mapping, DataFrame.__setitem__": (id_mapping_call, pd.DataFrame, "__setitem__", setting_column("figi")),
    "grid, ArrowStringArray.__iter__": (event_grid_call, pd.arrays.ArrowStringArray, "__iter__", reversed_iteration),
    "grid, DatetimeArray.__iter__": (event_grid_call, pd.arrays.DatetimeArray, "__iter__", reversed_iteration),
}


@pytest.mark.parametrize("case", list(OPERATOR_PATCHES))
def test_a_patched_operator_changes_the_call_as_it_changes_the_steps(monkeypatch, case):
    call, owner, name, make = OPERATOR_PATCHES[case]
    before = as_users_run(call)
    monkeypatch.setattr(owner, name, make(getattr(owner, name)))
    ours = as_users_run(call)
    assert_same(ours, steps_only(call))
    with pytest.raises(AssertionError):
        assert_same(ours, before)


# --- the mechanism, through the probe's fast path ------------------------------------------------

def runs_fast(x=1):
    before = probe.fast_runs()
    assert probe.fast_echo(x) == x
    return probe.fast_runs() > before


@pytest.mark.parametrize("change", [
    lambda m: m.setattr(probe, "CONST", "other"),
    lambda m: (m.setattr(builtins, "CONST", "first", raising=False), m.delattr(probe, "CONST")),
    lambda m: m.setattr(probe, "len", recording(len, Uses()), raising=False),   # shadows the built-in
    lambda m: m.setattr(builtins, "len", recording(len, Uses())),
    lambda m: m.setattr(os, "getcwd", recording(os.getcwd, Uses())),
    lambda m: m.setattr(probe, "os", Proxy(os, Uses())),
    lambda m: m.setattr(probe.Widget, "area", property(lambda self: 0)),
    lambda m: m.setattr(os, "__class__", type("Module", (types.ModuleType,), {})),  # its attributes may differ
])
def test_guard_sees_every_change_and_holds_again_after(monkeypatch, change):
    assert runs_fast()
    for _ in range(2):   # a class notifies its watcher once until looked up again: the guard does
        with monkeypatch.context() as m:
            change(m)
            assert not runs_fast() and not runs_fast()
        assert runs_fast()
    probe.UNRELATED = 1   # another change of a watched namespace: checked again, still the same
    try:
        assert runs_fast()
    finally:
        del probe.UNRELATED


def test_errors_inside_a_fast_path_under_the_tests():
    assert os.environ.get("VELMOR_FAST_PATHS_STRICT") == "1"
    with pytest.raises(ValueError, match="fast path bug") as info:
        probe.fast_echo(1, "value")
    assert any("fast path of velmor_frame_probe.fast_echo" in n for n in info.value.__notes__)
    with pytest.raises(AssertionError, match="fast path of velmor_frame_probe.fast_echo differs from its steps"):
        probe.fast_echo(1, "differs")
    with pytest.raises(MemoryError):
        probe.fast_echo(1, "memory")
    with pytest.raises(KeyboardInterrupt):
        probe.fast_echo(1, "interrupt")
    assert probe.fast_echo(1, "decline") == 1


# A child that runs the package as users do (strict mode off) and imports
# the tests' own modules.
NORMAL_USE = {"unset": ["VELMOR_FAST_PATHS_STRICT"], "path": sys.path, "check": True}


def test_errors_inside_a_fast_path_in_normal_use():
    out = run_python("""
        import velmor_frame_probe as probe
        print(probe.fast_echo(1, "differs"))
        for mode in ("value", "memory", "interrupt"):
            try:
                probe.fast_echo(1, mode)
            except BaseException as e:
                print(type(e).__name__)
    """, **NORMAL_USE).stdout
    # A fast path declines only by its own checks: what it raises is the caller's.
    assert out.split() == ["(1,", "1)", "ValueError", "MemoryError", "KeyboardInterrupt"]


def test_without_a_free_watcher_slot_lookups_and_guards_still_see_every_change():
    out = run_python("""
        import _testcapi
        for add in (_testcapi.add_dict_watcher, _testcapi.add_type_watcher):
            try:
                while True:
                    add(0)
            except Exception:
                pass
        import velmor_frame_probe as probe
        print(probe.watching())
        before = probe.fast_runs(); probe.fast_echo(1); print(probe.fast_runs() > before)
        probe.CONST = "other"
        print(probe.read_const())
        before = probe.fast_runs(); probe.fast_echo(1); print(probe.fast_runs() > before)
        probe.CONST = "first"
        print(probe.read_const())
        probe.Widget.area = property(lambda self: 0)
        before = probe.fast_runs(); probe.fast_echo(1); print(probe.fast_runs() > before)
    """, **NORMAL_USE).stdout
    assert out.split() == ["False", "True", "other", "False", "first", "False"]


@pytest.mark.parametrize("change, expected", [
    (lambda: vars(probe).update(CONST="by update"), "by update"),
    (lambda: vars(probe).__setitem__("CONST", "by item"), "by item"),
    (lambda: exec("CONST = 'by statement'", vars(probe)), "by statement"),
    (lambda: vars(probe).pop("CONST") and setattr(builtins, "CONST", "builtin"), "builtin"),
    (lambda: vars(probe).pop("CONST") and vars(probe).setdefault("CONST", "by setdefault"), "by setdefault"),
])
def test_cached_module_names_follow_every_change_of_the_namespace(change, expected):
    assert probe.read_const() == "first" and probe.read_const() == "first"
    saved = probe.CONST   # the very object: the probe's fast path guards it by identity
    try:
        change()
        assert probe.read_const() == expected
    finally:
        builtins.__dict__.pop("CONST", None)
        probe.CONST = saved
    assert probe.read_const() == "first"
    assert probe.watching()


def test_declared_fast_paths_name_their_guards():
    links = probe.declared_fast_paths()["velmor_frame_probe.fast_echo"]
    paths = _strict.guarded_paths({"fast_echo": links})["fast_echo"]
    # os and Widget are only the way to os.getcwd and Widget.area.
    assert [(path, declared) for path, (*_, declared) in zip(paths, links)] == [
        ("CONST", True), ("len", True), ("os", False), ("os.getcwd", True), ("Widget", False), ("Widget.area", True)]
    # A declared path that is also the way to others stays declared.
    grid = dict(zip(GUARDED[f"{BARFEED}.get_event_metadata"], GUARDS[f"{BARFEED}.get_event_metadata"]))
    assert [grid[path][-1] for path in ("pd", "pd.DataFrame", "pd.DataFrame.__getitem__")] == [False, True, True]


def test_a_signal_handlers_error_inside_any_fast_path_reaches_the_caller():
    # As users run it (strict mode off): an alarm whose handler raises
    # TimeoutError fires at 40 points across a call of each fast path. The
    # error may be caught inside pandas or numpy (some of their own checks
    # swallow errors, as they would for the module written in Python); but
    # once it has left the Python code that the package's native code called
    # (that frame unwinds back to the caller's), the call must raise it.
    out = run_python("""
        import signal, sys, time
        from test_fast_paths import CALLS

        HERE = "test_fast_paths.py"
        state = {"armed": False, "fired": None, "reached_native": False}

        def on_alarm(signum, frame):
            if state["armed"]:
                state["fired"] = TimeoutError("alarm")
                raise state["fired"]

        def unwound(code, offset, exc):
            frame = sys._getframe(1)
            if (exc is state["fired"] and frame.f_back is not None and not code.co_filename.endswith(HERE)
                    and frame.f_back.f_code.co_filename.endswith(HERE)):
                state["reached_native"] = True

        monitoring = sys.monitoring
        monitoring.use_tool_id(monitoring.DEBUGGER_ID, "sweep")
        monitoring.register_callback(monitoring.DEBUGGER_ID, monitoring.events.PY_UNWIND, unwound)
        monitoring.set_events(monitoring.DEBUGGER_ID, monitoring.events.PY_UNWIND)
        signal.signal(signal.SIGALRM, on_alarm)
        swallowed, reached = {}, 0
        for name, call in CALLS.items():
            call()
            start = time.perf_counter(); call(); took = time.perf_counter() - start
            for point in range(1, 41):
                state.update(fired=None, reached_native=False)
                signal.setitimer(signal.ITIMER_REAL, took * point / 40)
                outcome = "raised"
                try:
                    try:
                        state["armed"] = True
                        call()
                        outcome = "returned"
                    finally:
                        state["armed"] = False
                except Exception as error:
                    # pyarrow's compiled code may wrap it in a SystemError; and pandas code that
                    # swallowed the alarm's error (a generator closed) may fail on with one of
                    # its own. Only an error with no alarm behind it is a failure of the call.
                    while error is not None and error is not state["fired"]:
                        error = error.__context__
                    if error is None and state["fired"] is None:
                        raise
                signal.setitimer(signal.ITIMER_REAL, 0)
                if state["fired"] is not None:
                    reached += outcome == "raised"
                    if outcome == "returned" and state["reached_native"]:
                        swallowed[name] = swallowed.get(name, 0) + 1
        print(swallowed, reached > 0)
    """, **NORMAL_USE).stdout
    assert out.split("\n")[0] == "{} True"


# --- fidelity as users run the package: fast paths on, strict mode off --------------------------

SHIPPED_PRELUDE = """
import datetime, json, zoneinfo
import numpy as np
import pandas as pd
import pytz
import velmor_frame_probe as probe
from test_ecocal import CalendarService, FigiService, calendar_frame
from velmor_data import _strict
from velmor_data.from_bqia import barfeed, ecocal

def steps(call):
    was = probe.set_fast_paths(False)
    try:
        return call()
    finally:
        probe.set_fast_paths(was)

def outcome(call):
    try:
        return call()
    except Exception as e:
        return e

def judged(a, b):
    if isinstance(a, Exception) or isinstance(b, Exception):
        return f"{a!r} / {b!r}"
    try:
        return (_strict.same_frame if isinstance(a, pd.DataFrame) else _strict.same_object)(a, b)
    except AssertionError as e:
        return str(e)[:300]
"""


def shipped(code):
    """What `code` prints (JSON) in a child with the fast paths on and strict mode off."""
    return json.loads(run_python(SHIPPED_PRELUDE + textwrap.dedent(code), env={"VELMOR_FAST_PATHS_STRICT": "0"},
                                  **NORMAL_USE).stdout)


def test_event_time_keeps_fold_in_the_repeated_hour():
    out = shipped("""
        releases = pd.to_datetime(["2024-11-03 05:25", "2024-11-03 06:25", "2024-11-03 06:59:30",
                                   "2024-03-10 06:30"], format="ISO8601").as_unit("us")
        def fetch():
            frame = calendar_frame(releases, labels="GMT+00:00")
            return ecocal.get_eco_calendar_data(CalendarService([frame], years=(2024,)), "US", "2024-01-01",
                                                "2024-12-31", event_timezone="America/New_York")
        ours = fetch()
        ny = zoneinfo.ZoneInfo("America/New_York")
        print(json.dumps({
            "folds": [t.fold for t in ours["event_time"]],
            "same as the steps": judged(ours, steps(fetch)),
            "recombined": [datetime.datetime.combine(d, t, tzinfo=ny).astimezone(datetime.timezone.utc).strftime("%H:%M")
                           for d, t in zip(ours["event_date"], ours["event_time"])],
        }))
    """)
    assert out == {"folds": [0, 1, 1, 0], "same as the steps": True,
                   "recombined": ["05:25", "06:25", "06:59", "06:30"]}


NY = pytz.timezone("America/New_York")
UTC_STAMP = pd.Timestamp("2024-11-03 06:25", tz="UTC")


# Values a caller can tell apart although == says they are equal, and some that are the same.
@pytest.mark.parametrize("a, b, same", [
    (datetime.time(1, 25), datetime.time(1, 25, fold=1), False),
    (datetime.datetime(2024, 11, 3, 1, 25), datetime.datetime(2024, 11, 3, 1, 25, fold=1), False),
    (UTC_STAMP, UTC_STAMP.tz_convert(NY), False),
    (UTC_STAMP, UTC_STAMP.tz_convert(pytz.utc), False),
    (pd.Timestamp("2024-01-01 10:00"), pd.Timestamp("2024-01-01 10:00").as_unit("s"), False),
    (pd.Timedelta(seconds=1), pd.Timedelta(seconds=1).as_unit("s"), False),
    (np.datetime64("2024-01-01", "s"), np.datetime64("2024-01-01", "ns"), False),
    (datetime.timezone(datetime.timedelta(hours=1)), datetime.timezone(datetime.timedelta(hours=1)), False),
    (None, float("nan"), False), (pd.NaT, None, False), (1, 1.0, False), (1, True, False), (0.0, -0.0, False),
    (1.0, np.float64(1.0), False), (["a", datetime.time(1, 25)], ["a", datetime.time(1, 25, fold=1)], False),
    (float("nan"), float("nan"), True), (UTC_STAMP.tz_convert(NY), UTC_STAMP.tz_convert(NY), True),
    (datetime.time(1, 25, fold=1), datetime.time(1, 25, fold=1), True), ("a", "a", True), (NY, NY, True),
    (["a", datetime.date(2024, 1, 1)], ["a", datetime.date(2024, 1, 1)], True),
], ids=repr)
def test_the_strict_judges_tell_apart_what_a_caller_can(a, b, same):
    frames = [pd.DataFrame({"x": pd.Series([v], dtype=object)}) for v in (a, b)]
    for judge, x, y in [(_strict.same_object, a, b), (_strict.same_frame, *frames)]:
        if same:
            assert judge(x, y) is True
        else:
            with pytest.raises(AssertionError):
                judge(x, y)


@pytest.mark.parametrize("a, b", [
    (pd.DataFrame({"x": [1.0]}), pd.DataFrame({"x": [1.0 + 1e-9]})),     # within assert_frame_equal's tolerance
    (pd.DataFrame({"x": pd.to_datetime(["2024-01-01"]).tz_localize(pytz.utc)}),
     pd.DataFrame({"x": pd.to_datetime(["2024-01-01"]).tz_localize(datetime.timezone.utc)})),   # equal dtypes
    (pd.DataFrame({"x": [1]}, index=pd.Index([datetime.time(1, 25)], dtype=object)),
     pd.DataFrame({"x": [1]}, index=pd.Index([datetime.time(1, 25, fold=1)], dtype=object))),
])
def test_the_frame_judge_compares_exactly(a, b):
    with pytest.raises(AssertionError):
        _strict.same_frame(a, b)
    assert _strict.same_frame(a, a.copy()) is True


# What a fast path calls itself, patched so that its result would change if the
# patch reached it; the steps never look it up, so the result must stay the
# steps' (the same as without the patch).
INTERNAL_PATCHES = {
    "pd.to_timedelta": ["calendar", "grid"],
    "pd.factorize": ["grid"],
    "pd.Series.tolist": ["figi", "id_mapping"],
    "numpy.tile": ["grid"],
    "numpy.flatnonzero": ["grid"],
    "pd.DataFrame.duplicated": ["grid"],
}


@pytest.fixture(scope="module")
def internals_patched():
    return shipped("""
        from test_fast_paths import calendar_call, figi_call, id_mapping_call
        def grid_call():   # events not in sorted order, one (event, time) pair twice, times with seconds
            times = pd.to_datetime(["2024-06-07 08:30:45", "2024-06-03 08:30:10", "2024-06-07 08:30:45",
                                    "2024-07-05 08:30:00"])
            cal = pd.DataFrame({"EVENT_NAME": ["NFP", "CPI", "NFP", "NFP"],
                                "event_datetime": times.tz_localize("America/New_York")})
            return barfeed.get_event_metadata(cal, -2, 2)
        calls = {"calendar": calendar_call, "grid": grid_call, "figi": figi_call, "id_mapping": id_mapping_call}
        patches = {
            "pd.to_timedelta": (pd, "to_timedelta", lambda f: lambda *a, **k: f(*a, **k) * 2),
            "pd.factorize": (pd, "factorize", lambda f: lambda values, *a, **k: f(values, sort=True)),
            "pd.Series.tolist": (pd.Series, "tolist", lambda f: lambda self: f(self)[::-1]),
            "numpy.tile": (np, "tile", lambda f: lambda a, reps: f(a, reps)[::-1]),
            "numpy.flatnonzero": (np, "flatnonzero", lambda f: lambda a: f(a)[::-1]),
            "pd.DataFrame.duplicated": (pd.DataFrame, "duplicated", lambda f: lambda self, *a, **k: f(self, *a, **k) & False),
        }
        report = {}
        for name, (owner, attr, make) in patches.items():
            for call_name, call in calls.items():
                before = outcome(call)
                original = getattr(owner, attr)
                setattr(owner, attr, make(original))
                try:
                    ours, theirs = outcome(call), steps(lambda: outcome(call))
                finally:
                    setattr(owner, attr, original)
                report[f"{name} {call_name}"] = [judged(ours, theirs), judged(ours, before)]
        print(json.dumps(report))
    """)


@pytest.mark.parametrize("patch, call", [(p, c) for p, calls in INTERNAL_PATCHES.items() for c in calls])
def test_a_patch_of_what_a_fast_path_calls_itself_cannot_reach_it(internals_patched, patch, call):
    assert internals_patched[f"{patch} {call}"] == [True, True]


def test_a_frame_with_its_own_apply_takes_the_steps():
    out = shipped("""
        ids = ["USDJPY Curncy", "AAPL US Equity"]

        def own_apply(frame):   # frame.apply of its own, shadowing the class's
            frame.apply = lambda f, axis=0, args=(): pd.Series(["OWN"] * len(frame), index=frame.index)
            return frame

        class Answer:   # a service handing out a frame whose reset_index gives such a frame
            def get(self, name):
                return self
            def df(self):
                answer = pd.DataFrame({"figi": ["BBG1", "BBG2"]}, index=pd.Index(ids, name="ID"))
                answer.reset_index = lambda: own_apply(pd.DataFrame({"ID": ids, "figi": ["BBG1", "BBG2"]}))
                return answer

        class OwnFrames(FigiService):
            def execute(self, request):
                return Answer()

        ecocal.bq = OwnFrames(ids, ["BBG1", "BBG2"])
        figi = lambda: ecocal.get_id_to_figi_mapping(ids)["figi"].tolist()
        merged = []
        def merge(*a, _merge=pd.merge, **k):
            merged.append(own_apply(_merge(*a, **k)))
            return merged[-1]
        pd.merge = merge
        mapping = barfeed.get_id_mapping({"spx": ("spx index", ""), "aapl": ("AAPL US Equity", "BGN")})
        print(json.dumps({
            "get_id_to_figi_mapping": [figi(), steps(figi)],
            "get_id_mapping": [mapping["figi"].tolist(), steps(lambda: barfeed.get_id_mapping({"x": ("spx index", "")}))["figi"].tolist()],
            "merge's own frame, without pcs": [mapping is merged[0], list(merged[0].columns)],
        }))
    """)
    assert out == {"get_id_to_figi_mapping": [["OWN", "OWN"], ["OWN", "OWN"]],
                   "get_id_mapping": [["OWN", "OWN"], ["OWN"]],
                   "merge's own frame, without pcs": [True, ["custom", "parsekey", "figi"]]}


def test_a_calendar_without_event_times_gives_the_result_of_one_without_rows():
    out = shipped("""
        ny = "America/New_York"
        bars = pd.DataFrame({"security": ["A", "B"], "key": ["a", "b"], "close": [1.0, 2.0],
                             "datetime": [pd.Timestamp("2024-06-03 08:30", tz=ny), pd.Timestamp("2024-06-03 08:31", tz=ny)]})

        def calendar(releases, actual=1.0):   # as get_eco_calendar_data gives it
            frame = calendar_frame(pd.to_datetime(releases).as_unit("us"), labels="GMT-04:00", actual=actual)
            return ecocal.get_eco_calendar_data(CalendarService([frame], years=(2024,)), "US", "2024-01-01",
                                                "2024-12-31", event_timezone=ny)

        no_rows = calendar(["2024-06-03 08:30"], actual=float("nan"))
        all_missing = calendar([None, None])
        partly = calendar(["2024-06-03 08:30:15", None, "2024-06-03 08:29:00"])
        present = partly[partly["event_datetime"].notna()]
        report = {}
        for name, cal, like in [("all missing", all_missing, no_rows), ("partly missing", partly, present),
                                ("no rows", no_rows, no_rows)]:
            for f in ("get_event_metadata", "filter_bars_around_events"):
                run = (lambda c: lambda: barfeed.get_event_metadata(c)) if f == "get_event_metadata" else (
                    lambda c: lambda: barfeed.filter_bars_around_events(bars, c))
                ours = outcome(run(cal))
                report[f"{name} {f}"] = [judged(ours, outcome(run(like))), judged(ours, steps(lambda: outcome(run(cal))))]
        report["rows met"] = len(barfeed.filter_bars_around_events(bars, partly))
        print(json.dumps(report))
    """)
    rows_met = out.pop("rows met")
    assert out == {k: [True, True] for k in out} and len(out) == 6
    assert rows_met == 4      # the events at 08:30 and 08:29 each meet both bars


# --- normalize_daily_index over the level values the rows use ---------------------------------------

def same_daily(ours, steps):
    """The same error, or the same frame down to how its index is made: levels (class, dtype, values,
    freq), row codes (dtype too), names, the columns' class, dtype and name, and attrs."""
    (r1, e1), (r2, e2) = ours, steps
    assert (type(e1), str(e1)) == (type(e2), str(e2))
    if e1 is not None:
        return
    ASSERT_FRAME_EQUAL(r1, r2, check_exact=True)
    assert type(r1.index) is type(r2.index) and list(r1.index.names) == list(r2.index.names)
    multi = isinstance(r1.index, pd.MultiIndex)
    for a, b in zip(r1.index.levels if multi else [r1.index], r2.index.levels if multi else [r2.index], strict=True):
        pd.testing.assert_index_equal(a, b, exact=True, check_exact=True)
        assert getattr(a, "freq", None) == getattr(b, "freq", None)
    for a, b in zip(r1.index.codes if multi else [], r2.index.codes if multi else [], strict=True):
        assert a.dtype == b.dtype and np.array_equal(a, b)
    pd.testing.assert_index_equal(r1.columns, r2.columns, exact=True)
    assert r1.attrs == r2.attrs and r1.flags == r2.flags


def with_index(index, **columns):
    return pd.DataFrame(columns or {"value": np.arange(len(index), dtype=float)}, index=index)


def arrays(*levels, names=("FLDS", "DATE", "ID")):
    return pd.MultiIndex.from_arrays([list(v) for v in levels], names=list(names))


NY_DAYS = pd.DatetimeIndex(["2024-11-03 00:30", "2024-11-03 01:30", "2024-11-03 01:30", "2024-11-04 23:00"]
                           ).tz_localize("America/New_York", ambiguous=[True, True, False, False])
DAILY_EDGES = {
    "text dates, times collapse to a day": daily_frame(),
    "sorted dates already at midnight": daily_frame(("2024-06-03", "2024-06-04", "2024-06-05")),
    "unsorted rows": daily_frame().iloc[::-1],
    "unused level values (a slice)": daily_frame().iloc[2:5],
    "duplicate keys": with_index(arrays(["PX_LAST"] * 3, ["2024-06-03"] * 3, ["A", "A", "B"])),
    "missing date and field": with_index(arrays(["b", None, "a", "b"], ["2024-01-02", None, "2024-01-01", "NaT"],
                                                ["X", "Y", "X", "Y"])),
    "every date missing": with_index(arrays(["a", "b"], [None, None], ["X", "Y"])),
    "aware level, across a fall-back": with_index(arrays(["f"] * 4, NY_DAYS, ["A"] * 4)),
    "aware texts": with_index(arrays(["f"] * 2, ["2024-06-03T23:30+09:00", "2024-06-04T01:00+09:00"], ["A", "B"])),
    "mixed offsets (the steps' error)": with_index(arrays(["f"] * 2, ["2024-06-03T10:00+09:00",
                                                                      "2024-06-03T10:00+01:00"], ["A"] * 2)),
    "naive and aware texts (the steps' error)": with_index(arrays(["f"] * 2, ["2024-06-03", "2024-06-03T10:00+09:00"],
                                                                  ["A"] * 2)),
    "day first or month first: the first row decides": with_index(arrays(["f"] * 3, ["13/02/2024", "01/02/2024",
                                                                                     "02/03/2024"], ["A"] * 3)),
    "text the format refuses (the steps' error)": with_index(arrays(["f"] * 2, ["2024-06-03", "June 4"], ["A"] * 2)),
    "second-precision datetimes": with_index(arrays(["f"] * 2, pd.DatetimeIndex(["2024-06-03 10:00", "2024-06-01"])
                                                    .as_unit("s"), ["A"] * 2)),
    "integer ids, one missing": with_index(arrays(["f"] * 2, ["2024-06-03"] * 2, [1, None])),
    "float and datetime levels": with_index(arrays([2.5, -0.0], ["2024-06-03", "2024-06-02"],
                                                   pd.date_range("2020", periods=2, freq="D"))),
    "range columns": pd.DataFrame(np.ones((6, 2)), index=daily_frame().index),
    "named text columns": daily_frame().rename_axis(columns="ID2"),
    "a level named like a column (the steps' error)": with_index(daily_frame().index, DATE=1.0),
    "no DATE level (the steps' error)": with_index(arrays(["f"], ["2024-06-03"], ["A"], names=("F", "D", "I"))),
    "one level": with_index(pd.Index(pd.to_datetime(["2024-06-03 10:00"]), name="DATE")),
    "empty": daily_frame().iloc[:0],
    # day texts read in place, and the shapes next to them that pandas reads (or refuses) itself
    "day texts at the calendar's edges": with_index(arrays(["f"] * 4, ["2024-02-29", "1000-01-01", "9999-12-31",
                                                                       "1900-03-01"], ["A"] * 4)),
    "day texts in python storage": with_index(pd.MultiIndex.from_arrays(
        [["f", "f", "g"], pd.array(["2024-06-04", "2024-06-03", "2024-06-04"], dtype=pd.StringDtype("python")),
         ["A", "B", "A"]], names=["FLDS", "DATE", "ID"])),
    "day texts in pyarrow storage with pd.NA": with_index(pd.MultiIndex.from_arrays(
        [["f", "f"], pd.array(["2024-06-04", None], dtype=pd.StringDtype("pyarrow")), ["A", "B"]],
        names=["FLDS", "DATE", "ID"])),
    "unpadded day text": with_index(arrays(["f"] * 2, ["2024-06-03", "2024-6-4"], ["A"] * 2)),
    "a day past its month's end (the steps' error)": with_index(arrays(["f"] * 2, ["2024-06-03", "2023-02-29"],
                                                                       ["A"] * 2)),
    "a year before 1000": with_index(arrays(["f"] * 2, ["0999-12-31", "2024-06-03"], ["A"] * 2)),
    "February 29th of a century that is no leap year (the steps' error)": with_index(
        arrays(["f"] * 3, ["2024-06-03", "1900-02-29", "2000-02-29"], ["A"] * 3)),
    "day texts of a sliced pyarrow level": with_index(pd.MultiIndex(
        levels=[["f"], pd.Index(pd.array(["1999-01-01", "2024-06-05", "2024-06-03"], dtype="str")[1:]), ["A"]],
        codes=[[0, 0], [0, 1], [0, 0]], names=["FLDS", "DATE", "ID"])),
    "a datetime level with a freq": with_index(pd.MultiIndex.from_arrays(
        [["f"] * 2, ["2024-06-03", "2024-06-02"], pd.date_range("2020", periods=2, freq="D")],
        names=["FLDS", "DATE", "ID"])),
    "a blank around a day text": with_index(arrays(["f"] * 2, ["2024-06-03", " 2024-06-04"], ["A"] * 2)),
    "non-ASCII digits": with_index(arrays(["f"] * 2, ["2024-06-03", "２０２４-06-04"], ["A"] * 2)),
}
DAILY_EDGES["attrs kept"] = daily_frame()
DAILY_EDGES["attrs kept"].attrs["source"] = {"vendor": "x"}


@pytest.mark.parametrize("case", list(DAILY_EDGES))
def test_daily_index_fast_path_at_the_edges_gives_the_steps_result(case):
    df = DAILY_EDGES[case]
    before = df.copy()
    ours = as_users_run(lambda: _clockwork.normalize_daily_index(df))
    same_daily(ours, steps_only(lambda: _clockwork.normalize_daily_index(df)))
    ASSERT_FRAME_EQUAL(df, before)


@pytest.mark.parametrize("dates", [["0999-12-31", "2024-06-03"], ["0100-01-01", "2024-06-03"]])
def test_day_texts_before_the_year_1000_warn_as_the_steps_do(dates):
    """Met first, pandas guesses no format from them and says so: read in place, they would not warn."""
    df = with_index(arrays(["f"] * len(dates), dates, ["A"] * len(dates)))
    (ours, our_warnings), _ = as_users_run(lambda: warned(lambda: _clockwork.normalize_daily_index(df)))
    (steps, step_warnings), _ = steps_only(lambda: warned(lambda: _clockwork.normalize_daily_index(df)))
    same_daily(ours, steps)
    assert our_warnings == step_warnings and len(step_warnings) == 1


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_daily_index_fast_path_against_the_steps(data):
    """Random (FLDS, DATE, ID) frames: texts or datetimes, missing rows, unused and unsorted levels."""
    rows = data.draw(st.integers(1, 30))
    dates = data.draw(st.sampled_from([
        ["2024-06-03", "2024-06-04", "2023-12-31"], ["2024-06-03 10:30", "2024-06-03 00:00", "2024-06-02 12:00"],
        ["06/03/2024", "06/04/2024", "12/31/2023"], ["2024-06-03T10:30+09:00", "2024-06-04T01:00+09:00"],
        list(pd.date_range("2024-03-09", periods=4, freq="7h", tz="America/New_York")),
        list(pd.date_range("2024-03-09", periods=4, freq="7h", unit="s"))]))
    ids = data.draw(st.sampled_from([["C", "A", "B"], [3, 1, 2], [3.5, -0.0], [True, False]]))
    pick = lambda pool, missing: st.lists(st.sampled_from(pool + [None] * missing), min_size=rows,   # noqa: E731
                                          max_size=rows)
    try:
        index = arrays(data.draw(pick(["PX_LAST", "PX_OPEN"], 1)), data.draw(pick(dates, 1)),
                       data.draw(pick(ids, 0)))
    except (TypeError, ValueError):
        return
    start = data.draw(st.integers(0, rows - 1))
    df = with_index(index[start:])
    if data.draw(st.booleans()):
        df = df.iloc[::-1]
    same_daily(as_users_run(lambda: _clockwork.normalize_daily_index(df)),
               steps_only(lambda: _clockwork.normalize_daily_index(df)))


@pytest.mark.filterwarnings("ignore:Could not infer format")
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(days=st.lists(st.dates(datetime.date(1000, 1, 1)), min_size=1, max_size=12),
       odd=st.lists(st.sampled_from(["0999-12-31", "2024-6-03", "2023-02-29", "2024-13-01", "2024-06-03 ",
                                     "20240603", "2024/06/03", "2024-06-31"]), max_size=1),
       stored=strategies.texts(), data=st.data())
def test_daily_index_day_texts_against_the_steps(days, odd, stored, data):
    """yyyy-mm-dd texts of any day from the year 1000 on (read in place), now and then one of another
    shape (an earlier year too), in each storage and layout of texts, repeated and unsorted across the rows."""
    texts = [f"{d.year:04d}-{d.month:02d}-{d.day:02d}" for d in days] + odd
    rows = data.draw(st.lists(st.sampled_from(texts), min_size=1, max_size=30))
    index = pd.MultiIndex.from_arrays([["PX_LAST"] * len(rows), stored(rows),
                                       [f"ID{i % 3}" for i in range(len(rows))]], names=["FLDS", "DATE", "ID"])
    df = with_index(index)
    same_daily(as_users_run(lambda: _clockwork.normalize_daily_index(df)),
               steps_only(lambda: _clockwork.normalize_daily_index(df)))


# --- warnings and flags: what a caller sees besides the result ------------------------------------

def test_strict_mode_compares_the_warnings_of_both_sides():
    # The steps' warnings reach the caller once, attributed to the caller's line, under its filters.
    with warnings.catch_warnings(record=True) as log:
        warnings.simplefilter("always")
        assert probe.fast_echo(1, "warn") == 1
    assert [(w.category, str(w.message), w.filename) for w in log] == [(UserWarning, "echo", __file__)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="echo"):
            probe.fast_echo(1, "warn")
    echo = r"""fast_echo warns \["UserWarning\('echo'\)"\]"""
    with pytest.raises(AssertionError, match=echo + r" where its steps warn \[\]"):
        probe.fast_echo(1, "fast warns")
    with pytest.raises(AssertionError, match=echo + " and then declines"):
        probe.fast_echo(1, "warn, decline")


def warned(call):
    """The outcome of a call, and every warning it raised (category, message), in order."""
    with warnings.catch_warnings(record=True) as log:
        warnings.simplefilter("always")
        result = outcome(call)
    return result, [(w.category, str(w.message)) for w in log]


def fragmented(frame, blocks=101):
    """The frame with `blocks` more columns, each in a block of its own (as inserts one by one leave them)."""
    frame = frame.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        for i in range(blocks):
            frame[f"extra{i}"] = float(i)
    return frame


def texts(dates):
    return with_index(arrays(["f"] * len(dates), dates, [f"ID{i}" for i in range(len(dates))]))


def event_frames(bar_times, bars_flags=True, calendar_flags=True, fragment=False):
    ny = "America/New_York"
    releases = pd.to_datetime(["2024-06-03 08:30:45", "2024-06-07 08:30:00"]).tz_localize(ny)
    cal = pd.DataFrame({"EVENT_NAME": ["CPI", "NFP"], "ACTUAL": 1.0, "event_datetime": releases})
    times = pd.to_datetime(bar_times).tz_localize(ny).as_unit("ns")
    bars = pd.DataFrame({"security": ["F1"] * len(times), "datetime": times, "key": ["a"] * len(times),
                         "close": np.arange(len(times), dtype=float)})
    bars = fragmented(bars) if fragment else bars
    return (bars.set_flags(allows_duplicate_labels=bars_flags), cal.set_flags(allows_duplicate_labels=calendar_flags))


def around_events(bar_times, **options):
    return barfeed.filter_bars_around_events(*event_frames(bar_times, **options), -2, 2)


# Inputs whose warnings depend on more than the values a fast path converts or the columns it
# makes: pandas' "could not infer format" warning (only where a column holds two texts or more,
# and per call, not per distinct value), and its fragmentation warning on every insert into a
# frame of over 100 blocks, which the steps' reset_index makes.
WARNING_CASES = {
    "one text the format guess refuses, on six rows": lambda: _clockwork.normalize_daily_index(texts(["6/3/24"] * 6)),
    "the same on sixty rows (pandas converts the one value once)":
        lambda: _clockwork.normalize_daily_index(texts(["6/3/24"] * 60)),
    "a text pandas refuses after its warning":
        lambda: _clockwork.normalize_daily_index(texts(["2024-13-01", "2024-06-04"])),
    "two texts the format guess refuses": lambda: _clockwork.normalize_daily_index(texts(["6/3/24", "6/4/24"])),
    "through coerce_historical_ohlcv": lambda: coerce.coerce_historical_ohlcv(texts(["6/3/24"] * 6), freq="1D"),
    "a fragmented daily frame": lambda: _clockwork.normalize_daily_index(fragmented(daily_frame())),
    "fragmented bars": lambda: around_events(["2024-06-03 08:31", "2024-06-07 08:29"], fragment=True),
}


@pytest.mark.parametrize("case", list(WARNING_CASES))
def test_a_call_warns_as_its_steps_do(case):
    call = WARNING_CASES[case]
    (ours, our_warnings), _ = as_users_run(lambda: warned(call))
    (steps, steps_warnings), _ = steps_only(lambda: warned(call))
    assert_same(ours, steps)
    assert our_warnings == steps_warnings
    assert warned(call)[1] == steps_warnings   # and strict mode, which runs both, shows the steps' alone


def flagged(frame):
    return frame.set_flags(allows_duplicate_labels=False)


class FlaggedFigis(FigiService):
    def _field_frame(self, ids, column, item):
        return flagged(super()._field_frame(ids, column, item))


def flagged_bars(monkeypatch):
    import bloomberg.bquant.intraday as bqia
    get_bars = bqia.get_bars
    monkeypatch.setattr(bqia, "get_bars", lambda **kw: flagged(get_bars(**kw)))
    return descriptions_call()


# Frames with allows_duplicate_labels=False reaching each fast path that takes frames: pandas hands
# the flag on to its results and refuses duplicate labels under it, and so must each call.
FLAG_CASES = {
    "bars meeting two grid points of one event (the steps' DuplicateLabelError)":
        lambda m: around_events(["2024-06-03 08:31", "2024-06-03 08:29"], bars_flags=False),
    "bars meeting one grid point": lambda m: around_events(["2024-06-03 08:31", "2024-06-05 08:29"], bars_flags=False),
    "the flag on the calendar": lambda m: around_events(["2024-06-03 08:31", "2024-06-07 08:29"], calendar_flags=False),
    "the event grid of a flagged calendar":
        lambda m: barfeed.get_event_metadata(event_frames([], calendar_flags=False)[1], -2, 2),
    "a daily frame": lambda m: _clockwork.normalize_daily_index(flagged(daily_frame(("2024-06-03", "2024-06-04")))),
    "a daily frame whose times collapse into duplicate days": lambda m: _clockwork.normalize_daily_index(
        flagged(daily_frame())),
    "a calendar answer": lambda m: ecocal.get_eco_calendar_data(CalendarService([flagged(calendar_frame(RELEASES))]),
                                                                "JP", "2023-01-01", "2023-12-31",
                                                                event_timezone="America/New_York"),
    "a FIGI answer": lambda m: (m.setattr(ecocal, "bq", FlaggedFigis(FIGI_IDS, ["BBG1", "BBG2", "BBG3"])),
                                ecocal.get_id_to_figi_mapping(FIGI_IDS))[1],
    "an id mapping answer": lambda m: (m.setattr(barfeed, "bq", FlaggedFigis(["spx index", "AAPL US Equity"],
                                                                             ["BBG1", "BBG2"])),
                                       id_mapping_call())[1],
    "intraday bars": flagged_bars,
}


@pytest.mark.parametrize("case", list(FLAG_CASES))
def test_a_frame_with_its_own_flags_gives_the_steps_result(monkeypatch, case):
    call = lambda: FLAG_CASES[case](monkeypatch)   # noqa: E731
    ours, steps = as_users_run(call), steps_only(call)
    assert_same(ours, steps)
    if isinstance(ours[0], FRAME):
        assert ours[0].flags == steps[0].flags
