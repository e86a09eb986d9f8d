"""What an error costs on its way out of a native function.

Each case sits beside a plain-Python twin that raises the same exception class
with the same message, and both are caught the same way by the caller: the
timed statement is ``try: <call>`` / ``except Exception: pass`` on both sides.
Binding errors are the exception: the twin is a plain ``def`` with the same
signature, so Python's own binder raises the TypeError (its wording differs
from ours: "missing 1 required positional argument" against "takes exactly 1
positional argument (0 given)").

The twins are checked once before timing (class, and message where it is the
same text), so a row never times a twin that fails differently from ours.
"""
import pathlib
import sys

from common import compare

from clockwork_twins import ref_is_intraday_freq, ref_make_velmor_meta, ref_yf_interval_for_freq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from ledgerbook_reference import ref_resolve_table  # noqa: E402

import velmor_data._clockwork as cw  # noqa: E402
import velmor_data.coerce as coerce  # noqa: E402
import velmor_frame_probe as probe  # noqa: E402
from velmor_data.from_qmt import ledgerbook as lb  # noqa: E402

# An error costs microseconds: fewer loops than the ns-scale benchmarks.
ERROR_LOOPS = 20_000


def caught(stmt):
    """``stmt`` inside the try/except a caller would write around it."""
    return f"try:\n    {stmt}\nexcept Exception:\n    pass"


def compare_caught(name, ours, reference, namespace, loops=ERROR_LOOPS):
    """compare() of two calls that raise, each caught by the caller."""
    row = compare(name, caught(ours), caught(reference), namespace, loops)
    row["reference"] = reference + "  (caught)"
    return row


# --- twins: the same checks and steps in plain Python ---------------------------

def typed_resolve_table(name: str) -> str:
    if type(name) is not str:
        raise TypeError(f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})")
    return ref_resolve_table(name)


def ref_rename_with_map(df, mapping, *, columns=True):
    if type(mapping) is not dict:
        raise TypeError(f"Argument 'mapping' has incorrect type (expected dict, got {type(mapping).__name__})")
    if columns:
        return df.rename(columns=mapping)
    return df.rename(index=mapping)


def ref_pass_through(f, log):
    r = f()
    log.append("after")
    return r


def raise_key():
    raise KeyError("k")


NS = {
    "is_intraday_freq": cw.is_intraday_freq, "ref_is_intraday_freq": ref_is_intraday_freq,
    "make_velmor_meta": cw.make_velmor_meta, "ref_make_velmor_meta": ref_make_velmor_meta,
    "yf_interval_for_freq": cw.yf_interval_for_freq, "ref_yf_interval_for_freq": ref_yf_interval_for_freq,
    "resolve_table": lb.resolve_table, "ref_resolve_table": ref_resolve_table,
    "typed_resolve_table": typed_resolve_table,
    "rename_with_map": coerce.rename_with_map, "ref_rename_with_map": ref_rename_with_map,
    "pass_through": probe.pass_through, "ref_pass_through": ref_pass_through,
    "raise_key": raise_key, "log": [],
}

# (label, ours, twin, same message): binding errors keep only the class.
CASES = [
    ("binding: is_intraday_freq()", "is_intraday_freq()", "ref_is_intraday_freq()", False),
    ("binding: make_velmor_meta('1D')  (keyword)", "make_velmor_meta('1D')", "ref_make_velmor_meta('1D')", False),
    ("binding: is_intraday_freq('5m', None)", "is_intraday_freq('5m', None)",
     "ref_is_intraday_freq('5m', None)", False),
    ("typed: resolve_table(1)", "resolve_table(1)", "typed_resolve_table(1)", True),
    ("body: resolve_table('')", "resolve_table('')", "ref_resolve_table('')", True),
    ("body: resolve_table('dividends')", "resolve_table('dividends')", "ref_resolve_table('dividends')", True),
    ("body: yf_interval_for_freq('1D')", "yf_interval_for_freq('1D')", "ref_yf_interval_for_freq('1D')", True),
    ("through: rename_with_map(1, {})", "rename_with_map(1, {})", "ref_rename_with_map(1, {})", True),
    ("through: pass_through(raise_key, log)", "pass_through(raise_key, log)",
     "ref_pass_through(raise_key, log)", True),
]


def raised(stmt, namespace):
    try:
        exec(stmt, namespace)
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return type(e), str(e)
    raise AssertionError(f"{stmt} did not raise")


def check_twins(cases, namespace):
    for label, ours, twin, same_message in cases:
        (ours_type, ours_msg), (twin_type, twin_msg) = raised(ours, namespace), raised(twin, namespace)
        if ours_type is not twin_type or (same_message and ours_msg != twin_msg):
            raise AssertionError(f"{label}: twin raises {twin_type.__name__}({twin_msg!r}), "
                                 f"ours {ours_type.__name__}({ours_msg!r})")


def run():
    check_twins(CASES, NS)
    rows = [compare_caught(label, ours, twin, NS) for label, ours, twin, _ in CASES]
    if NS["log"]:
        raise AssertionError("pass_through ran on after the error")
    return "errors leaving a function, caught by the caller, against plain-Python twins (ns per call)", rows
