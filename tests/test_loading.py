"""Module loading: one module object per process, guarded imports, failed loads."""
import importlib
import sys
import warnings

import pytest

from helpers import run_python


@pytest.mark.parametrize("name", ["velmor_frame_probe", "velmor_data._clockwork"])
def test_reimport_returns_the_same_module_unchanged(name):
    mod = importlib.import_module(name)
    mod.MARK = object()
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is mod and again.MARK is mod.MARK
    assert sys.modules[name] is mod
    assert importlib.reload(mod) is mod
    del mod.MARK


def test_module_attributes():
    import velmor_frame_probe as probe
    import velmor_data._clockwork as cw

    assert probe.__doc__ == "Frame probe."
    assert probe.__builtins__ is __builtins__ or probe.__builtins__.__name__ == "builtins"
    assert cw.__package__ == "velmor_data"
    assert cw.__file__.endswith(".so")
    assert cw.__doc__ == "Shared time/index helpers for historical data channels."


def test_a_second_interpreter_is_refused():
    # The subinterpreter reports its own failure: 3.12's module raises it in
    # the caller, 3.13's (renamed) returns a summary of it.
    result = run_python("""
        try:
            import _interpreters as interpreters
        except ModuleNotFoundError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        for name in ("velmor_frame_probe", "velmor_data._clockwork"):
            __import__(name)
            interpreters.run_string(interp, f"try:\\n import {name}\\n"
                                            "except ImportError as e:\\n print(type(e).__name__, e, flush=True)")
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert line == ("ImportError Interpreter change detected - this module can only "
                        "be loaded into one interpreter per process.")


@pytest.mark.parametrize("value, warns", [("1", True), (None, False), ("true", False), (" 1", False), ("0", False)])
def test_guarded_import_warns_only_when_show_warnings_is_1(value, warns):
    env = {} if value is None else {"SHOW_WARNINGS": value}
    result = run_python("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import velmor_frame_probe as probe
        print([(w.category.__name__, str(w.message)) for w in caught])
        print(probe.SHOW_WARNINGS, probe.missing_mod)
    """, env=env)
    assert result.returncode == 0, result.stderr
    shown, state = result.stdout.splitlines()
    expected = "[('UserWarning', \"'velmor_probe_missing' is not installed.\")]" if warns else "[]"
    assert shown == expected
    assert state == f"{warns} None"


# "late": the load fails after the fast paths' guards recorded the first
# namespace, which is gone when the second load declares them again.
@pytest.mark.parametrize("when", ["1", "late"])
def test_a_failed_load_is_forgotten_and_the_next_import_starts_over(tmp_path, when):
    dep = tmp_path / "velmor_probe_dep.py"
    dep.write_text("raise RuntimeError('dependency broken')\n")
    result = run_python(f"""
        import sys, traceback, pathlib
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import velmor_frame_probe
        except RuntimeError as e:
            print("first:", e)
            print("entry:", [f.name for f in traceback.extract_tb(e.__traceback__)][-3:])
        print("registered:", "velmor_frame_probe" in sys.modules)
        pathlib.Path({str(dep)!r}).write_text("VALUE = 42\\n")
        sys.modules.pop("velmor_probe_dep", None)
        import velmor_frame_probe
        import gc; gc.collect()
        print("second:", velmor_frame_probe.VALUE, velmor_frame_probe.noop(1), velmor_frame_probe.fast_echo(1))
        from velmor_data._strict import guarded_paths
        print("guarded:", guarded_paths(velmor_frame_probe.declared_fast_paths())["velmor_frame_probe.fast_echo"])
    """, env={"VELMOR_PROBE_DEP": when})
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "first: dependency broken" in out
    assert "'init velmor_frame_probe'" in out
    assert "registered: False" in out
    assert "second: 42 None 1" in out
    assert "guarded: ['CONST', 'len', 'os', 'os.getcwd', 'Widget', 'Widget.area']" in out


def test_missing_name_in_from_import(tmp_path):
    (tmp_path / "velmor_probe_dep.py").write_text("OTHER = 1\n")
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import velmor_frame_probe
        except ImportError as e:
            print(type(e).__name__, e)
    """, env={"VELMOR_PROBE_DEP": "1"})
    assert result.stdout.strip() == "ImportError cannot import name VALUE"


def test_a_declared_builtin_that_is_missing_fails_the_load():
    result = run_python("""
        import builtins
        del builtins.len
        try:
            import velmor_frame_probe
        except NameError as e:
            print(type(e).__name__, e)
    """)
    assert result.stdout.strip() == "NameError name 'len' is not defined"


def test_package_installs_and_imports_without_the_test_tree():
    # Imported from outside the repository: the installed package, not the source folder.
    result = run_python("import velmor_data._clockwork as m; print(m.__name__)", cwd="/")
    assert result.stdout.strip() == "velmor_data._clockwork", result.stderr


def test_reimport_after_every_reference_is_dropped():
    # The loader's record owns the module it hands out again: dropping the
    # import system's references must not leave it pointing at freed memory.
    result = run_python("""
        import gc, sys
        import velmor_data._clockwork as m
        m.MARK = 1
        del sys.modules['velmor_data._clockwork'], m
        import velmor_data
        del velmor_data._clockwork
        gc.collect()
        import velmor_data._clockwork as again
        print(again.MARK, again.is_intraday_freq('5m'))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "True"]


def test_a_build_loads_without_the_version_warning_into_the_interpreter_it_is_for():
    result = run_python("import velmor_frame_probe, velmor_data._clockwork", args=["-W", "error::RuntimeWarning"])
    assert result.returncode == 0, result.stderr


# The suite runs on the interpreter its build is for: that version is the
# build's, whichever of the supported ones it is.
BUILT = sys.version_info[:2]
OTHER = (3, 13) if BUILT == (3, 12) else (3, 12)


@pytest.mark.parametrize("runtime, warns", [
    ((*BUILT, 0, 0xf0), False), ((*BUILT, 9, 0xa1), False), ((*OTHER, 0, 0xf0), True), ((3, 14, 0, 0xf0), True),
    ((4, BUILT[1], 0, 0xf0), True),
])
def test_the_version_warning_compares_the_runtime_with_the_build(runtime, warns):
    import velmor_frame_probe as probe
    major, minor, micro, release = runtime
    hexversion = major << 24 | minor << 16 | micro << 8 | release
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.version_check("velmor_data.coerce", hexversion)
    expected = [f"compile time Python version {BUILT[0]}.{BUILT[1]} of module 'velmor_data.coerce' does not match "
                f"runtime version {major}.{minor}"] if warns else []
    assert [str(w.message) for w in caught] == expected
    assert all(w.category is RuntimeWarning for w in caught)
    if warns:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning):
                probe.version_check("velmor_data.coerce", hexversion)
