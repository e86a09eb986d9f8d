"""Random and hostile calls of every native function and method.

Every function of the package's function type in every native module of the
package and in the probe module, and every such function of their classes, is
called with random argument counts and keyword mixes (known names, unknown
names, names that repeat a positional), subclasses of the typed kinds, None,
and hostile objects whose dunders raise, return the wrong kind, grow or clear
the containers they sit in, or rebind a global of the module being called.
Module globals may also be rebound just before a call. Any exception is a
fine outcome except SystemError and the strict mode's verdict on a fast path
of the package (it differs from its steps, or its guard leaves out a name
they read); a crash is the other failure.

The fuzzing runs in a child process, so that a crash fails the test with the
seed and the call that crashed (each call is logged before it is made). To
fuzz longer, replay a run, or fuzz the callables whose names contain a text:
    VELMOR_FUZZ_EXAMPLES=2000 VELMOR_FUZZ_SEED=123 VELMOR_FUZZ_ONLY=ledgerbook pytest tests/test_fuzz.py
"""
import contextlib
import importlib
import importlib.machinery
import inspect
import os
import random
import signal
import subprocess
import sys
import time
import traceback
from datetime import timedelta
from pathlib import Path

import pytest
from hypothesis import HealthCheck, example, given, seed, settings
from hypothesis import strategies as st

# Examples per callable: about 70 callables, the whole run in a few seconds.
EXAMPLES = int(os.environ.get("VELMOR_FUZZ_EXAMPLES", "30"))
PROBE = "velmor_frame_probe"
# Draws (random seed, size) of calls that once failed, run first for their callable in every run.
PINNED = {
    # try_lookup(10**40, -(10**100), []): a name lookup's NameError once read a non-str name as a str
    "velmor_frame_probe.try_lookup": [(23272, 0)],
}


# --- the hostile objects ------------------------------------------------------------------------

class Escape(BaseException):
    """Not an Exception: code that catches the Exception family must let it pass."""


RAISED = (ValueError, TypeError, KeyError, AttributeError, RecursionError, MemoryError, Escape)
# What a dunder may return in place of the right kind.
WRONG = (None, "text", 1.5, 10**30, -1, NotImplemented, b"bytes", [1], {"k": "v"}, ("t",))


class Context:
    """One example's state: what hostile objects may touch, and whether they may act."""

    def __init__(self, module):
        self.module = module
        self.containers = []  # every list and dict built for the example
        self.armed = False  # actions run only inside the call under test
        self.budget = 40  # actions of all objects together, so no call runs forever


class Action:
    """What one dunder does when armed: the default after a side effect, or something else."""

    def __init__(self, kind, arg, times, ctx, rebound=None):
        self.kind, self.arg, self.times, self.ctx, self.rebound = kind, arg, times, ctx, rebound

    def run(self, owner, default, args, kwargs):
        ctx = self.ctx
        if not ctx.armed or self.times <= 0 or ctx.budget <= 0:
            return default(*args, **kwargs)
        self.times -= 1
        ctx.budget -= 1
        if self.kind == "raise":
            raise RAISED[self.arg % len(RAISED)]("hostile")
        if self.kind == "wrong":
            return WRONG[self.arg % len(WRONG)]
        if self.kind == "rebind":
            name, value = self.rebound
            vars(ctx.module)[name] = value
        elif ctx.containers:
            target = ctx.containers[self.arg % len(ctx.containers)]
            if self.kind == "grow":
                if isinstance(target, list):
                    target.extend([owner, "x", 1] * 11)
                else:
                    for i in range(9):
                        target[f"grown{i}_{ctx.budget}"] = owner
            else:  # "clear"
                target.clear()
        return default(*args, **kwargs)


# What each dunder does on a hostile object whose base has no such dunder, when it does not act.
OBJECT_DEFAULTS = {
    "__eq__": lambda self, other: self is other,
    "__hash__": lambda self: id(self) >> 4,
    "__str__": lambda self: "hostile",
    "__repr__": lambda self: "Hostile()",
    "__format__": lambda self, spec: format("hostile", spec),
    "__index__": lambda self: 1,
    "__int__": lambda self: 2,
    "__float__": lambda self: 1.5,
    "__bool__": lambda self: True,
    "__len__": lambda self: 1,
    "__iter__": lambda self: iter(("a", "b")),
    "__getitem__": lambda self, key: ("a", "b")[key] if isinstance(key, int) else "item",  # ends iteration
    "__contains__": lambda self, key: False,
    "__call__": lambda self, *args, **kwargs: "called",
    "__enter__": lambda self: self,
    "__exit__": lambda self, *exc: False,
    "__getattr__": lambda self, name: _raise(AttributeError(name)),
}


def _raise(error):
    raise error


DUNDERS = tuple(OBJECT_DEFAULTS)
_classes = {}


def hostile_class(base, names):
    """A subclass of base overriding exactly the dunders in names, each acting on its plan."""
    key = (base, names)
    if key in _classes:
        return _classes[key]
    ns = {"__slots__": ("plan",)} if base is object else {}

    def method(name):
        def dunder(self, *args, **kwargs):
            default = getattr(super(cls, self), name, None) or OBJECT_DEFAULTS[name].__get__(self)
            action = object.__getattribute__(self, "plan").get(name)
            return action.run(self, default, args, kwargs) if action else default(*args, **kwargs)
        dunder.__name__ = name
        return dunder

    for name in names:
        ns[name] = method(name)
    if "__eq__" in names and "__hash__" not in names:
        ns["__hash__"] = base.__hash__
    cls = type(f"Hostile{base.__name__.capitalize()}", (base,), ns)
    _classes[key] = cls
    return cls


# Plain subclasses of the typed kinds.
class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


SUBCLASSES = {str: StrSub, list: ListSub, dict: DictSub, int: IntSub, float: FloatSub}


# --- values as recipes: built for a call, written as text for a report ----------------------------
# A recipe is a tuple of plain values (Hypothesis can shrink it and print it):
#   ("lit", value)                       None, bool, int, float, str, bytes
#   ("sub", kind, value)                 StrSub/IntSub/FloatSub of value
#   ("hostile", base, value, plan)       hostile_class(base, ...) of value; plan: ((dunder, action), ...)
#   ("list"|"tuple"|"listsub", items), ("dict"|"dictsub", ((key, value), ...))
#   ("type", name), ("global", name), ("pandas", name)
# An action: (kind, arg, times, rebound) with rebound (global name, recipe) for "rebind".

TYPES = {t.__name__: t for t in (str, int, float, dict, list, tuple, object, type, bool, ValueError, KeyError,
                                 TypeError, Exception, BaseException, Escape, SystemExit, StrSub, DictSub)}

_PANDAS = None


def pandas_values():
    global _PANDAS
    if _PANDAS is None:
        import pandas as pd
        days = pd.date_range("2024-01-02", periods=3, freq="D", name="DATE")
        minutes = pd.date_range("2024-01-02 09:30", periods=3, freq="min")
        ohlcv = {"open": [1.0, 2.0, 3.0], "high": [2.0, 3.0, 4.0], "low": [0.5, 1.0, 2.0],
                 "close": [1.5, 2.5, 3.5], "volume": [10, 20, 30]}
        px = {"PX_OPEN": [1.0, 2.0, 3.0], "PX_LAST": [1.5, 2.5, 3.5], "PX_VOLUME": [10, 20, 30]}
        tickers = pd.MultiIndex.from_product([["AAPL US Equity"], minutes], names=["ticker", "DATETIME"])
        _PANDAS = {
            "daily_frame": pd.DataFrame(ohlcv, index=days),
            "intraday_frame": pd.DataFrame(ohlcv, index=minutes),
            "aware_frame": pd.DataFrame(px, index=minutes.tz_localize("America/New_York")),
            "ticker_frame": pd.DataFrame(px, index=tickers),
            "empty_frame": pd.DataFrame(),
            "naive_index": minutes,
            "aware_index": minutes.tz_localize("Asia/Shanghai"),
            "time_series": pd.Series(minutes),
            "timestamp": pd.Timestamp("2024-01-02 10:00"),
        }
    return _PANDAS


def build(recipe, ctx):
    tag = recipe[0]
    if tag == "lit":
        return recipe[1]
    if tag == "sub":
        return SUBCLASSES[TYPES[recipe[1]]](recipe[2])
    if tag == "hostile":
        _, base_name, value, plan = recipe
        base = TYPES[base_name]
        cls = hostile_class(base, tuple(sorted(name for name, _ in plan)))
        obj = object.__new__(cls) if base is object else cls(value)
        actions = {}
        for name, action in plan:
            if action:
                kind, arg, times, rebound = action
                built = (rebound[0], build(rebound[1], ctx)) if rebound else None
                actions[name] = Action(kind, arg, times, ctx, built)
        object.__setattr__(obj, "plan", actions)
        if base is list:
            obj.extend(build(r, ctx) for r in value)
            ctx.containers.append(obj)
        elif base is dict:
            _fill(obj, value, ctx)
            ctx.containers.append(obj)
        return obj
    if tag in ("list", "tuple", "listsub"):
        items = [build(r, ctx) for r in recipe[1]]
        if tag == "tuple":
            return tuple(items)
        out = ListSub(items) if tag == "listsub" else items
        ctx.containers.append(out)
        return out
    if tag in ("dict", "dictsub"):
        out = DictSub() if tag == "dictsub" else {}
        _fill(out, recipe[1], ctx)
        ctx.containers.append(out)
        return out
    if tag == "type":
        return TYPES[recipe[1]]
    if tag == "global":
        return vars(ctx.module).get(recipe[1])
    if tag == "pandas":
        value = pandas_values()[recipe[1]]
        return value.copy() if hasattr(value, "copy") else value
    raise AssertionError(recipe)


def _fill(d, pairs, ctx):
    for k, v in pairs:
        with contextlib.suppress(Exception):  # a key that cannot be hashed is left out
            d[build(k, ctx)] = build(v, ctx)


def describe(recipe):
    tag = recipe[0]
    if tag == "lit":
        return repr(recipe[1])
    if tag == "sub":
        return f"{SUBCLASSES[TYPES[recipe[1]]].__name__}({recipe[2]!r})"
    if tag == "hostile":
        _, base, value, plan = recipe
        shown = f"[{', '.join(map(describe, value))}]" if base == "list" else (
            "{" + ", ".join(f"{describe(k)}: {describe(v)}" for k, v in value) + "}" if base == "dict" else
            repr(value))
        acts = ", ".join(f"{name}={_describe_action(a)}" if a else name for name, a in plan)
        return f"Hostile[{base}]({shown if base != 'object' else ''}; {acts})"
    if tag in ("list", "listsub"):
        inner = f"[{', '.join(map(describe, recipe[1]))}]"
        return inner if tag == "list" else f"ListSub({inner})"
    if tag == "tuple":
        return f"({', '.join(map(describe, recipe[1]))},)"
    if tag in ("dict", "dictsub"):
        inner = "{" + ", ".join(f"{describe(k)}: {describe(v)}" for k, v in recipe[1]) + "}"
        return inner if tag == "dict" else f"DictSub({inner})"
    if tag == "type":
        return recipe[1]
    if tag == "global":
        return f"<module global {recipe[1]}>"
    if tag == "pandas":
        return f"<{recipe[1]}>"
    return repr(recipe)


def _describe_action(action):
    kind, arg, times, rebound = action
    if kind == "raise":
        what = RAISED[arg % len(RAISED)].__name__
    elif kind == "wrong":
        what = repr(WRONG[arg % len(WRONG)])
    elif kind == "rebind":
        what = f"{rebound[0]} = {describe(rebound[1])}"
    else:
        what = f"container {arg}"
    return f"{kind}({what}) x{times}"


# --- strategies -----------------------------------------------------------------------------------

GENERIC_TEXTS = ["", " ", ".", ":", "A.b", " a.B ", "1m", "5min", "1d", "D", "1H", "UTC", "America/New_York",
                 "AAPL US Equity", "600036.SH", "招商银行", "ß", "\x00", "\ud800", "x" * 300, "velmor:qmt:",
                 "2024-01-02", "2024-01-09 10:00", "ok", "error", "data", "ping", "nan", "inf", "-1"]


def text_pool(module, names):
    """Texts the module works with, so calls reach past the first lookup."""
    pool = set(GENERIC_TEXTS) | set(names)

    def add(value, depth):
        if isinstance(value, str):
            pool.add(value)
        elif depth and isinstance(value, dict):
            for k, v in list(value.items())[:40]:
                add(k, depth - 1)
                add(v, depth - 1)
        elif depth and isinstance(value, (list, tuple, set, frozenset)):
            for v in list(value)[:40]:
                add(v, depth - 1)

    for name, value in vars(module).items():
        if not name.startswith("__"):
            add(value, 2)
    return sorted(pool)


class Recipes:
    """Draws recipes from a seeded random source. Hypothesis draws the seed and a size for each
    example, so a failing example shrinks towards the smallest size that still fails."""

    ACTIONS = ("raise", "wrong", "grow", "clear", "rebind")
    CHARS = "aZ09._: -/\u00e9\u62db\U0001f600\x00\ud800"
    NUMBERS = (0, 1, -1, 2, 5, 60, 2**31, 2**63, -(2**63) - 1, 10**40, -(10**100), 0.0, -0.0, 1.5, 30.0, 1e308,
               float("nan"), float("inf"), float("-inf"))

    def __init__(self, rng, size, texts, global_names):
        self.rng, self.size, self.texts, self.global_names = rng, size, texts, global_names

    def text(self):
        rng = self.rng
        if rng.random() < 0.8:
            return rng.choice(self.texts)
        return "".join(rng.choice(self.CHARS) for _ in range(rng.randrange(6)))

    def number(self):
        rng = self.rng
        return rng.choice(self.NUMBERS) if rng.random() < 0.6 else rng.choice(
            (rng.randrange(-5, 100), rng.uniform(-1e6, 1e6), rng.randrange(2**70)))

    def plain(self):
        rng = self.rng
        kind = rng.randrange(10)
        if kind == 0:
            return ("lit", rng.choice((None, True, False, b"", b"b\xff")))
        if kind <= 2:
            return ("lit", self.number())
        if kind <= 4:
            return ("lit", self.text())
        if kind == 5:
            sub = rng.choice(("str", "str", "int", "float"))
            return ("sub", sub, self.text() if sub == "str" else (
                rng.randrange(-3, 2**65) if sub == "int" else float(self.number())))
        if kind == 6:
            return ("type", rng.choice(sorted(TYPES)))
        if kind == 7:
            return ("pandas", rng.choice(sorted(pandas_values())))
        if kind == 8 and self.global_names:
            return ("global", rng.choice(self.global_names))
        return ("lit", None)

    def value(self, depth=2):
        """Any argument: plain values, subclasses, hostile objects, containers of them."""
        rng = self.rng
        if depth <= 0 or rng.random() < 0.55:
            return self.plain()
        width = rng.randrange(self.size + 1)
        kind = rng.randrange(8)
        if kind <= 1:
            return (rng.choice(("list", "tuple", "listsub")), tuple(self.value(depth - 1) for _ in range(width)))
        if kind == 2:
            return (rng.choice(("dict", "dictsub")), self.pairs(width, depth - 1))
        base = rng.choice(("object", "object", "str", "str", "int", "float", "list", "dict"))
        if base == "list":
            content = tuple(self.value(depth - 1) for _ in range(width))
        elif base == "dict":
            content = self.pairs(width, depth - 1)
        elif base == "str":
            content = self.text()
        elif base == "object":
            content = None
        else:
            content = rng.randrange(-3, 2**65) if base == "int" else float(self.number())
        return ("hostile", base, content, self.plan(depth))

    PANDAS_KINDS = {"frame": ("daily_frame", "intraday_frame", "aware_frame", "ticker_frame", "empty_frame"),
                    "index": ("naive_index", "aware_index", "time_series"), "timestamp": ("timestamp",)}

    def typed(self, kinds, depth=2, exact=7):
        """A value of one of the kinds a parameter declares: mostly the kind itself (typed
        parameters take exactly their type), else a subclass of it or a hostile subclass; containers
        of such; now and then anything at all."""
        rng = self.rng
        kind = rng.choice(kinds)
        if kind == "any" or rng.random() < 0.1:
            return self.value(depth)
        if kind == "none":
            return ("lit", None)
        if kind in self.PANDAS_KINDS:
            return ("pandas", rng.choice(self.PANDAS_KINDS[kind]))
        form = rng.randrange(10)
        if kind in ("list", "dict"):
            width = rng.randrange(self.size * 2 + 1)
            if kind == "list":
                content = tuple(self.typed(["str"], depth - 1, 4) for _ in range(width))
            else:
                content = tuple((self.typed(["str"], depth - 1, 4), self.typed(["str", "any"], depth - 1, 4))
                                for _ in range(width))
            if form < exact:
                return (kind, content)
            if form < exact + 1:
                return (kind + "sub", content)
            return ("hostile", kind, content, self.plan(depth))
        if kind == "bool":
            return ("lit", rng.random() < 0.5) if form < 8 else self.value(depth)
        if kind == "str":
            value = self.text()
        elif kind == "int":
            value = int(rng.choice((0, 1, -1, 5, 2**63, 10**30, rng.randrange(-10, 1000))))
        else:
            value = float(self.number())
        if form < exact or depth <= 0:
            return ("lit", value)
        if form < exact + 1:
            return ("sub", kind, value)
        return ("hostile", kind, value, self.plan(depth))

    def pairs(self, width, depth):
        return tuple((self.key(depth), self.value(depth)) for _ in range(width))

    def key(self, depth):
        # Keys that collide with the texts the module looks up, so their dunders run.
        if self.rng.random() < 0.5:
            return ("lit", self.text())
        return self.value(depth)

    PROTOCOLS = (("__enter__", "__exit__"), ("__call__",), ("__iter__",), ("__len__", "__getitem__"),
                 ("__index__",), ("__float__",), ("__bool__",), ("__eq__", "__hash__"), ("__str__", "__format__"))

    def plan(self, depth):
        """Dunders that act (one to three) and dunders that only make the object fit a protocol
        (callable, context manager, iterable...) and behave."""
        rng = self.rng
        names = rng.sample(DUNDERS, 1 + rng.randrange(min(self.size, 2) + 1))
        plain = [name for group in rng.sample(self.PROTOCOLS, rng.randrange(3)) for name in group]
        return tuple(sorted([(name, self.action(depth)) for name in names] +
                            [(name, None) for name in plain if name not in names]))

    def action(self, depth, kinds=ACTIONS):
        rng = self.rng
        kind = rng.choice(kinds)
        if kind == "rebind":
            if depth < 2 or not self.global_names:
                kind = "raise"
            else:
                return ("rebind", 0, 1, (rng.choice(self.global_names), self.value(depth - 1)))
        return (kind, rng.randrange(10), rng.randrange(1, 4), None)

    def keyword(self, names):
        rng = self.rng
        name = rng.choice(names)
        kind = rng.randrange(4)
        if kind <= 1:
            return ("lit", name)
        if kind == 2:
            return ("sub", "str", name)
        plan = (rng.choice(("__eq__", "__hash__")), self.action(0, ("raise", "wrong", "grow")))
        return ("hostile", "str", name, (plan,))


# --- the callables ----------------------------------------------------------------------------------

class Target:
    """One callable: a module function, or a function of a class (then self comes first)."""

    def __init__(self, module, qualname, func, cls=None, prop=False):
        self.module, self.qualname, self.func, self.cls, self.prop = module, qualname, func, cls, prop
        self.name = f"{module.__name__}.{qualname}"
        try:
            self.parameters = list(inspect.signature(func).parameters.values())
        except (TypeError, ValueError):
            self.parameters = []
        self.params = [p.name for p in self.parameters]


def kinds_of(annotation):
    """The kinds of value an annotation admits, from its text: ["str", "none"] for Optional[str]."""
    if annotation is inspect.Parameter.empty:
        return ["any"]
    text = str(annotation).strip()
    for wrapper, extra in (("Optional[", ["none"]), ("Union[", [])):
        if text.startswith(wrapper) and text.endswith("]"):
            parts, depth, start = [], 0, 0
            inner = text[len(wrapper):-1]
            for i, ch in enumerate(inner + ","):
                depth += ch == "["
                depth -= ch == "]"
                if ch == "," and depth == 0:
                    parts.append(inner[start:i])
                    start = i + 1
            return [k for part in parts for k in kinds_of(part)] + extra
    for prefix, kind in (("str", "str"), ("int", "int"), ("float", "float"), ("bool", "bool"), ("List", "list"),
                         ("list", "list"), ("Dict", "dict"), ("dict", "dict"), ("pd.DataFrame", "frame"),
                         ("pd.DatetimeIndex", "index"), ("pd.Timestamp", "timestamp"), ("None", "none")):
        if text.startswith(prefix):
            return [kind]
    return ["any"]


def native_modules():
    """Every extension module of the package, found on disk, and the probe module."""
    import velmor_data

    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]  # the interpreter-tagged one modules are built with
    root = Path(velmor_data.__file__).parent
    names = sorted("velmor_data." + ".".join(p.relative_to(root).parts)[: -len(suffix)]
                   for p in root.rglob("*" + suffix))
    return [importlib.import_module(n) for n in names + [PROBE]]


def discover():
    import velmor_data._clockwork
    function_type = type(velmor_data._clockwork.is_intraday_freq)
    targets, seen = [], set()

    def add(target):
        if id(target.func) not in seen:
            seen.add(id(target.func))
            targets.append(target)

    for module in native_modules():
        for name, value in sorted(vars(module).items()):
            if isinstance(value, function_type):
                add(Target(module, name, value))
            elif isinstance(value, type) and value.__module__ == module.__name__:
                for attr, member in vars(value).items():
                    prop = isinstance(member, property)
                    func = member.fget if prop else getattr(member, "__func__", member)
                    if isinstance(func, function_type):
                        add(Target(module, f"{name}.{attr}", func, value, prop))
    return targets


# --- stand-ins for outside services -------------------------------------------------------------

class StandInClient:
    """In place of a Redis client: answers at once with a drawn reply, never opens a socket."""

    def __init__(self, reply, fail):
        self.reply, self.fail = reply, fail

    def _answer(self, value):
        if self.fail is not None:
            raise self.fail
        return value

    def delete(self, *args, **kwargs):
        return self._answer(1)

    def rpush(self, *args, **kwargs):
        return self._answer(1)

    def brpop(self, *args, **kwargs):
        return self._answer(self.reply)

    def close(self):
        return self._answer(None)


def is_service_client(value):
    return type(value).__module__.split(".")[0] in ("redis", "boto3", "botocore", "s3fs")


REPLIES = ['{"ok": true, "data": {"a": 1}}', '{"ok": false, "error": "no"}', '{"ok": 0}', '{"ok": true}',
           '{"ok": true, "data": "pong"}', '[1, 2]', 'not json', '{"ok": [], "error": null}', '{}']


def make_instance(cls, state, reply, fail, ctx):
    """An instance made by the class's own constructor (default arguments) when it has one that
    runs without arguments, else bare; then attributes from `state`; service clients swapped."""
    try:
        inst = cls()
    except Exception:
        try:
            inst = cls.__new__(cls)
        except Exception:  # abstract
            return None
    for name, recipe in state:
        with contextlib.suppress(Exception):
            setattr(inst, name, build(recipe, ctx))
    for name, value in list(getattr(inst, "__dict__", {}).items()):
        if is_service_client(value):
            setattr(inst, name, StandInClient(reply, fail))
    return inst


# --- one call -------------------------------------------------------------------------------------

UNKNOWN_NAMES = ["zz", "self", "args", "kwargs", "", "a b", "é", "__class__"]


class Call:
    """A drawn call of one target: the recipes, written out as the call reads."""

    def __init__(self, target, drawn, self_recipe, args, kwargs, rebinds, bound):
        self.target, self.drawn, self.self_recipe, self.args, self.kwargs = target, drawn, self_recipe, args, kwargs
        self.rebinds, self.bound = rebinds, bound

    def __repr__(self):
        t = self.target
        lines = [f"{t.module.__name__}.{name} = {describe(r)}" for name, r in self.rebinds]
        parts = [describe(r) for r in self.args]
        parts += [f"**{{{describe(k)}: {describe(v)}}}" for k, v in self.kwargs]
        if t.cls is not None:
            if self.self_recipe[0] == "instance":
                _, state, reply, fail = self.self_recipe
                attrs = ", ".join(f"{n}={describe(r)}" for n, r in state)
                inst = f"{t.cls.__name__}(){'.' + attrs if attrs else ''} [client replies {describe(reply)}" \
                       f"{', raises ' + fail.__name__ if fail else ''}]"
            else:
                inst = describe(self.self_recipe)
            if self.bound:
                lines.append(f"{inst}.{t.qualname.split('.', 1)[1]}({', '.join(parts)})")
            else:
                lines.append(f"{t.module.__name__}.{t.qualname}({', '.join([inst] + parts)})")
        else:
            lines.append(f"{t.name}({', '.join(parts)})")
        return "\n".join(lines)


def calls(target):
    """Drawn calls of one target."""
    texts = text_pool(target.module, target.params)
    global_names = sorted(n for n in vars(target.module) if not n.startswith("__"))
    params = target.params[1:] if target.cls is not None else target.params
    key_names = params + UNKNOWN_NAMES
    attr_names = []
    if target.cls is not None:
        names = set(target.params) - {"self"}
        with contextlib.suppress(Exception):
            names |= set(vars(target.cls()))
        attr_names = sorted(names)

    P = inspect.Parameter
    parameters = target.parameters[1:] if target.cls is not None else target.parameters
    kinds = [kinds_of(p.annotation) for p in parameters]

    def fitting(rng, r):
        """Arguments the signature accepts: each parameter given (positionally while it can be) or
        left to its default, of a kind its annotation admits; extras where it takes them."""
        args, kwargs, by_position = [], [], True
        for p, k in zip(parameters, kinds):
            if p.kind == P.VAR_POSITIONAL:
                if by_position:
                    args += [r.value() for _ in range(rng.randrange(3))]
            elif p.kind == P.VAR_KEYWORD:
                kwargs += [(r.keyword(UNKNOWN_NAMES), r.value()) for _ in range(rng.randrange(3))]
            elif p.default is not P.empty and rng.random() < 0.4:
                by_position = False
            elif p.kind == P.POSITIONAL_OR_KEYWORD and by_position and rng.random() < 0.7:
                args.append(r.typed(k))
            else:
                by_position = False
                kwargs.append((r.keyword([p.name]), r.typed(k)))
        return tuple(args), tuple(kwargs)

    def make(drawn):
        seed_value, size = drawn
        rng = random.Random(seed_value)
        r = Recipes(rng, size, texts, global_names)
        self_recipe, bound = None, False
        if target.cls is not None:
            if rng.random() < 0.9:
                state = tuple((rng.choice(attr_names), r.value())
                              for _ in range(rng.randrange(3) if attr_names else 0))
                reply = rng.choice((("lit", None), ("tuple", (("lit", "key"), ("lit", rng.choice(REPLIES)))),
                                    ("tuple", (("lit", "key"), ("lit", rng.choice(REPLIES)))), r.value()))
                fail = rng.choice((None, None, None, RuntimeError, OSError, KeyboardInterrupt))
                self_recipe = ("instance", state, reply, fail)
                bound = not target.prop and rng.random() < 0.5
            else:
                self_recipe = r.value()
        if rng.random() < 0.75:
            args, kwargs = fitting(rng, r)
        else:
            args = tuple(r.value() for _ in range(rng.randrange(len(params) + 3)))
            kwargs = tuple((r.keyword(key_names), r.value()) for _ in range(rng.randrange(4)))
        rebinds = ()
        if rng.random() < 0.2:
            rebinds = tuple((rng.choice(global_names), r.value()) for _ in range(1 + rng.randrange(2)))
        return Call(target, drawn, self_recipe, args, kwargs, rebinds, bound)

    return st.tuples(st.integers(0, 2**32 - 1), st.integers(0, 4)).map(make), make


class Fault(AssertionError):
    pass


def chain(error):
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


class Runner:
    def __init__(self, modules, log):
        self.modules = modules
        self.log = log
        self.calls = 0

    def snapshot(self):
        return [(vars(m), dict(vars(m))) for m in self.modules]

    @staticmethod
    def restore(snapshots):
        for live, saved in snapshots:
            for name in [n for n in live if n not in saved]:
                del live[name]
            for name, value in saved.items():
                if live.get(name, live) is not value:
                    live[name] = value

    def run(self, call):
        target = call.target
        ctx = Context(target.module)
        saved = self.snapshot()
        try:
            func = target.func
            args = [build(r, ctx) for r in call.args]
            kwargs = {}
            for k, v in call.kwargs:
                kwargs[build(k, ctx)] = build(v, ctx)
            if target.cls is not None:
                if call.self_recipe[0] == "instance":
                    _, state, reply, fail = call.self_recipe
                    inst = make_instance(target.cls, state, build(reply, ctx), fail and fail("stand-in"), ctx)
                else:
                    inst = build(call.self_recipe, ctx)
                if call.bound and inst is not None:
                    func = getattr(inst, target.qualname.split(".", 1)[1])
                else:
                    args.insert(0, inst)
            for name, r in call.rebinds:
                vars(target.module)[name] = build(r, ctx)
            line = f"{target.name}\t{call.drawn}\t{call!r}".replace("\n", "; ") + "\n"
            os.write(self.log, line.encode("utf-8", "backslashreplace"))
            self.calls += 1
            ctx.armed = True
            try:
                func(*args, **kwargs)
            except BaseException as error:  # any outcome but SystemError or a fast path's fault is fine
                ctx.armed = False
                for e in chain(error):
                    if isinstance(e, SystemError):
                        raise Fault(f"SystemError from {target.name}: {e!r}") from error
                    # the strict mode's verdicts on the package's fast paths (the probe's show them on
                    # purpose): one that differs from its steps, or a guard that leaves out what they read
                    if (isinstance(e, AssertionError) and not isinstance(e, Fault) and "fast path of" in str(e)
                            and target.name.startswith("velmor_data.")):
                        raise Fault(f"{target.name}: {e}") from error
            finally:
                ctx.armed = False
        finally:
            self.restore(saved)


def fuzz(seed_value, log_path, resume_after):
    """Fuzzes the targets in order, those after `resume_after` when it is given; prints what
    failed and returns 1 if anything did."""
    only = os.environ.get("VELMOR_FUZZ_ONLY", "")
    targets = [t for t in discover() if only in t.name]
    if resume_after:
        targets = targets[[t.name for t in targets].index(resume_after) + 1:]
    runner = Runner(native_modules(), os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND))
    # Seconds one example may take: a call is fast, but a loaded machine or the sanitizers slow it.
    deadline = timedelta(seconds=30 if "libasan" in os.environ.get("LD_PRELOAD", "") else 3)
    failed = False
    for target in targets:
        strategy, make = calls(target)

        @seed(seed_value)
        @settings(max_examples=EXAMPLES, deadline=deadline, database=None,
                  suppress_health_check=list(HealthCheck), print_blob=False)
        @given(strategy)
        def check(call):
            runner.run(call)

        for drawn in PINNED.get(target.name, ()):
            check = example(make(drawn))(check)

        try:
            check()
        except BaseException as error:  # a Fault, shrunk and with the example in its notes
            failed = True
            print(f"--- {target.name}")
            traceback.print_exception(error, file=sys.stdout)
    return 1 if failed else 0


# --- the test ---------------------------------------------------------------------------------------

def test_no_call_crashes_or_raises_system_error(tmp_path):
    """Runs the fuzzing in child processes: after a crash, a new child goes on with the next
    callable, so one run reports every crash and every SystemError."""
    seed_value = int(os.environ.get("VELMOR_FUZZ_SEED") or random.randrange(2**32))
    log = tmp_path / "calls.log"
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    # Under the sanitizers a fault ends the child with a report instead of a signal. The reports
    # go to a folder of this test's own, to be shown with the call: the test fails on them.
    reports = tmp_path / "sanitizer-reports"
    reports.mkdir()
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:
            options = [o for o in env[name].split(":") if o and not o.startswith("log_path=")]
            env[name] = ":".join(options + [f"log_path={reports}/report"])
    # Fuzzed calls remove and make folders by random names (delete_local_folder runs rm -r on
    # them, local_file_path downloads make folders under temp/): the children run in a
    # working folder of this test's own, two levels down, so a "../x" stays in it as well.
    work = tmp_path / "files" / "work"
    work.mkdir(parents=True)
    started = time.monotonic()
    problems, resume_after = [], ""
    while True:
        result = subprocess.run([sys.executable, os.path.abspath(__file__), str(seed_value), str(log), resume_after],
                                capture_output=True, text=True, env=env, timeout=900, cwd=work)
        found = sorted(reports.iterdir())
        if result.returncode >= 0 and not found:
            if result.returncode:
                problems.append(result.stdout + result.stderr)
            break
        how = f"of {signal.Signals(-result.returncode).name}" if result.returncode < 0 else "with a sanitizer report"
        name, drawn, call = log.read_text(errors="replace").splitlines()[-1].split("\t", 2)
        shown = "".join(f.read_text(errors="replace")[-4000:] for f in found) or result.stderr[-3000:]
        problems.append(f"--- {name}: the process died {how} in the call drawn from {drawn} "
                        f"(to pin it: PINNED[{name!r}]):\n{call.replace('; ', chr(10))}\n{shown}")
        for f in found:
            f.unlink()
        resume_after = name
    calls = len(log.read_text(errors="replace").splitlines())
    print(f"fuzz: {calls} calls in {time.monotonic() - started:.1f}s, seed {seed_value}")
    assert not problems, (f"seed {seed_value} (VELMOR_FUZZ_SEED={seed_value} replays it)\n"
                          + "\n".join(problems))
    assert calls > 0


if __name__ == "__main__":
    sys.exit(fuzz(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
