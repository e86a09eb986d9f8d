"""The frame's call overhead against C builtins of the same arity.

The references allocate what ours allocate: callable() returns a bool like
noop() returns None; divmod() builds a tuple as exact() does. The interpreter
specializes calls to builtin functions; any other callable type, ours and
operator.itemgetter alike, goes through the generic vectorcall path, so
itemgetter shows that path's floor.
"""
import operator

from common import compare

import velmor_frame_probe as probe

NS = {"noop": probe.noop, "take_str": probe.take_str, "exact": probe.exact,
      "first": probe.first, "shapes": probe.shapes, "w": probe.Widget(2),
      "item0": operator.itemgetter(0), "t": (1,), "floor": probe.floor}


def run():
    rows = [
        compare("noop(1)  (bare frame call)", "noop(1)", "callable(1)", NS),
        compare("noop(1) against isinstance(1, str)", "noop(1)", "isinstance(1, str)", NS),
        compare("noop(1) against the floor type", "noop(1)", "floor(1)", NS),
        compare("noop(t)  (generic call path)", "noop(t)", "item0(t)", NS),
        compare("take_str('a')  (typed str)", "take_str('a')", "callable('a')", NS),
        compare("exact(1, 2)", "exact(1, 2)", "divmod(1, 2)", NS),
        compare("first(1, b=2)  (keyword)", "first(1, b=2)", "int('1', base=2)", NS),
        compare("w.echo('a')  (method)", "w.echo('a')", "'a'.startswith('a')", NS),
    ]
    return "frame call overhead (ns per call)", rows
