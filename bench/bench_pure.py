"""Every pure function of the package (no pandas, no I/O) against plain-Python twins.

Typical inputs are held to the goal of small pure functions, error inputs to
the goal of errors leaving a function (report.py). The twins for typical
inputs are the twins of clockwork_twins.py and
tests/ledgerbook_reference.py, which skip our argument type checks (so they
are, if anything, faster than a faithful twin); a wrong argument type is timed
against a twin that makes the check and raises our message. Errors are caught
by the caller on both sides, as in bench_errors.py.

After the summary: the plain positional call against a C builtin of the same
arity that allocates nothing, and what each keyword adds to a call.
"""
import pathlib
import sys

from common import compare, floor_of

from clockwork_twins import (ref_index_time_level, ref_infer_exchange_tz, ref_is_intraday_freq,
                             ref_make_velmor_meta, ref_summarize_exchange_tz_meta, ref_yf_interval_for_freq)
from bench_errors import check_twins, compare_caught, typed_resolve_table

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from ledgerbook_reference import ref_field_list_for_tables, ref_resolve_table, ref_table_of_field  # noqa: E402

import velmor_data._clockwork as cw  # noqa: E402
import velmor_frame_probe as probe  # noqa: E402
from velmor_data.from_qmt import ledgerbook as lb  # noqa: E402


# --- twins of the argument type checks --------------------------------------------

def typed_is_intraday_freq(freq):
    if freq is not None and type(freq) is not str:
        raise TypeError(f"Argument 'freq' has incorrect type (expected str, got {type(freq).__name__})")
    return ref_is_intraday_freq(freq)


def typed_index_time_level(freq):
    if freq is not None and type(freq) is not str:
        raise TypeError(f"Argument 'freq' has incorrect type (expected str, got {type(freq).__name__})")
    return ref_index_time_level(freq)


def typed_yf_interval_for_freq(freq):
    if type(freq) is not str:
        raise TypeError(f"Argument 'freq' has incorrect type (expected str, got {type(freq).__name__})")
    return ref_yf_interval_for_freq(freq)


def typed_infer_exchange_tz(ticker):
    if type(ticker) is not str:
        raise TypeError(f"Argument 'ticker' has incorrect type (expected str, got {type(ticker).__name__})")
    return ref_infer_exchange_tz(ticker)


def typed_summarize_exchange_tz_meta(exchange_tz_by_ticker):
    if type(exchange_tz_by_ticker) is not dict:
        raise TypeError("Argument 'exchange_tz_by_ticker' has incorrect type "
                        f"(expected dict, got {type(exchange_tz_by_ticker).__name__})")
    return ref_summarize_exchange_tz_meta(exchange_tz_by_ticker)


def typed_field_list_for_tables(tables, columns=None):
    if type(tables) is not list:
        raise TypeError(f"Argument 'tables' has incorrect type (expected list, got {type(tables).__name__})")
    if columns is not None and type(columns) is not list:
        raise TypeError(f"Argument 'columns' has incorrect type (expected list, got {type(columns).__name__})")
    return ref_field_list_for_tables(tables, columns)


def typed_table_of_field(field):
    if type(field) is not str:
        raise TypeError(f"Argument 'field' has incorrect type (expected str, got {type(field).__name__})")
    return ref_table_of_field(field)


# --- twins of the probe's call shapes ---------------------------------------------

def py_exact(a, b):
    return (a, b)


def py_kwonly(a, *, b, c=3):
    return (a, b, c)


NS = {
    "is_intraday_freq": cw.is_intraday_freq, "ref_is_intraday_freq": ref_is_intraday_freq,
    "index_time_level": cw.index_time_level, "ref_index_time_level": ref_index_time_level,
    "yf_interval_for_freq": cw.yf_interval_for_freq, "ref_yf_interval_for_freq": ref_yf_interval_for_freq,
    "infer_exchange_tz": cw.infer_exchange_tz, "ref_infer_exchange_tz": ref_infer_exchange_tz,
    "make_velmor_meta": cw.make_velmor_meta, "ref_make_velmor_meta": ref_make_velmor_meta,
    "summarize_exchange_tz_meta": cw.summarize_exchange_tz_meta,
    "ref_summarize_exchange_tz_meta": ref_summarize_exchange_tz_meta,
    "resolve_table": lb.resolve_table, "ref_resolve_table": ref_resolve_table,
    "field_list_for_tables": lb.field_list_for_tables, "ref_field_list_for_tables": ref_field_list_for_tables,
    "table_of_field": lb.table_of_field, "ref_table_of_field": ref_table_of_field,
    "typed_is_intraday_freq": typed_is_intraday_freq, "typed_index_time_level": typed_index_time_level,
    "typed_yf_interval_for_freq": typed_yf_interval_for_freq, "typed_infer_exchange_tz": typed_infer_exchange_tz,
    "typed_summarize_exchange_tz_meta": typed_summarize_exchange_tz_meta,
    "typed_resolve_table": typed_resolve_table, "typed_field_list_for_tables": typed_field_list_for_tables,
    "typed_table_of_field": typed_table_of_field,
    "noop": probe.noop, "exact": probe.exact, "kwonly": probe.kwonly,
    "py_exact": py_exact, "py_kwonly": py_kwonly,
    "same": {f"T{i}": "Asia/Tokyo" for i in range(8)},
    "mixed": {"A": "Asia/Tokyo", "B": "America/New_York", "C": "Asia/Tokyo"},
    "ALL": list(lb._TABLE_FIELDS),
    "BS": ["ASHAREBALANCESHEET"],
    "INC_CAP": ["ASHAREINCOME", "CAPITALSTRUCTURE"],
    "BARE": ["total_capital", " revenue ", "tot_profit", "PERSHAREINDEX.net_roe"],
    "QUAL": ["ASHAREINCOME.revenue", "CAPITALSTRUCTURE.total_capital"],
}

META_3KW = "make_velmor_meta('5M', index_semantics='timestamp', output_tz='UTC', exchange_tz='Asia/Tokyo')"

# Typical inputs: (label, ours, loops); the twin is "ref_" + ours.
TYPICAL = [
    ("is_intraday_freq('5m')", "is_intraday_freq('5m')", 200_000),
    ("is_intraday_freq('1d')", "is_intraday_freq('1d')", 200_000),
    ("is_intraday_freq(None)", "is_intraday_freq(None)", 200_000),
    ("index_time_level('5m')", "index_time_level('5m')", 200_000),
    ("index_time_level('1D')", "index_time_level('1D')", 200_000),
    ("yf_interval_for_freq('5m')", "yf_interval_for_freq('5m')", 200_000),
    ("yf_interval_for_freq('1H')", "yf_interval_for_freq('1H')", 200_000),
    ("infer_exchange_tz('hk.01234')", "infer_exchange_tz('hk.01234')", 100_000),
    ("infer_exchange_tz('CL1 NYMEX Comdty')", "infer_exchange_tz('CL1 NYMEX Comdty')", 50_000),
    ("infer_exchange_tz('XYZ.US')", "infer_exchange_tz('XYZ.US')", 50_000),
    ("make_velmor_meta (3 keywords)", META_3KW, 100_000),
    ("make_velmor_meta('1D', index_semantics=...)", "make_velmor_meta('1D', index_semantics='date')", 100_000),
    ("summarize_exchange_tz_meta(same)", "summarize_exchange_tz_meta(same)", 100_000),
    ("summarize_exchange_tz_meta(mixed)", "summarize_exchange_tz_meta(mixed)", 100_000),
    ("summarize_exchange_tz_meta({})", "summarize_exchange_tz_meta({})", 200_000),
    ("resolve_table('balance')", "resolve_table('balance')", 100_000),
    ("resolve_table(' Cash_Flow ')", "resolve_table(' Cash_Flow ')", 100_000),
    ("resolve_table('ASHARE_BALANCE_SHEET')", "resolve_table('ASHARE_BALANCE_SHEET')", 100_000),
    ("resolve_table('\\u3000pershare\\u3000')", "resolve_table('\\u3000pershare\\u3000')", 100_000),
    ("field_list_for_tables(BS)", "field_list_for_tables(BS)", 5_000),
    ("field_list_for_tables(ALL)", "field_list_for_tables(ALL)", 5_000),
    ("field_list_for_tables(INC_CAP, BARE)", "field_list_for_tables(INC_CAP, BARE)", 10_000),
    ("field_list_for_tables([], QUAL)", "field_list_for_tables([], QUAL)", 50_000),
    ("table_of_field('ashareincome.revenue')", "table_of_field('ashareincome.revenue')", 200_000),
    ("table_of_field('revenue')", "table_of_field('revenue')", 200_000),
]

# Error inputs, caught by the caller: (label, ours, twin, same message).
ERRORS = [
    ("is_intraday_freq(1)  (type)", "is_intraday_freq(1)", "typed_is_intraday_freq(1)", True),
    ("index_time_level(1)  (type)", "index_time_level(1)", "typed_index_time_level(1)", True),
    ("yf_interval_for_freq(None)  (type)", "yf_interval_for_freq(None)", "typed_yf_interval_for_freq(None)", True),
    ("yf_interval_for_freq('1D')  (raise)", "yf_interval_for_freq('1D')", "ref_yf_interval_for_freq('1D')", True),
    ("infer_exchange_tz(None)  (type)", "infer_exchange_tz(None)", "typed_infer_exchange_tz(None)", True),
    ("make_velmor_meta('1D')  (binding)", "make_velmor_meta('1D')", "ref_make_velmor_meta('1D')", False),
    ("summarize_exchange_tz_meta([])  (type)", "summarize_exchange_tz_meta([])",
     "typed_summarize_exchange_tz_meta([])", True),
    ("resolve_table(1)  (type)", "resolve_table(1)", "typed_resolve_table(1)", True),
    ("resolve_table('')  (raise)", "resolve_table('')", "ref_resolve_table('')", True),
    ("resolve_table('dividends')  (raise)", "resolve_table('dividends')", "ref_resolve_table('dividends')", True),
    ("resolve_table('holdernum')  (raise)", "resolve_table('holdernum')", "ref_resolve_table('holdernum')", True),
    ("field_list_for_tables(1)  (type)", "field_list_for_tables(1)", "typed_field_list_for_tables(1)", True),
    ("table_of_field(None)  (type)", "table_of_field(None)", "typed_table_of_field(None)", True),
]


def check_typical(cases, namespace):
    for label, ours, _ in cases:
        got, want = eval(ours, namespace), eval("ref_" + ours, namespace)
        if got != want:
            raise AssertionError(f"{label}: ours {got!r}, twin {want!r}")


def keyword_rows():
    return [
        compare("exact(1, 2)  (positional)", "exact(1, 2)", "py_exact(1, 2)", NS),
        compare("kwonly(1, b=2)  (1 keyword)", "kwonly(1, b=2)", "py_kwonly(1, b=2)", NS),
        compare("kwonly(1, b=2, c=3)  (2 keywords)", "kwonly(1, b=2, c=3)", "py_kwonly(1, b=2, c=3)", NS),
        # Same body and result on both sides, one keyword more on ours: the
        # difference of the two columns is what that keyword costs.
        compare("kwonly: c=3 given against its default", "kwonly(1, b=2, c=3)", "kwonly(1, b=2)", NS),
    ]


def run():
    check_typical(TYPICAL, NS)
    check_twins(ERRORS, NS)
    rows = [compare(label, ours, "ref_" + ours, NS, loops, floor=floor_of(ours)) for label, ours, loops in TYPICAL]
    rows += [{**compare_caught(label, ours, twin, NS), "area": "errors leaving a function"}
             for label, ours, twin, _ in ERRORS]
    calls = [compare("noop(1)  (plain positional call)", "noop(1)", "callable(1)", NS)] + keyword_rows()
    rows += [{**row, "area": "frame call overhead"} for row in calls]
    return "pure functions against plain-Python twins, typical and error inputs (ns per call)", rows
