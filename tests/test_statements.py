"""The frame's statement helpers, through the probe: each probe function is
the twin of a few lines of Python, and both must give the same outcome."""
import abc
import contextlib
import traceback

import pytest

import velmor_frame_probe as probe


def _raise(exc):
    def action(*_):
        raise exc
    return action


def _outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return ("error", type(e), str(e))


def _statement_outcome(source, **names):
    """What the running interpreter gives for the statement: its messages are
    the ones the frame's helpers reproduce, whichever version runs."""
    return _outcome(exec, source, dict(names))


# -- try / except -----------------------------------------------------------

def test_try_except_catches_by_the_class_named_after_the_error():
    log = []
    assert probe.try_lookup(lambda: 1, "KeyError", log) == "done" and log == [1]
    log = []
    error = KeyError("k")
    assert probe.try_lookup(_raise(error), "KeyError", log) == "handled"
    assert log == [("caught", error)]
    # a tuple of classes, as `except (A, B):`
    probe.ERRORS = (ValueError, KeyError)
    try:
        assert probe.try_lookup(_raise(KeyError("t")), "ERRORS", []) == "handled"
    finally:
        del probe.ERRORS


def test_try_except_lets_other_errors_through_unchanged():
    error = ZeroDivisionError("z")
    with pytest.raises(ZeroDivisionError) as info:
        probe.try_lookup(_raise(error), "KeyError", [])
    assert info.value is error and error.__context__ is None


@pytest.mark.parametrize("class_name, expected", [
    # the class lookup fails while the error is being handled
    ("NoSuchName", NameError),
    ("CONST", TypeError),
])
def test_a_failing_except_clause_carries_the_error_as_context(class_name, expected):
    error = KeyError("k")
    with pytest.raises((NameError, TypeError)) as info:
        probe.try_lookup(_raise(error), class_name, [])
    assert type(info.value) is expected
    twin = _statement_outcome(f"try:\n    raise KeyError('k')\nexcept {class_name}:\n    pass", CONST=probe.CONST)
    assert ("error", type(info.value), str(info.value)) == twin
    assert info.value.__context__ is error


def test_raise_from_inside_the_handler():
    error = KeyError("k")
    with pytest.raises(ValueError, match="converted") as info:
        probe.try_reraise(_raise(error))
    assert info.value.__cause__ is error and info.value.__context__ is error
    assert info.value.__suppress_context__
    assert probe.try_reraise(lambda: 5) == 5


# -- with ---------------------------------------------------------------------

class Manager:
    def __init__(self, suppress=False, fail_exit=None):
        self.events = []
        self.suppress = suppress
        self.fail_exit = fail_exit

    def __enter__(self):
        self.events.append("enter")
        return "value"

    def __exit__(self, exc_type, exc, tb):
        self.events.append(("exit", exc_type, exc))
        if self.fail_exit:
            raise self.fail_exit
        return self.suppress


def test_with_runs_exit_after_success_and_after_failure():
    m = Manager()
    assert probe.with_probe(m, lambda v: v * 2) == "valuevalue"
    assert m.events == ["enter", ("exit", None, None)]

    m, error = Manager(), KeyError("k")
    with pytest.raises(KeyError) as info:
        probe.with_probe(m, _raise(error))
    assert info.value is error
    assert m.events == ["enter", ("exit", KeyError, error)]


def test_with_suppression_and_a_failing_exit():
    m = Manager(suppress=True)
    assert probe.with_probe(m, _raise(KeyError("k"))) is None
    assert probe.with_probe(m, lambda v: v) == "value"  # a true __exit__ after success changes nothing
    m, error = Manager(fail_exit=RuntimeError("exit")), KeyError("k")
    with pytest.raises(RuntimeError) as info:
        probe.with_probe(m, _raise(error))
    assert info.value.__context__ is error


@pytest.mark.parametrize("manager, message", [
    (1, "'int' object does not support the context manager protocol"),
    (type("OnlyEnter", (), {"__enter__": lambda self: None})(),
     "'OnlyEnter' object does not support the context manager protocol"),
])
def test_with_refuses_what_is_no_context_manager(manager, message):
    ours = _outcome(probe.with_probe, manager, lambda v: v)
    assert ours[:2] == ("error", TypeError) and ours[2].startswith(message)
    assert ours == _statement_outcome("with manager:\n    pass", manager=manager)


def test_with_takes_a_real_context_manager():
    seen = []

    @contextlib.contextmanager
    def cm():
        seen.append("in")
        yield 3
        seen.append("out")

    assert probe.with_probe(cm(), lambda v: v + 1) == 4 and seen == ["in", "out"]


# -- iteration ------------------------------------------------------------------

def test_iteration():
    assert probe.iterate_probe([1, 2, 3]) == [1, 2, 3]
    assert probe.iterate_probe(iter("abc"), "c") == ["a", "b"]  # break
    assert probe.iterate_probe({"x": 1, "y": 2}) == ["x", "y"]

    def gen():
        yield 1
        raise KeyError("in the middle")

    assert _outcome(probe.iterate_probe, gen()) == ("error", KeyError, "'in the middle'")
    assert _outcome(probe.iterate_probe, 5) == ("error", TypeError, "'int' object is not iterable")

    class Stop:
        def __eq__(self, other):
            raise ValueError("no compare")

    assert _outcome(probe.iterate_probe, [1], Stop()) == ("error", ValueError, "no compare")


# -- unpacking ------------------------------------------------------------------

def _py_unpack_pair(value):
    a, b = value
    return (b, a)


@pytest.mark.parametrize("value", [
    [1, 2], (1, 2), "ab", {"k": 1, "l": 2}, iter([1, 2]),
    [1], [1, 2, 3], (), "abc", iter([1, 2, 3]), 5, None,
])
def test_unpacking_matches_the_interpreter(value):
    if not isinstance(value, type(iter([]))):
        assert _outcome(probe.unpack_pair, value) == _outcome(_py_unpack_pair, value)
    else:
        items = list(value)
        assert _outcome(probe.unpack_pair, iter(items)) == _outcome(_py_unpack_pair, iter(items))


@pytest.mark.parametrize("value, outcome", [
    ("a/b/c".split("/"), ("ok", ("a", "b", "c"))),
    (["a", "b"], ("error", ValueError, "need more than 2 values to unpack")),
    (["a"], ("error", ValueError, "need more than 1 value to unpack")),
    ([], ("error", ValueError, "need more than 0 values to unpack")),
    (["a", "b", "c", "d"], ("error", ValueError, "too many values to unpack (expected 3)")),
    (iter("abcd"), ("error", ValueError, "too many values to unpack (expected 3)")),
    (7, ("error", TypeError, "'int' object is not iterable")),
])
def test_unpacking_with_the_binding_messages(value, outcome):
    assert _outcome(probe.unpack_three, value) == outcome


# -- calls with run-time arguments --------------------------------------------------

def _collect(*args, **kwargs):
    return args, kwargs


def test_call_with_star_args_conditional_keywords_and_mappings():
    assert probe.call_with(_collect, (1, 2), True, {"y": 2}) == ((1, 2), {"x": 1, "y": 2})
    assert probe.call_with(_collect, [], False, {}) == ((), {})
    assert probe.call_with(_collect, iter("ab"), 0, {"x": 5}) == (("a", "b"), {"x": 5})


@pytest.mark.parametrize("flag, extra, message", [
    (True, {"x": 2}, "got multiple values for keyword argument 'x'"),
    (False, {1: 2}, "keywords must be strings"),
    (False, [1], "argument after ** must be a mapping, not list"),
])
def test_call_with_fails_as_the_call_statement(flag, extra, message):
    def f(*args, **kwargs):
        return kwargs

    ours = _outcome(probe.call_with, f, (), flag, extra)
    assert ours[:2] == ("error", TypeError) and message in ours[2]
    assert ours == _outcome(lambda: f(*(), **({"x": 1} if flag else {}), **extra))


# -- f-strings, getattr, assert ------------------------------------------------------

class Shown:
    def __format__(self, spec):
        return f"F[{spec}]"

    def __str__(self):
        return "S"

    def __repr__(self):
        return "R"


# Non-ASCII text of each width: the joined text is as wide as its widest field.
@pytest.mark.parametrize("value", ["ab", "", "caf\u00e9", "\u4e2d\u6587", "\U0001f600", 3, 2.5, None, Shown()])
def test_fstring_matches_the_interpreter(value):
    x = value
    assert _outcome(probe.fstring_probe, value) == _outcome(lambda: f"<{x}|{x!r}|{x!s}|{x:>6}>")


def test_fstring_errors_pass_through():
    class Bad:
        def __format__(self, spec):
            raise KeyError("format")

    assert _outcome(probe.fstring_probe, Bad())[:2] == ("error", KeyError)


class Logged:
    """Formats as its name and logs each format; `fail_at` makes that call raise."""

    def __init__(self, name, log, fail_at=None):
        self.name, self.log, self.fail_at, self.calls = name, log, fail_at, 0

    def __format__(self, spec):
        self.calls += 1
        self.log.append(self.name)
        if self.calls == self.fail_at:
            raise KeyError(self.name)
        return self.name


@pytest.mark.parametrize("fail_at", [None, 2])
def test_fstring_of_many_pieces_renders_left_to_right(fail_at):
    def run(fn):
        log = []
        x, y, z = Logged("x", log), Logged("y", log, fail_at), Logged("z", log)
        return _outcome(fn, x, y, z), log

    assert run(probe.fstring_long) == run(lambda x, y, z: f"{x}-{y}-{z}-{x}-{y}-{z}-{x}-{y}-{z}")


def test_getattr_with_a_default():
    class Obj:
        present = 1

        @property
        def broken(self):
            raise KeyError("not an AttributeError")

    assert probe.getattr_probe(Obj(), "present") == 1
    assert probe.getattr_probe(Obj(), "absent") == "missing"
    assert _outcome(probe.getattr_probe, Obj(), "broken")[:2] == ("error", KeyError)


def test_assert():
    assert probe.assert_probe(1) == 1
    assert _outcome(probe.assert_probe, 0) == ("error", AssertionError, "bad 0")
    assert _outcome(probe.assert_probe, []) == ("error", AssertionError, "bad []")


def test_assert_is_skipped_under_optimisation(tmp_path):
    import subprocess
    import sys

    code = "import velmor_frame_probe as p; print(p.assert_probe(0))"
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"


# -- classes ----------------------------------------------------------------------------

def test_class_statement_with_an_abstract_base_a_class_attribute_and_a_lambda():
    assert type(probe.Shape) is abc.ABCMeta
    assert probe.Shape.__abstractmethods__ == frozenset({"area"})
    with pytest.raises(TypeError, match="Can't instantiate abstract class Shape"):
        probe.Shape()
    sq = probe.Square(3)
    assert isinstance(sq, probe.Shape) and type(probe.Square) is abc.ABCMeta
    assert sq.area() == 9 and sq.sides == 4 and sq.__dict__ == {"side": 3}
    scale = probe.Square.__dict__["scale"]
    assert (scale.__name__, scale.__qualname__, scale.__doc__) == ("<lambda>", "Square.<lambda>", None)
    assert probe.Square.__doc__ == "A square." and probe.Square.__module__ == "velmor_frame_probe"
    assert probe.Shape.__doc__ is None and probe.Square.__qualname__ == "Square"

    class Sub(probe.Square):
        sides = 5

        @staticmethod
        def scale(side):
            return -side

    assert Sub(2).area() == -2 and Sub(2).sides == 5


def test_errors_leaving_statement_helpers_name_the_function():
    try:
        probe.iterate_probe(5)
    except TypeError as e:
        assert traceback.extract_tb(e.__traceback__)[-1].name == "velmor_frame_probe.iterate_probe"


@pytest.mark.parametrize("name", [5, 10**100, 1.5, None])
def test_a_name_that_is_no_str_is_refused(name):
    error = KeyError("k")
    with pytest.raises(TypeError, match="^name must be a string, not ") as info:
        probe.try_lookup(_raise(error), name, [])
    assert info.value.__context__ is error


def test_operands_are_evaluated_left_to_right():
    seen = []

    class Logged(dict):
        def __getitem__(self, key):
            seen.append(key)
            return super().__getitem__(key)

    assert probe.operands(lambda a, b: (a, b), Logged(a=1, b=2)) == (1, 2) and seen == ["a", "b"]
    # both operands fail: the first one is reported, the second never runs
    seen.clear()
    with pytest.raises(KeyError) as info:
        probe.operands(print, Logged())
    assert info.value.args == ("a",) and seen == ["a"]


def test_with_binds_the_special_methods_as_the_statement_does():
    seen = []

    class Static:
        __enter__ = staticmethod(lambda: "static")

        @classmethod
        def __exit__(cls, *exc):
            seen.append((cls.__name__, exc[0]))

    assert probe.with_probe(Static(), lambda v: v) == "static"
    assert seen == [("Static", None)]


# -- expressions the frame gives modules ------------------------------------------

def _append_to(items, x):
    items.append(x)
    return items


class _LoggedList(list):
    def append(self, x):
        super().append(("logged", x))


class _NoAppend:
    pass


class _Bad:
    def __bool__(self):
        raise ZeroDivisionError("no truth")

    def __le__(self, other):
        return "mask"  # an expression's value, not a truth value

    __hash__ = None


class _Mapping:
    def get(self, key):
        return ("got", key)


@pytest.mark.parametrize("probe_fn, twin, make_args", [
    (probe.append_to, _append_to, lambda: ([1], 2)),
    (probe.append_to, _append_to, lambda: (_LoggedList(), 2)),
    (probe.append_to, _append_to, lambda: (_NoAppend(), 2)),
    (probe.mapping_get, lambda m, k: m.get(k), lambda: ({"a": 1}, "a")),
    (probe.mapping_get, lambda m, k: m.get(k), lambda: ({"a": 1}, "b")),
    (probe.mapping_get, lambda m, k: m.get(k), lambda: ({"a": 1}, [])),
    (probe.mapping_get, lambda m, k: m.get(k), lambda: (_Mapping(), "k")),
    (probe.pair, lambda a, f: [a, f()], lambda: (1, lambda: 2)),
    (probe.pair, lambda a, f: [a, f()], lambda: (1, _raise(KeyError("f")))),
    (probe.at_most, lambda a, b: a <= b, lambda: (1, 2)),
    (probe.at_most, lambda a, b: a <= b, lambda: (_Bad(), 2)),
    (probe.at_most, lambda a, b: a <= b, lambda: (1, "x")),
], ids=["append list", "append subclass", "append missing", "get hit", "get miss", "get unhashable",
        "get own method", "list", "list item fails", "compare", "compare object", "compare fails"])
def test_expression_helpers_give_what_python_gives(probe_fn, twin, make_args):
    assert _outcome(probe_fn, *make_args()) == _outcome(twin, *make_args())


@pytest.mark.parametrize("x, log, expected", [
    (1, ["then"], ("ok", "done")),
    ([], [], ("ok", "done")),
    (_Bad(), [], ("error", ZeroDivisionError, "no truth")),
])
def test_a_failed_truth_test_skips_the_branch_and_stays_the_error(x, log, expected):
    seen = []
    assert _outcome(probe.branch, x, seen) == expected and seen == log
