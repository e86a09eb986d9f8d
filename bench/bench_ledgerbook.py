"""ledgerbook against the same rules written in plain Python (tests/ledgerbook_reference.py)."""
import pathlib
import sys

from common import compare, floor_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from ledgerbook_reference import ref_field_list_for_tables, ref_resolve_table, ref_table_of_field  # noqa: E402
from velmor_data.from_qmt import ledgerbook as lb  # noqa: E402


ALL_TABLES = list(lb._TABLE_FIELDS)
NS = {
    "resolve_table": lb.resolve_table, "ref_resolve_table": ref_resolve_table,
    "field_list_for_tables": lb.field_list_for_tables, "ref_field_list_for_tables": ref_field_list_for_tables,
    "table_of_field": lb.table_of_field, "ref_table_of_field": ref_table_of_field,
    "ALL": ALL_TABLES,
    "BS": ["ASHAREBALANCESHEET"],
    "INC_CAP": ["ASHAREINCOME", "CAPITALSTRUCTURE"],
    "BARE": ["total_capital", " revenue ", "tot_profit", "PERSHAREINDEX.net_roe"],
    "QUAL": ["ASHAREINCOME.revenue", "CAPITALSTRUCTURE.total_capital"],
}

CASES = [
    ("resolve_table('balance')", "resolve_table('balance')"),
    ("resolve_table(' Cash_Flow ')", "resolve_table(' Cash_Flow ')"),
    ("resolve_table('ASHARE_BALANCE_SHEET')", "resolve_table('ASHARE_BALANCE_SHEET')"),
    ("resolve_table('\\u3000pershare\\u3000')", "resolve_table('\\u3000pershare\\u3000')"),
    ("field_list_for_tables(BS)", "field_list_for_tables(BS)"),
    ("field_list_for_tables(ALL)", "field_list_for_tables(ALL)"),
    ("field_list_for_tables(INC_CAP, BARE)", "field_list_for_tables(INC_CAP, BARE)"),
    ("field_list_for_tables([], QUAL)", "field_list_for_tables([], QUAL)"),
    ("table_of_field('ashareincome.revenue')", "table_of_field('ashareincome.revenue')"),
    ("table_of_field('revenue')", "table_of_field('revenue')"),
]


def run():
    rows = []
    for label, stmt in CASES:
        heavy = "ALL" in stmt or "BS" in stmt
        rows.append(compare(label, stmt, "ref_" + stmt, NS, loops=5_000 if heavy else 100_000, floor=floor_of(stmt)))
    return "ledgerbook against plain Python (ns per call)", rows
