"""Argument binding, typed checks and function objects, through the probe module."""
import abc
import inspect
import itertools
import math
import pickle
import signal
import traceback

import pytest

import velmor_frame_probe as probe
from interrupts import interrupted_inside


class Text(str):
    pass


class Items(list):
    pass


def _error(fn, *args, **kwargs):
    with pytest.raises(Exception) as info:
        fn(*args, **kwargs)
    return info.value


# -- binding --------------------------------------------------------------

@pytest.mark.parametrize("fn, args, kwargs, message", [
    ("exact", (1,), {}, "exact() takes exactly 2 positional arguments (1 given)"),
    ("exact", (1, 2, 3), {}, "exact() takes exactly 2 positional arguments (3 given)"),
    ("exact", (), {"b": 1}, "exact() takes exactly 2 positional arguments (0 given)"),
    ("exact", (1,), {"a": 2}, "exact() got multiple values for keyword argument 'a'"),
    ("exact", (1,), {"z": 0, "a": 2}, "exact() got an unexpected keyword argument 'z'"),
    ("first", (), {}, "first() takes at least 1 positional argument (0 given)"),
    ("first", (1, 2, 3), {}, "first() takes at most 2 positional arguments (3 given)"),
    ("first", (), {"b": 2}, "first() takes at least 1 positional argument (0 given)"),
    ("noop", (), {}, "noop() takes exactly 1 positional argument (0 given)"),
    ("noop", (1, 2), {}, "noop() takes exactly 1 positional argument (2 given)"),
    ("kwonly", (1,), {}, "kwonly() needs keyword-only argument b"),
    ("kwonly", (1, 2), {}, "kwonly() takes exactly 1 positional argument (2 given)"),
    ("kwonly", (1,), {"c": 1}, "kwonly() needs keyword-only argument b"),
    ("shapes", (), {"c": 1}, "shapes() takes at least 1 positional argument (0 given)"),
    ("with_kwargs", (), {"b": 1}, "with_kwargs() takes exactly 1 positional argument (0 given)"),
])
def test_binding_errors(fn, args, kwargs, message):
    err = _error(getattr(probe, fn), *args, **kwargs)
    assert type(err) is TypeError
    assert str(err) == message


def test_given_is_the_index_of_the_first_missing_parameter_when_keywords_were_passed():
    # `b` bound by keyword, `a` missing: zero-based index 0, not the two arguments passed.
    assert str(_error(probe.exact, b=1)) == "exact() takes exactly 2 positional arguments (0 given)"
    assert str(_error(probe.order, b="x")) == "order() takes exactly 2 positional arguments (0 given)"
    assert str(_error(probe.order, 1)) == "order() takes exactly 2 positional arguments (1 given)"


def test_keyword_order_decides_the_message():
    assert "unexpected keyword argument 'z'" in str(_error(probe.exact, 1, z=0, a=2))
    assert "multiple values for keyword argument 'a'" in str(_error(probe.exact, 1, a=2, z=0))


class Name(str):
    pass


@pytest.mark.parametrize("spell", [
    lambda k: k,                       # the interned name, as a call site spells it
    lambda k: "".join(list(k)),        # equal text, another object
    Name,                              # a str subclass
])
def test_keywords_bind_by_their_text_whatever_object_spells_them(spell):
    kw = lambda **named: {spell(k): v for k, v in named.items()}
    assert probe.kwonly(1, **kw(c=5, b=4)) == (1, 4, 5)      # out of order
    assert probe.kwonly(**kw(b=4, a=1)) == (1, 4, 3)         # a positional by keyword, a default
    assert probe.first(**kw(a="x")) == "x"
    assert str(_error(probe.kwonly, 1, **kw(a=2, b=3))) == "kwonly() got multiple values for keyword argument 'a'"
    assert str(_error(probe.kwonly, 1, **kw(c=3))) == "kwonly() needs keyword-only argument b"


def test_keywords_must_be_strings():
    with pytest.raises(TypeError, match="keywords must be strings"):
        probe.exact(1, **{2: 2})


def test_shapes_collect_args_and_kwargs():
    assert probe.shapes(1, c=3) == (1, 2, (), 3, 4, {})
    a, b, args, c, d, kwargs = probe.shapes(1, 2, 3, 4, c=5, z=6, y=7)
    assert (a, b, args, c, d) == (1, 2, (3, 4), 5, 4)
    assert list(kwargs) == ["z", "y"]  # call order
    # a fresh dict per call
    assert probe.with_kwargs(1)[1] is not probe.with_kwargs(1)[1]
    assert probe.with_kwargs(1, a2=1) == (1, {"a2": 1})
    assert probe.with_kwargs(a=1, x=2) == (1, {"x": 2})


def test_binding_failures_happen_before_conversions():
    # a missing argument is reported before the bad type of another one
    assert "needs keyword-only argument b" in str(_error(probe.kwonly, 1))
    assert "positional" in str(_error(probe.order, "not an int"))


# -- typed parameters -------------------------------------------------------

@pytest.mark.parametrize("fn, value, expected", [
    ("take_int", 5, 5), ("take_int", 5.7, 5), ("take_int", True, 1), ("take_int", -2.9, -2),
    ("take_float", None, None), ("take_float", 3, 3.0), ("take_float", 2.5, 2.5), ("take_float", True, 1.0),
    ("take_double", 3, 3.0), ("take_double", 2.5, 2.5), ("take_double", True, 1.0),
    ("take_bool", None, False), ("take_bool", 0, False), ("take_bool", "", False), ("take_bool", [], False),
    ("take_bool", "no", True), ("take_bool", [0], True),
    ("take_opt_str", None, None), ("take_str_none_default", None, None),
    ("take_dict", None, None), ("take_dict", {}, {}),
])
def test_accepted_and_converted(fn, value, expected):
    result = getattr(probe, fn)(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("fn, value, message", [
    ("take_str", 1, "Argument 'value' has incorrect type (expected str, got int)"),
    ("take_str", None, "Argument 'value' has incorrect type (expected str, got NoneType)"),
    ("take_str_text_default", None, "Argument 'value' has incorrect type (expected str, got NoneType)"),
    ("take_list", (1,), "Argument 'value' has incorrect type (expected list, got tuple)"),
    ("take_list", None, "Argument 'value' has incorrect type (expected list, got NoneType)"),
    ("take_dict", [], "Argument 'value' has incorrect type (expected dict, got list)"),
    ("take_int", "5", "Argument 'value' has incorrect type (expected int, got str)"),
    ("take_int", None, "Argument 'value' has incorrect type (expected int, got NoneType)"),
    ("take_float", "2.5", "Argument 'value' has incorrect type (expected float, got str)"),
])
def test_rejected_values(fn, value, message):
    err = _error(getattr(probe, fn), value)
    assert type(err) is TypeError and str(err) == message
    assert not getattr(err, "__notes__", None)


def test_parameters_named_to_take_none_too():
    assert probe.take_none_too(None, None) == [None, None]
    assert probe.take_none_too("x", [1]) == ["x", [1]]
    assert str(_error(probe.take_none_too, None, ())) == (
        "Argument 'b' has incorrect type (expected list, got tuple)")


@pytest.mark.parametrize("fn, value, expected", [
    ("take_str", Text("x"), "str"), ("take_list", Items(), "list"),
])
def test_subclass_rejected_with_note(fn, value, expected):
    err = _error(getattr(probe, fn), value)
    assert str(err) == f"Argument 'value' has incorrect type (expected {expected}, got {type(value).__name__})"
    assert len(err.__notes__) == 1 and "subclasses of built-in types" in err.__notes__[0]


@pytest.mark.parametrize("value", ["x", None, object()])
def test_double_uses_the_interpreters_own_error(value):
    err = _error(probe.take_double, value)
    assert type(err) is TypeError and type(value).__name__ in str(err)
    # math.sqrt takes its argument through the same conversion to a C double
    assert str(err) == str(_error(math.sqrt, value))


def test_conversion_errors_propagate():
    with pytest.raises(OverflowError):
        probe.take_float(10 ** 400)

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("truth")

    with pytest.raises(ZeroDivisionError, match="truth"):
        probe.take_bool(Bad())


def test_conversions_run_before_type_checks_in_parameter_order():
    # int `a` converts first, then str `b` is checked
    assert probe.order(2.5, "x") == (2, "x")
    assert "expected str, got int" in str(_error(probe.order, 1, 2))
    assert "expected int, got str" in str(_error(probe.order, "1", 2))


# -- typed results ------------------------------------------------------------

@pytest.mark.parametrize("fn, value, message", [
    ("ret_str", 1, "Expected str, got int"),
    ("ret_str", Text("x"), "Expected str, got Text"),
    ("ret_list", (), "Expected list, got tuple"),
    ("ret_opt_dict", [], "Expected dict, got list"),
])
def test_typed_results_rejected(fn, value, message):
    assert str(_error(getattr(probe, fn), value)) == message


@pytest.mark.parametrize("fn, value", [
    ("ret_str", "x"), ("ret_str", None), ("ret_list", [1]), ("ret_opt_dict", None), ("ret_opt_dict", {}),
    ("ret_union", 5), ("ret_union", [1]),
])
def test_typed_results_accepted(fn, value):
    assert getattr(probe, fn)(value) is value


# -- defaults and globals -------------------------------------------------------

def test_defaults_are_evaluated_once_and_globals_looked_up_at_call_time():
    assert probe.default_const() == "first"
    assert probe.read_const() == "first"
    saved = probe.CONST   # the very object: the probe's fast path guards it by identity
    probe.CONST = "second"
    try:
        assert probe.read_const() == "second"
        assert probe.default_const() == "first"
    finally:
        probe.CONST = saved


def test_sibling_functions_are_looked_up_at_call_time():
    original = probe.first
    probe.first = lambda x: ("replaced", x)
    try:
        assert probe.call_sibling(1) == ("replaced", 1)
    finally:
        probe.first = original
    assert probe.call_sibling(1) == 1


def test_missing_global_raises_name_error():
    saved = probe.CONST
    del probe.CONST
    try:
        err = _error(probe.read_const)
        assert type(err) is NameError and str(err) == str(_error(exec, "CONST", {}))
    finally:
        probe.CONST = saved


def test_builtins_are_found_after_module_names():
    import builtins

    saved = probe.CONST
    del probe.CONST
    try:
        builtins.CONST = "from builtins"
        assert probe.read_const() == "from builtins"
    finally:
        del builtins.CONST
        probe.CONST = saved


# -- function objects -------------------------------------------------------------

def test_function_attributes():
    f = probe.first
    assert f.__name__ == "first"
    assert f.__qualname__ == "first"
    assert f.__module__ == "velmor_frame_probe"
    assert f.__doc__ == "first(a, b=None)\n\nReturn the first argument."
    assert probe.noop.__doc__ == "noop(a)"
    assert probe.take_dict.__annotations__ == {"value": "Optional[Dict[str, Any]]"}
    assert probe.ret_list.__annotations__ == {"return": "List[int]"}
    assert str(inspect.signature(probe.shapes)) == "(a, b=2, *args, c, d=4, **kwargs)"
    assert str(inspect.signature(probe.take_str_text_default)) == "(value: 'str' = 'x')"


def test_methods_bind_and_property_wraps():
    w = probe.Widget(3)
    assert w.area == 9
    assert w.echo("x") == "x"
    assert probe.Widget.echo.__qualname__ == "Widget.echo"
    assert probe.Widget.__init__.__name__ == "__init__"
    assert probe.Widget.__doc__ == "A probe class."
    assert probe.Widget.__module__ == "velmor_frame_probe"
    assert str(_error(w.echo)) == "echo() takes exactly 2 positional arguments (1 given)"
    assert probe.Widget(size=2.9).size == 2
    with pytest.raises(AttributeError):
        w.area = 1


def test_frame_functions_work_as_methods_abstract_methods_and_properties():
    class Holder:
        get = probe.first
        prop = property(probe.first)

    h = Holder()
    assert h.get() is h
    assert h.prop is h

    class Base(abc.ABC):
        a = abc.abstractmethod(probe.first)
        b = abc.abstractmethod(probe.noop)

    with pytest.raises(TypeError, match="abstract methods 'a', 'b'"):
        Base()


def test_functions_pickle_by_reference():
    assert pickle.loads(pickle.dumps(probe.first)) is probe.first


def test_raised_message_stays_one_argument():
    with pytest.raises(ValueError) as info:
        probe.fail((1, 2))
    assert info.value.args == ((1, 2),)


def test_traceback_entry_names_the_function():
    try:
        probe.fail("boom")
    except ValueError as e:
        entries = traceback.extract_tb(e.__traceback__)
    assert entries[-1].name == "velmor_frame_probe.fail"
    assert entries[-1].filename == "velmor_frame_probe"
    try:
        probe.exact(1)
    except TypeError as e:
        entries = traceback.extract_tb(e.__traceback__)
    assert entries[-1].name == "velmor_frame_probe.exact"


def test_ctrl_c_stops_a_loop_that_runs_no_python_code():
    assert interrupted_inside(probe.count_items, itertools.repeat(None, 2 * 10**9)) == "velmor_frame_probe.count_items"
    assert probe.count_items(iter(range(5000))) == 5000


_HANDLER_IN_A_FAST_PATH = """
import itertools, signal, time
import velmor_frame_probe as probe

def bad_items():
    yield 1
    raise ValueError("the fast path's own expected failure: it declines")

assert probe.count_items_fast(bad_items()) == "declined"

def slow_items():
    while True:
        time.sleep(0.001)
        yield 1

def on_alarm(signum, frame):
    raise TimeoutError("alarm")

signal.signal(signal.SIGALRM, on_alarm)
# The handler runs in the fast path's own poll (a loop of C++ only), and in
# Python code the fast path calls (the generator).
for items in (itertools.repeat(None, 2 * 10**9), slow_items()):
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        probe.count_items_fast(items)
    except TimeoutError as e:
        print("reached the caller:", e)
"""


def test_what_a_signal_handler_raises_in_a_fast_path_reaches_the_caller():
    # Outside the tests' strict mode, as users run it.
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "VELMOR_FAST_PATHS_STRICT"}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    result = subprocess.run([sys.executable, "-c", _HANDLER_IN_A_FAST_PATH], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split("\n")[:2] == ["reached the caller: alarm"] * 2


# -- the error channel and the shared function type ---------------------------------

def test_one_function_type_for_every_module():
    from velmor_data import _clockwork, coerce
    from velmor_data.from_bqia import barfeed, ecocal
    from velmor_data.from_qmt import bridge_link, ledgerbook
    from velmor_data.from_s3 import cloud_sets, objstore

    kinds = {type(f) for f in (probe.noop, _clockwork.is_intraday_freq, coerce.rename_with_map,
                               objstore.read_from_s3, cloud_sets.get_next_friday, cloud_sets.SPLC.get_data,
                               ecocal.convert_tz, barfeed.get_event_metadata, ledgerbook.resolve_table,
                               bridge_link.QmtBridgeLink.call, probe.Widget.echo)}
    assert len(kinds) == 1


def test_a_failed_call_ends_the_body():
    log = []

    def fails():
        raise KeyError("first step")

    with pytest.raises(KeyError) as info:
        probe.pass_through(fails, log)
    assert log == []  # the statement after the failed one never ran
    assert probe.pass_through(lambda: 7, log) == 7 and log == ["after"]
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["velmor_frame_probe.pass_through", "fails"]


@pytest.mark.parametrize("replacement, expected, message", [
    (str, TypeError, "exceptions must derive from BaseException"),
    (lambda message: KeyError(message), KeyError, "'boom'"),
    (lambda message: None, TypeError, "exceptions must derive from BaseException"),
    (ZeroDivisionError, ZeroDivisionError, "boom"),
])
def test_raise_through_a_rebound_name_behaves_as_the_statement(replacement, expected, message):
    probe.ValueError = replacement
    try:
        err = _error(probe.fail_through, "boom")
    finally:
        del probe.ValueError
    assert type(err) is expected and message in str(err)
    twin = _error(exec, "raise ValueError('boom')", {"ValueError": replacement})
    assert type(err) is type(twin) and str(err) == str(twin)
    assert type(_error(probe.fail_through, "boom")) is ValueError


@pytest.mark.parametrize("flag, message", [
    ("1", "SystemError: mismatched(a, b): parameter 1 is 'a' in the signature line, 'b' in the body"),
    ("2", "SystemError: bad_none_too(str a: str, b): 'b' is no str, list or dict parameter to take None too"),
])
def test_a_declaration_that_disagrees_with_its_signature_line_fails_the_load(flag, message):
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-c", "import velmor_frame_probe"], capture_output=True, text=True,
                            env={**__import__("os").environ, "VELMOR_PROBE_MISMATCH": flag}, timeout=60)
    assert result.returncode != 0
    assert message in result.stderr
