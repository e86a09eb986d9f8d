"""ledgerbook against the same rules written in plain Python.

The reference functions below read the module's own constants, so both sides
work on the same tables; they are here for comparison only.
"""
from common import compare

from velmor_data.from_qmt import ledgerbook as lb


def ref_resolve_table(name: str) -> str:
    text = name.strip()
    if not text:
        raise ValueError("empty dataset / table name")
    key = text.lower().replace("_", "")
    if key in lb._XTDATA_ONLY:
        raise ValueError(
            f"Dataset `{name}` is MiniQMT/xtdata-only (holders). Big QMT supports "
            "Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / CAPITALSTRUCTURE / PERSHAREINDEX).")
    table = lb._ALIAS_TO_TABLE.get(key)
    if table:
        return table
    upper = text.upper()
    if upper in lb._TABLE_FIELDS:
        return upper
    known = sorted(set(lb._ALIAS_TO_TABLE) | set(lb._TABLE_FIELDS))
    raise ValueError(f"Unknown QMT financial dataset `{name}`. Known: {known}")


def ref_field_list_for_tables(tables, columns=None):
    qualified, bare = [], []
    for c in columns or []:
        s = str(c).strip()
        if not s:
            continue
        (qualified if "." in s else bare).append(s)
    if qualified and not bare and not tables:
        return qualified
    out = []
    for t in tables:
        allowed = lb._TABLE_FIELDS.get(t) or []
        cols = [c for c in bare if c in allowed] if bare else allowed
        for c in cols:
            out.append(f"{t}.{c}")
    out.extend(qualified)
    seen = set()
    result = []
    for f in out:
        if f not in seen:
            seen.add(f)
            result.append(f)
    return result


def ref_table_of_field(field):
    if "." not in field:
        return None
    return field.split(".", 1)[0].upper()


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
        rows.append(compare(label, stmt, "ref_" + stmt, NS, loops=5_000 if heavy else 100_000))
    return "ledgerbook against plain Python (ns per call)", rows
