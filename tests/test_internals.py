"""What the fast paths call themselves is bound at load, and each bound name is
optional: a pandas, NumPy or pytz release that lacks one leaves every module
importable, turns off the fast paths that need it (velmor_data._strict says
which, and why), and every call gives what its steps give.

Each entry of the table in module_frame/fast/internals.cpp is removed in turn
in a fresh process before the package loads, and put back once it has loaded:
what the fast paths bound is then fixed, while the steps and the tests' own
inputs see pandas whole again.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ENTRIES = re.findall(r'VF_ENTRY\((\w+), "([\w.]+)", "([\w.]+)"\)',
                     (ROOT / "module_frame" / "fast" / "internals.cpp").read_text())

REMOVE_THEN_CALL = textwrap.dedent("""
    import importlib, sys
    import numpy, pandas, pytz, pytz.tzinfo   # whole, before anything is taken from them
    module, path = sys.argv[1], sys.argv[2]

    # The deepest attribute on the way that a caller could delete (a method of
    # a class goes from every class of its MRO that defines it; a C type's
    # attributes cannot go, so its holder goes instead).
    names = path.split(".")
    chain = [importlib.import_module(module)]
    for name in names[:-1]:
        chain.append(getattr(chain[-1], name))
    removed = []
    for depth in range(len(names) - 1, -1, -1):
        holder, name = chain[depth], names[depth]
        owners = [c for c in holder.__mro__ if name in vars(c)] if isinstance(holder, type) else [holder]
        try:
            for owner in owners:
                removed.append((owner, name, owner.__dict__[name]))
                delattr(owner, name)
            break
        except (TypeError, AttributeError, KeyError):
            for owner, name, value in removed:
                setattr(owner, name, value)
            removed = []
    assert removed, f"nothing of {module}.{path} can be removed"

    import velmor_data._clockwork, velmor_data.coerce
    from velmor_data.from_s3 import objstore, cloud_sets
    from velmor_data.from_bqia import ecocal, barfeed
    from velmor_data.from_qmt import bridge_link, ledgerbook
    from velmor_data import _strict
    for owner, name, value in removed:
        setattr(owner, name, value)

    off = _strict.fast_paths_off()
    print(sorted(off))
    assert any(why.startswith(module + ".") for why in off.values()), f"no fast path needs it: {off}"

    import test_fast_paths as t
    for where, call in t.CALLS.items():
        t.assert_same(t.as_users_run(call), t.steps_only(call))
""")


def remove_then_call(entry):
    _, module, path = entry
    env = dict(os.environ, VELMOR_FAST_PATHS_STRICT="0")   # as users load the package
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "tests"), str(ROOT / "standins"), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", REMOVE_THEN_CALL, module, path], capture_output=True, text=True,
                          env=env, timeout=600)


def test_the_table_is_read():
    assert len(ENTRIES) > 50 and ("take", "pandas.core.algorithms", "take") in ENTRIES


def test_each_bound_name_missing_at_load_leaves_the_package_whole():
    # One fresh process per name, as many at once as there are cores.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        results = dict(zip(ENTRIES, pool.map(remove_then_call, ENTRIES)))
    failures = [f"{module}.{path} ({name}): {r.stderr[-2000:]}"
                for (name, module, path), r in results.items() if r.returncode != 0]
    assert not failures, "\n\n".join(failures)


def test_a_fast_path_off_says_why_and_runs_its_steps():
    result = remove_then_call(("take", "pandas.core.algorithms", "take"))
    assert result.returncode == 0, result.stderr
    assert "velmor_data._clockwork.normalize_daily_index" in result.stdout
