"""The frame's call overhead against C builtins of the same arity.

The references allocate what ours allocate: callable() returns a bool like
noop() returns None; divmod() builds a tuple as exact() does. The interpreter
specializes calls to builtin functions; any other callable type, ours and
operator.itemgetter alike, goes through the generic vectorcall path, so
itemgetter shows that path's floor.
"""
import itertools
import operator

from common import compare, floor_of

import velmor_frame_probe as probe

# Python twins reading a module name, as read_const() and call_sibling() do.
TWINS = {"CONST": "first", "first": lambda a, b=None: a}
exec("def py_read_const():\n    return CONST\n\ndef py_call_sibling(x):\n    return first(x)\n", TWINS)

NS = {"read_const": probe.read_const, "call_sibling": probe.call_sibling,
      "py_read_const": TWINS["py_read_const"], "py_call_sibling": TWINS["py_call_sibling"],
      "noop": probe.noop, "take_str": probe.take_str, "exact": probe.exact,
      "first": probe.first, "shapes": probe.shapes, "w": probe.Widget(2),
      "item0": operator.itemgetter(0), "t": (1,), "floor": probe.floor}


def run():
    rows = [
        compare("noop(1)  (bare frame call)", "noop(1)", "callable(1)", NS, floor=floor_of("noop(1)")),
        # isinstance given a str: the interpreter's own specialised call, no
        # __instancecheck__ lookup (which isinstance(1, str) would make).
        compare("noop('a') against isinstance('a', str)", "noop('a')", "isinstance('a', str)", NS),
        compare("noop(1) against the floor type", "noop(1)", "floor(1)", NS),
        compare("noop(t)  (generic call path)", "noop(t)", "item0(t)", NS, floor=floor_of("noop(t)")),
        compare("take_str('a')  (typed str)", "take_str('a')", "callable('a')", NS, floor=floor_of("take_str('a')")),
        compare("exact(1, 2)", "exact(1, 2)", "divmod(1, 2)", NS, floor=floor_of("exact(1, 2)")),
        compare("first(1, b=2)  (keyword)", "first(1, b=2)", "int('1', base=2)", NS, floor=floor_of("first(1, b=2)")),
        compare("w.echo('a')  (method)", "w.echo('a')", "'a'.startswith('a')", NS),
        compare("read_const()  (a module name)", "read_const()", "py_read_const()", NS, floor=floor_of("read_const()")),
        compare("call_sibling(1)  (module name, call)", "call_sibling(1)", "py_call_sibling(1)", NS, floor=floor_of("call_sibling(1)")),
    ]
    if hasattr(probe, "fast_echo"):
        # A fast path's guard (6 names and attributes): when nothing changed,
        # and when a watched namespace changed before every call, so that
        # every path is resolved again.
        NS.update(fast_echo=probe.fast_echo, probe=probe, n=itertools.count())
        rows += [
            compare("fast_echo(1)  (guard holds)", "fast_echo(1)", "noop(1)", NS),
            compare("fast_echo(1)  (guard re-resolved)", "probe.X = next(n); fast_echo(1)",
                    "probe.X = next(n); noop(1)", NS),
        ]
    return "frame call overhead (ns per call)", rows
