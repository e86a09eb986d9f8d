"""The judges of the tests' strict mode (VELMOR_FAST_PATHS_STRICT=1).

Each tells whether a fast path's result is the one its steps give, as a
caller could tell them apart: True when they are the same, else an
AssertionError that says how they differ. ``==`` is not enough: it ignores
``fold`` (the repeated hour of a fall-back), compares zoned values by instant
whatever their zone, numpy values whatever their unit, None and NaN as the
same missing value, and floats within a tolerance in pandas' frame
comparison. The package calls them only in strict mode.
"""
import datetime as _dt
import math

_ABSENT = object()
# Values of these types are told apart by == alone.
_PLAIN = (str, int, bool, type(None), bytes)


def _differ(a, b, how):
    raise AssertionError(f"{a!r} and {b!r} differ in {how}")


def _same_attribute(a, b, name):
    x, y = getattr(a, name, _ABSENT), getattr(b, name, _ABSENT)
    if x is y or (x is not _ABSENT and y is not _ABSENT and x == y):
        return True
    _differ(a, b, name)


def _fields(value, cls, names):
    # The fields as the object holds them, whatever a subclass's properties say.
    return tuple(getattr(cls, n).__get__(value) for n in names)


def same_value(a, b):
    """The same object, or equal by ==."""
    if a is b or a == b:
        return True
    raise AssertionError(f"{a!r} != {b!r}")


def same_object(a, b):
    """The same object, or values of the very same type that agree in every
    field that can tell them apart: a time's or datetime's fields and `fold`
    and the identity of its tzinfo; a pandas Timestamp's or Timedelta's
    nanoseconds and unit; a numpy scalar's dtype; a float's bits (NaN is
    NaN); a zone only as the very same object; lists and tuples item by item;
    else ==."""
    if a is b:
        return True
    kind = type(a)
    if kind is not type(b):
        _differ(a, b, "type")
    if kind in _PLAIN:
        if a == b:
            return True
        _differ(a, b, "value")
    if isinstance(a, _dt.tzinfo):
        _differ(a, b, "identity (a zone is the very object its steps give)")
    if isinstance(a, float):
        x, y = float(a), float(b)
        if math.isnan(x) and math.isnan(y):
            return True
        if x != y or math.copysign(1.0, x) != math.copysign(1.0, y):
            _differ(a, b, "value")
        return _same_attribute(a, b, "dtype")
    if kind is list or kind is tuple:
        n = len(a)
        if len(b) != n:
            _differ(a, b, "length")
        for i in range(n):
            same_object(a[i], b[i])
            if len(a) != n or len(b) != n:
                _differ(a, b, "length")
        return True
    if isinstance(a, _dt.time):
        if _fields(a, _dt.time, ("hour", "minute", "second", "microsecond")) != \
                _fields(b, _dt.time, ("hour", "minute", "second", "microsecond")):
            _differ(a, b, "value")
        if _fields(a, _dt.time, ("fold",)) != _fields(b, _dt.time, ("fold",)):
            _differ(a, b, "fold")
        if _dt.time.tzinfo.__get__(a) is not _dt.time.tzinfo.__get__(b):
            _differ(a, b, "tzinfo")
        return kind is _dt.time or (_same_attribute(a, b, "nanosecond") and _same_attribute(a, b, "unit"))
    if isinstance(a, _dt.date):
        if _fields(a, _dt.date, ("year", "month", "day")) != _fields(b, _dt.date, ("year", "month", "day")):
            _differ(a, b, "value")
        if isinstance(a, _dt.datetime):
            clock = ("hour", "minute", "second", "microsecond")
            if _fields(a, _dt.datetime, clock) != _fields(b, _dt.datetime, clock):
                _differ(a, b, "value")
            if _fields(a, _dt.datetime, ("fold",)) != _fields(b, _dt.datetime, ("fold",)):
                _differ(a, b, "fold")
            if _dt.datetime.tzinfo.__get__(a) is not _dt.datetime.tzinfo.__get__(b):
                _differ(a, b, "tzinfo")
        if kind is _dt.date or kind is _dt.datetime:
            return True
        # A subclass (pandas' Timestamp) may carry more than the fields.
        _same_attribute(a, b, "nanosecond")
        _same_attribute(a, b, "unit")
    elif isinstance(a, _dt.timedelta) and kind is not _dt.timedelta:
        _same_attribute(a, b, "nanoseconds")
        _same_attribute(a, b, "unit")
    else:
        _same_attribute(a, b, "dtype")  # numpy scalars: the unit of a datetime64, ...
    if a == b:
        return True
    _differ(a, b, "value")


def _same_cells(a, b):
    return same_object(a.to_numpy(dtype=object).tolist(), b.to_numpy(dtype=object).tolist())


def same_frame(a, b):
    """Two DataFrames: pandas.testing.assert_frame_equal with exact values,
    their flags, then every cell and index label by same_object, and a zoned
    column's zone as the very same object."""
    import pandas.testing

    # Flags go with a frame through pandas' operations, and are checked by
    # them; the rest is compared on frames of the same data with the default
    # flags (pandas refuses to take a column of one that holds duplicate
    # labels and does not allow them, which its own steps can give).
    if a.flags != b.flags:
        _differ(a, b, f"flags ({a.flags} and {b.flags})")
    if not a.flags.allows_duplicate_labels:
        a, b = type(a)(a), type(b)(b)
    pandas.testing.assert_frame_equal(a, b, check_exact=True)
    # Equal dtypes may hold different zone objects (the same zone by name).
    for x, y in zip(list(a.dtypes), list(b.dtypes)):
        if getattr(x, "tz", _ABSENT) is not getattr(y, "tz", _ABSENT):
            _differ(a, b, "the zone object of a column")
    return _same_cells(a.index, b.index) and _same_cells(a, b)


def _same_index(x, y):
    import pandas.testing

    pandas.testing.assert_index_equal(x, y, exact=True, check_exact=True)
    fx, fy = getattr(x, "freq", None), getattr(y, "freq", None)
    if fx is fy or (fx is not None and fy is not None and fx == fy):
        return True
    raise AssertionError(f"the levels {x!r} and {y!r} differ in freq")


def same_frame_and_index(a, b):
    """same_frame, and how the index is made: a MultiIndex's levels (class,
    dtype, values, freq) and row codes (dtype too), and the columns' class,
    dtype and name; the levels are observable (df.index.levels) though equal
    frames may differ in them."""
    same_frame(a, b)
    levels, codes = [], []
    for frame in (a, b):
        index = frame.index
        try:
            levels.append(index.levels)
        except AttributeError:
            return True  # not a MultiIndex: nothing more to compare
        codes.append(index.codes)
    if len(levels[0]) != len(levels[1]):
        raise AssertionError("the indexes differ in their number of levels")
    for i, (x, y, cx, cy) in enumerate(zip(*levels, *codes)):
        _same_index(x, y)
        if not (cx.dtype == cy.dtype and len(cx) == len(cy) and cx.__eq__(cy).all()):
            raise AssertionError(f"the row codes of level {i} differ: {cx!r} and {cy!r}")
    return _same_index(a.columns, b.columns)


# Warnings, as strict mode records them around each side of a call: every
# warning raised (whatever the filters say), as warnings.WarningMessage.

def _shown(log):
    return [f"{w.category.__name__}({str(w.message)!r})" for w in log]


def same_warnings(where, fast, steps):
    """True when the fast path raised the warnings its steps raise: the same
    categories and messages, as many, in the same order."""
    if [(w.category, str(w.message)) for w in fast] == [(w.category, str(w.message)) for w in steps]:
        return True
    raise AssertionError(f"the fast path of {where} warns {_shown(fast)} where its steps warn {_shown(steps)}")


def declined_quietly(where, log):
    """True when a fast path that declined raised no warning: its steps, which
    run then, raise their own, and the caller would see both."""
    if not log:
        return True
    raise AssertionError(f"the fast path of {where} warns {_shown(log)} and then declines")


def warn_again(log):
    """Raises recorded warnings again as they were raised: the same warning
    objects, attributed to the same file and line, with the module and
    registry warnings.warn took from the globals there (those of that line's
    frame where it is one of the running stack, else of the loaded module of
    that file), under the filters now in force (an "error" filter raises the
    first it meets)."""
    import sys
    import warnings

    frames = {}
    frame = sys._getframe(1)
    while frame is not None:
        frames.setdefault((frame.f_code.co_filename, frame.f_lineno), frame.f_globals)
        frame = frame.f_back
    for w in log:
        space = frames.get((w.filename, w.lineno))
        if space is None:
            space = next((vars(m) for m in list(sys.modules.values())
                          if getattr(m, "__file__", None) == w.filename), None)
        if space is None:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno, source=w.source)
        else:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno, space.get("__name__", "<string>"),
                                   space.setdefault("__warningregistry__", {}), source=w.source)
    return True


# A fast path's guard, as the package hands it here: one link per name or
# attribute on the way of a declared path, (parent, namespace, name, value,
# path, declared), where parent is the index of the link it is an attribute of
# (-1 for a name looked up in namespace, then the built-ins), value is the
# object recorded at load, and declared is false for a link that is only a
# prefix of the declared paths (pd and pd.Series of "pd.Series.apply"). The
# first link's namespace is the declaring module's.

def _same_name(declared, name):
    return declared is name or (isinstance(name, str) and str.__eq__(declared, name) is True)


def _prefix(links, namespace):
    """"module:" for a namespace other than the declaring module's."""
    module = namespace.get("__name__")
    if isinstance(module, str) and (not links or namespace is not links[0][1]):
        return module + ":"
    return ""


def guarded_paths(guards):
    """{fast path: ["pd", "pd.to_datetime", "module:dt", ...]} in declaration order."""
    return {where: [_prefix(links, space) + path for _, space, _, _, path, _ in links]
            for where, links in guards.items()}


_IMMUTABLETYPE = 1 << 8   # Py_TPFLAGS_IMMUTABLETYPE


def patchable(owner):
    """Whether a caller can change what the steps read of `owner` (a module or
    a class): a module always (its namespace is a dict anyone can write); a
    class unless its type is immutable (Py_TPFLAGS_IMMUTABLETYPE: the
    built-in and other static types such as int, str and datetime, NumPy's
    and pandas' compiled classes, and heap types made immutable). So every
    class written in Python is one: pandas' (DataFrame, Series, Timestamp,
    NaTType, the arrays), pytz's zones, the standard library's, a caller's
    own."""
    if isinstance(owner, type):
        return not type.__dict__["__flags__"].__get__(owner) & _IMMUTABLETYPE
    return isinstance(owner, type(_dt))


def _declarable(owner):
    """How a guard declares a module or class that no declared path reaches:
    "module:Class" looks the class up in the module that defines it."""
    if isinstance(owner, type):
        return f"{type.__dict__['__module__'].__get__(owner)}:{type.__dict__['__qualname__'].__get__(owner)}"
    return f"{owner.__name__}:"


def check_covered(where, links, lookups):
    """True when the guard declares every lookup of the steps: each
    (namespace dict, name) of a module name, and each (module or class, name)
    they read (an attribute, or the dunder of an operator or item access) of
    a module or class a caller can patch (`patchable`), whether or not a
    declared path leads to it; else an AssertionError naming all that is
    missing."""
    missing = []
    for owner, name in lookups:
        if type(owner) is dict:
            if not any(parent < 0 and s is owner and _same_name(n, name) for parent, s, n, *_ in links):
                missing.append(f"the name {_prefix(links, owner)}{name}")
            continue
        if not patchable(owner):
            continue
        reached = [i for i, link in enumerate(links) if link[3] is owner]
        if not any(parent in reached and _same_name(n, name) for parent, _, n, *_ in links):
            if reached:
                missing.append(f"the attribute {links[reached[0]][4]}.{name}")
            else:
                declarable = _declarable(owner)
                missing.append(f"the attribute {declarable}{'' if declarable.endswith(':') else '.'}{name}")
    if missing:
        raise AssertionError(f"the steps of {where} look up {', '.join(missing)}, "
                             "which the guard of its fast path does not declare")
    return True


def fast_paths_off():
    """{fast path: why} for every fast path of the loaded modules that is off
    for good: a name its steps look up did not resolve at load, or a function
    of pandas, NumPy or pytz that it calls itself is missing from the installed
    release. Those functions run their steps; everything else is unchanged."""
    import ctypes

    frame = next((line.split(None, 5)[-1].strip() for line in open("/proc/self/maps")
                  if "libvelmor_frame" in line), None)
    if frame is None:   # no module of the package is loaded yet
        return {}
    listing = ctypes.PyDLL(frame).velmor_fast_paths_off
    listing.restype = ctypes.py_object
    listing.argtypes = ()
    return listing()
