"""velmor_data.from_qmt.ledgerbook: tables, aliases and field lists."""

import random
import types

import pytest

from interrupts import interrupted_inside
from ledgerbook_reference import XTDATA_TAIL, ref_field_list_for_tables, ref_resolve_table, ref_table_of_field
from velmor_data.from_qmt import ledgerbook as lb

KNOWN = ("['ASHAREBALANCESHEET', 'ASHARECASHFLOW', 'ASHAREINCOME', 'CAPITALSTRUCTURE', "
         "'PERSHAREINDEX', 'asharebalancesheet', 'asharecashflow', 'ashareincome', 'balance', "
         "'capital', 'capitalstructure', 'cashflow', 'income', 'pershare', 'pershareindex']")
CAPITAL = ["CAPITALSTRUCTURE.total_capital", "CAPITALSTRUCTURE.circulating_capital",
           "CAPITALSTRUCTURE.restrict_circulating_capital"]


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return (type(e).__name__, str(e))


# --- module and constants -----------------------------------------------------

def test_module_docstring():
    lines = lb.__doc__.split("\n")
    assert lines[:5] == [
        "Big QMT financial table / field map for get_datasets.",
        "",
        "Maps xtdata-style dataset aliases and native Big QMT table names to",
        "``TABLE.column`` field lists for ``ContextInfo.get_raw_financial_data``.",
        "",
    ]
    assert lines[5].startswith("Docs: https://") and lines[6:] == [""]


@pytest.mark.parametrize("fn, doc", [
    (lb.resolve_table, "resolve_table(str name: str) -> str\n\n"
     "Map an alias or native table name to the Big QMT table id."),
    (lb.field_list_for_tables,
     "field_list_for_tables(list tables: List[str], list columns: Optional[List[str]] = None)"
     " -> List[str]\n\nBuild ``TABLE.col`` list for one or more Big QMT tables.\n\n"
     "``columns`` may be bare column names (applied only to tables that own them)\n"
     "or already qualified ``TABLE.col`` strings."),
    (lb.table_of_field, "table_of_field(str field: str) -> Optional[str]\n\n"
     "Return table name for a ``TABLE.col`` field, else None."),
])
def test_function_docs(fn, doc):
    assert fn.__doc__ == doc
    assert fn.__module__ == "velmor_data.from_qmt.ledgerbook"


def test_table_fields_shape():
    tf = lb._TABLE_FIELDS
    assert type(tf) is dict
    assert [(k, len(v)) for k, v in tf.items()] == [
        ("ASHAREBALANCESHEET", 51), ("ASHAREINCOME", 22), ("ASHARECASHFLOW", 32),
        ("CAPITALSTRUCTURE", 3), ("PERSHAREINDEX", 32)]
    assert all(type(v) is list for v in tf.values())
    every = [c for cols in tf.values() for c in cols]
    assert len(set(every)) == len(every) == 140, "no column in two tables, none twice"
    assert all(c == c.strip() and c.islower() and "." not in c for c in every)


@pytest.mark.parametrize("table, first, last, also", [
    ("ASHAREBALANCESHEET", "int_rcv", "goodwill", ["advance_peceipts", "tot_shrhldr_eqy_excl_min_int"]),
    ("ASHAREINCOME", "plus_net_invest_inc", "earned_premium", ["net_profit_incl_min_int_inc"]),
    ("ASHARECASHFLOW", "other_cash_recp_ral_oper_act", "fix_intan_other_asset_dispo_cash_payment",
     ["cash_from_mino_s_invest_sub", "net_cash_recp_disp_fiolta"]),
    ("CAPITALSTRUCTURE", "total_capital", "restrict_circulating_capital", ["circulating_capital"]),
    ("PERSHAREINDEX", "s_fa_ocfps", "inventory_turnover", ["inc_net_profit_to_shareholders_annual"]),
])
def test_table_columns_spot_checks(table, first, last, also):
    cols = lb._TABLE_FIELDS[table]
    assert cols[0] == first and cols[-1] == last
    assert set(also) <= set(cols)


def test_alias_table_and_xtdata_only():
    assert list(lb._ALIAS_TO_TABLE.items()) == [
        ("balance", "ASHAREBALANCESHEET"), ("asharebalancesheet", "ASHAREBALANCESHEET"),
        ("income", "ASHAREINCOME"), ("ashareincome", "ASHAREINCOME"),
        ("cashflow", "ASHARECASHFLOW"), ("asharecashflow", "ASHARECASHFLOW"),
        ("capital", "CAPITALSTRUCTURE"), ("capitalstructure", "CAPITALSTRUCTURE"),
        ("pershareindex", "PERSHAREINDEX"), ("pershare", "PERSHAREINDEX")]
    assert type(lb._XTDATA_ONLY) is frozenset
    assert lb._XTDATA_ONLY == {"holdernum", "top10holder", "top10flowholder"}


def test_module_namespace_order():
    names = [n for n in vars(lb) if not n.startswith("__")]
    assert names == ["Dict", "List", "Optional", "_TABLE_FIELDS", "_ALIAS_TO_TABLE", "_XTDATA_ONLY",
                     "resolve_table", "field_list_for_tables", "table_of_field"]


# --- resolve_table --------------------------------------------------------------

@pytest.mark.parametrize("name, table", [
    ("Balance", "ASHAREBALANCESHEET"),
    (" balance ", "ASHAREBALANCESHEET"),
    ("BALANCE", "ASHAREBALANCESHEET"),
    ("cash_flow", "ASHARECASHFLOW"),
    ("Cash_Flow", "ASHARECASHFLOW"),
    ("per_share", "PERSHAREINDEX"),
    ("ASHARE_BALANCE_SHEET", "ASHAREBALANCESHEET"),
    ("ASHAREINCOME", "ASHAREINCOME"),
    ("capitalstructure", "CAPITALSTRUCTURE"),
    ("__capital__", "CAPITALSTRUCTURE"),
    ("\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f income \x1f", "ASHAREINCOME"),
    # white space beyond ASCII, as str.strip() knows it
    ("\u3000balance\u3000", "ASHAREBALANCESHEET"),
    ("\xa0income\u2028", "ASHAREINCOME"),
    ("\u2003\u205fcash_flow\x85", "ASHARECASHFLOW"),
    # full Unicode case rules: long s and dotless i upper-case to S and I
    ("a\u017fharebalancesheet", "ASHAREBALANCESHEET"),
    ("pershare\u0131ndex", "PERSHAREINDEX"),
])
def test_resolve_table(name, table):
    assert lb.resolve_table(name) == table


@pytest.mark.parametrize("name, message", [
    ("", "empty dataset / table name"),
    ("   ", "empty dataset / table name"),
    ("\u3000\xa0\u2029", "empty dataset / table name"),
    ("top10_holder", "Dataset `top10_holder" + XTDATA_TAIL),
    ("HolderNum", "Dataset `HolderNum" + XTDATA_TAIL),
    (" Top10FlowHolder\u3000", "Dataset ` Top10FlowHolder\u3000" + XTDATA_TAIL),
    ("dividends", "Unknown QMT financial dataset `dividends`. Known: " + KNOWN),
    (" ASHARE.INCOME ", "Unknown QMT financial dataset ` ASHARE.INCOME `. Known: " + KNOWN),
    # "İ".lower() is two code points, so this is no alias and no table
    ("\u0130ncome", "Unknown QMT financial dataset `\u0130ncome`. Known: " + KNOWN),
    ("ba\u200blance", "Unknown QMT financial dataset `ba\u200blance`. Known: " + KNOWN),
])
def test_resolve_table_errors(name, message):
    with pytest.raises(ValueError) as info:
        lb.resolve_table(name)
    assert str(info.value) == message


@pytest.mark.parametrize("arg, got", [(None, "NoneType"), (b"balance", "bytes"), (1, "int")])
def test_resolve_table_rejects_non_text(arg, got):
    with pytest.raises(TypeError, match=rf"^Argument 'name' has incorrect type \(expected str, got {got}\)$"):
        lb.resolve_table(arg)


class Loose(dict):
    """A mapping that is not exactly a dict: reached through its methods."""

    def get(self, key, default=None):
        return super().get(key.replace("-", ""), default)


@pytest.mark.parametrize("rebind, name, expected", [
    ({"_ALIAS_TO_TABLE": {"bs": "ASHAREBALANCESHEET"}}, "B_S", "ASHAREBALANCESHEET"),
    ({"_ALIAS_TO_TABLE": {"bs": "ASHAREBALANCESHEET"}}, "balance",
     ("ValueError", "Unknown QMT financial dataset `balance`. Known: ['ASHAREBALANCESHEET', "
      "'ASHARECASHFLOW', 'ASHAREINCOME', 'CAPITALSTRUCTURE', 'PERSHAREINDEX', 'bs']")),
    ({"_ALIAS_TO_TABLE": Loose(balance="X")}, "ba-lance", "X"),
    # a falsy alias value falls through to the table names
    ({"_ALIAS_TO_TABLE": {"ashareincome": ""}}, "ashareincome", "ASHAREINCOME"),
    ({"_XTDATA_ONLY": frozenset()}, "holdernum",
     ("ValueError", "Unknown QMT financial dataset `holdernum`. Known: " + KNOWN)),
    ({"_XTDATA_ONLY": ["balance"]}, "Balance", ("ValueError", "Dataset `Balance" + XTDATA_TAIL)),
    ({"_TABLE_FIELDS": {"ZZ_TOP": []}, "_ALIAS_TO_TABLE": {}}, "zz_top", "ZZ_TOP"),
    ({"_ALIAS_TO_TABLE": {"balance": 7}}, "balance", ("TypeError", "Expected str, got int")),
])
def test_resolve_table_reads_constants_at_call_time(monkeypatch, rebind, name, expected):
    for attr, value in rebind.items():
        monkeypatch.setattr(lb, attr, value)
    got = outcome(lb.resolve_table, name)
    assert got == (expected if isinstance(expected, tuple) else ("ok", expected))


def test_resolve_table_sees_in_place_changes(monkeypatch):
    monkeypatch.setitem(lb._ALIAS_TO_TABLE, "bs", "ASHAREBALANCESHEET")
    assert lb.resolve_table("BS") == "ASHAREBALANCESHEET"
    monkeypatch.delitem(lb._ALIAS_TO_TABLE, "balance")
    monkeypatch.delitem(lb._TABLE_FIELDS, "ASHAREINCOME")
    assert lb.resolve_table("ashareincome") == "ASHAREINCOME"  # still an alias
    with pytest.raises(ValueError, match="^Unknown QMT financial dataset `balance`"):
        lb.resolve_table("balance")


def test_resolve_table_missing_constant(monkeypatch):
    monkeypatch.delattr(lb, "_XTDATA_ONLY")
    with pytest.raises(NameError, match="^name '_XTDATA_ONLY' is not defined$"):
        lb.resolve_table("balance")
    assert lb.resolve_table.__name__ == "resolve_table"


# --- field_list_for_tables ----------------------------------------------------

@pytest.mark.parametrize("tables, columns, expected", [
    (["CAPITALSTRUCTURE"], None, CAPITAL),
    (["CAPITALSTRUCTURE"], [], CAPITAL),
    (["ASHAREINCOME", "CAPITALSTRUCTURE"], ["total_capital", " revenue "],
     ["ASHAREINCOME.revenue", "CAPITALSTRUCTURE.total_capital"]),
    (["CAPITALSTRUCTURE"], ["ASHAREINCOME.revenue"], CAPITAL + ["ASHAREINCOME.revenue"]),
    ([], ["A.x", "A.x"], ["A.x", "A.x"]),
    ([], ["A.x", "revenue"], ["A.x"]),
    ([], None, []),
    ([], ["", "  "], []),
    (["income"], None, []),
    (["CAPITALSTRUCTURE", "CAPITALSTRUCTURE"], None, CAPITAL),
    (["CAPITALSTRUCTURE"], ["", "  "], CAPITAL),
    # bare columns in the order given, duplicates once, unknown ones skipped
    (["CAPITALSTRUCTURE"], ["restrict_circulating_capital", "nope", "total_capital", "total_capital"],
     ["CAPITALSTRUCTURE.restrict_circulating_capital", "CAPITALSTRUCTURE.total_capital"]),
    # qualified columns after the per-table fields; duplicates of them dropped
    (["CAPITALSTRUCTURE"], ["CAPITALSTRUCTURE.total_capital", "X.y", "X.y"], CAPITAL + ["X.y"]),
    (["CAPITALSTRUCTURE"], ["total_capital", "X.y", "X.y"], ["CAPITALSTRUCTURE.total_capital", "X.y"]),
    # tables are used as passed: not stripped, not case-changed, unknown ones skipped
    ([" CAPITALSTRUCTURE", "capitalstructure", "NOPE", 5, None], None, []),
    # items go through str() and str.strip()
    (["CAPITALSTRUCTURE"], [b"x", 3.5], ["3.5"]),
    ([], [b"a.b", 7], [b"a.b".__str__()]),
    (["ASHAREINCOME"], ["\u3000revenue\xa0", "\x1ctot_profit\u2029"],
     ["ASHAREINCOME.revenue", "ASHAREINCOME.tot_profit"]),
    (["ASHAREINCOME"], ["\u2007\u3000"], [f"ASHAREINCOME.{c}" for c in lb._TABLE_FIELDS["ASHAREINCOME"]]),
    ([], [" \u00e9t\u00e9.x "], ["\u00e9t\u00e9.x"]),
])
def test_field_list_for_tables(tables, columns, expected):
    got = lb.field_list_for_tables(tables, columns)
    assert type(got) is list and got == expected
    assert got == ref_field_list_for_tables(tables, columns)


def test_field_list_for_tables_full_expansion_in_table_order():
    tables = list(lb._TABLE_FIELDS)
    got = lb.field_list_for_tables(tables)
    assert len(got) == 140
    assert got == [f"{t}.{c}" for t in tables for c in lb._TABLE_FIELDS[t]]


def test_field_list_for_tables_returns_new_lists():
    columns = ["A.x"]
    first = lb.field_list_for_tables([], columns)
    first.append("junk")
    assert lb.field_list_for_tables([], columns) == ["A.x"] and columns == ["A.x"]


@pytest.mark.parametrize("args, error, message", [
    (([["CAPITALSTRUCTURE"]],), TypeError, "unhashable type: 'list'"),
    ((None,), TypeError, "Argument 'tables' has incorrect type (expected list, got NoneType)"),
    ((("CAPITALSTRUCTURE",),), TypeError, "Argument 'tables' has incorrect type (expected list, got tuple)"),
    (([], ("a",)), TypeError, "Argument 'columns' has incorrect type (expected list, got tuple)"),
])
def test_field_list_for_tables_errors(args, error, message):
    with pytest.raises(error) as info:
        lb.field_list_for_tables(*args)
    assert str(info.value) == message


class Shout(str):
    """A str subclass whose strip() is its own: the fast path must not skip it."""

    def strip(self, chars=None):
        return str.strip(self, chars).upper()


@pytest.mark.parametrize("rebind, tables, columns, expected", [
    # a rebound table map, with a non-list column sequence and a non-str key
    ({"ZZ": ("b", "a"), 7: ["q"]}, ["ZZ", 7], None, ["ZZ.b", "ZZ.a", "7.q"]),
    ({"ZZ": ("b", "a")}, ["ZZ"], ["a", "c"], ["ZZ.a"]),
    ({"ZZ": "ab"}, ["ZZ"], None, ["ZZ.a", "ZZ.b"]),
    ({"ZZ": ["a", "a", "b"]}, ["ZZ"], None, ["ZZ.a", "ZZ.b"]),
    ({"ZZ": ["a"]}, ["CAPITALSTRUCTURE"], None, []),
])
def test_field_list_for_tables_reads_table_map_at_call_time(monkeypatch, rebind, tables, columns, expected):
    monkeypatch.setattr(lb, "_TABLE_FIELDS", rebind)
    assert lb.field_list_for_tables(tables, columns) == expected
    assert ref_field_list_for_tables(tables, columns) == expected


class Named:
    """str() of it is a Shout."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return Shout(self.text)


def test_field_list_for_tables_str_subclass_columns():
    cols = [Named(" a.b "), Named("revenue"), Shout(" c.d ")]
    assert lb.field_list_for_tables(["ASHAREINCOME"], cols) == ["A.B", "c.d"]
    assert lb.field_list_for_tables(["ASHAREINCOME"], cols) == ref_field_list_for_tables(["ASHAREINCOME"], cols)


class Rebinds:
    """A table item whose hash changes a table's column list as the call reaches it."""

    def __init__(self, change):
        self.change = change

    def __hash__(self):
        self.change()
        return 1


@pytest.mark.parametrize("columns", [None, ["total_capital", "extra", "revenue"]])
def test_field_list_for_tables_repeated_tables(monkeypatch, columns):
    """A table named again adds nothing, unless its column list changed in between."""
    many = ["CAPITALSTRUCTURE", "nope", "ASHAREINCOME", " CAPITALSTRUCTURE"] * 50 + ["CAPITALSTRUCTURE"]
    assert lb.field_list_for_tables(many, columns) == ref_field_list_for_tables(many, columns)
    fields = {"CAPITALSTRUCTURE": ["total_capital"], "ASHAREINCOME": ["revenue"]}
    monkeypatch.setattr(lb, "_TABLE_FIELDS", fields)
    changes = [Rebinds(lambda: fields["CAPITALSTRUCTURE"].append("extra")),
               Rebinds(lambda: fields.__setitem__("CAPITALSTRUCTURE", ["extra", "total_capital"]))]
    tables = ["CAPITALSTRUCTURE", "ASHAREINCOME", changes[0], "CAPITALSTRUCTURE", changes[1], "CAPITALSTRUCTURE"]
    expected = ["CAPITALSTRUCTURE.total_capital", "ASHAREINCOME.revenue", "CAPITALSTRUCTURE.extra"]
    assert lb.field_list_for_tables(tables, columns) == expected
    assert fields["CAPITALSTRUCTURE"] == ["extra", "total_capital"]


def test_field_list_for_tables_mapping_not_a_dict(monkeypatch):
    monkeypatch.setattr(lb, "_TABLE_FIELDS", types.MappingProxyType({"ZZ": ["a"]}))
    assert lb.field_list_for_tables(["ZZ", "YY"]) == ["ZZ.a"]


# --- table_of_field -----------------------------------------------------------

@pytest.mark.parametrize("field, table", [
    ("ashareincome.revenue", "ASHAREINCOME"),
    ("foo.bar", "FOO"),
    ("revenue", None),
    (".x", ""),
    ("", None),
    ("a.b.c", "A"),
    (" income .x", " INCOME "),
    ("stra\u00dfe.x", "STRASSE"),
    ("\ufb01le.x", "FILE"),
    ("abc.\u00e9", "ABC"),
    ("\u00e9t\u00e9", None),
])
def test_table_of_field(field, table):
    assert lb.table_of_field(field) == table


def test_table_of_field_rejects_none():
    with pytest.raises(TypeError, match=r"^Argument 'field' has incorrect type \(expected str, got NoneType\)$"):
        lb.table_of_field(None)


# --- against the plain-Python statement, on many generated inputs ------------

ALPHABET = ["a", "B", "c", "_", ".", " ", "\t", "\x1c", "\u3000", "\xa0", "\u00df", "\u0130",
            "\u017f", "\u0131", "I", "N", "balance", "Income", "CASH_FLOW", "holder", "num",
            "top10", "ASHARE", "CAPITALSTRUCTURE", "total_capital", "revenue"]


def generated(count, seed):
    rng = random.Random(seed)
    return ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 5))) for _ in range(count)]


def test_resolve_and_table_of_field_match_reference():
    for s in generated(3000, 1) + list(lb._ALIAS_TO_TABLE) + list(lb._TABLE_FIELDS):
        assert outcome(lb.resolve_table, s) == outcome(ref_resolve_table, s), repr(s)
        assert lb.table_of_field(s) == ref_table_of_field(s), repr(s)


def test_field_list_for_tables_matches_reference():
    rng = random.Random(2)
    tables = list(lb._TABLE_FIELDS) + ["income", "NOPE"]
    columns = [c for cols in lb._TABLE_FIELDS.values() for c in cols[:4]] + generated(40, 3)
    for _ in range(500):
        t = rng.sample(tables, rng.randint(0, 3))
        c = rng.sample(columns, rng.randint(0, 6)) if rng.random() < 0.8 else None
        assert lb.field_list_for_tables(t, c) == ref_field_list_for_tables(t, c), (t, c)


# --- the table map changes between calls --------------------------------------

def test_field_lists_follow_in_place_changes_of_a_column_list():
    cols = lb._TABLE_FIELDS["CAPITALSTRUCTURE"]
    assert lb.field_list_for_tables(["CAPITALSTRUCTURE"]) == CAPITAL
    saved = list(cols)
    try:
        cols[1] = "free_float"
        cols.append("total_capital")
        assert lb.field_list_for_tables(["CAPITALSTRUCTURE"]) == [
            "CAPITALSTRUCTURE.total_capital", "CAPITALSTRUCTURE.free_float",
            "CAPITALSTRUCTURE.restrict_circulating_capital"]
        assert lb.field_list_for_tables(["CAPITALSTRUCTURE"], ["free_float", "circulating_capital"]) == [
            "CAPITALSTRUCTURE.free_float"]
        cols[:] = []
        assert lb.field_list_for_tables(["CAPITALSTRUCTURE", "ASHAREINCOME"], ["revenue"]) == ["ASHAREINCOME.revenue"]
    finally:
        cols[:] = saved
    assert lb.field_list_for_tables(["CAPITALSTRUCTURE"]) == CAPITAL


def test_field_lists_follow_rebinding_and_many_tables(monkeypatch):
    many = {f"T{i}": [f"c{i}", "x"] for i in range(40)}
    monkeypatch.setattr(lb, "_TABLE_FIELDS", many)
    names = list(many)
    for tables in (names[:20] + names[:1], names[:33], names[::-1], names + names):
        got = lb.field_list_for_tables(tables)
        assert got == ref_field_list_for_tables(tables)
        assert len(got) == len(set(got))
    monkeypatch.setattr(lb, "_TABLE_FIELDS", {"T0": ["other"]})
    assert lb.field_list_for_tables(["T0", "T1"]) == ["T0.other"]


@pytest.mark.parametrize("table_map, tables, expected", [
    # names with dots can spell the same field twice: still once in the result
    ({"A.b": ["c"], "A": ["b.c"]}, ["A.b", "A"], ["A.b.c"]),
    ({"A": ["b", "b"], "B": ["a"]}, ["A", "B", "A"], ["A.b", "B.a"]),
    ({"A": [], "B": ["a"]}, ["A", "B"], ["B.a"]),
    ({"A": None, "B": ("a",), "C": ["c", 1]}, ["A", "B", "C"], ["B.a", "C.c", "C.1"]),
])
def test_field_lists_of_unusual_table_maps(monkeypatch, table_map, tables, expected):
    monkeypatch.setattr(lb, "_TABLE_FIELDS", table_map)
    assert lb.field_list_for_tables(tables) == expected == ref_field_list_for_tables(tables)


def test_field_lists_without_the_table_map(monkeypatch):
    monkeypatch.delattr(lb, "_TABLE_FIELDS")
    assert lb.field_list_for_tables([]) == []
    assert lb.field_list_for_tables([], ["A.x", "b"]) == ["A.x"]
    with pytest.raises(NameError, match="^name '_TABLE_FIELDS' is not defined$"):
        lb.field_list_for_tables(["CAPITALSTRUCTURE"])


def test_a_table_list_that_grows_while_tables_are_looked_up(monkeypatch):
    # A key whose == runs Python code grows the caller's list in the middle
    # of the loop; the loop must read the list as it is, step by step.
    tables = ["T0"]

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            tables.extend(f"X{i}" for i in range(len(tables), len(tables) + 40))
            return str.__eq__(self, other)

    monkeypatch.setattr(lb, "_TABLE_FIELDS", {Key("T0"): ["a", "b"], "X3": ["c"]})
    assert lb.field_list_for_tables(tables) == ["T0.a", "T0.b", "X3.c"]
    assert len(tables) == 41


@pytest.mark.parametrize("n_tables, n_fields, columns", [
    # every table walks a long list of bare columns (about a second of work)
    (100, 2, ["c0"] * 1_000_000),
    # a long list of tables, each expanded in full
    (20_000, 200, None),
], ids=["bare-columns", "tables"])
def test_ctrl_c_stops_a_long_field_list(monkeypatch, n_tables, n_fields, columns):
    # Distinct tables: a repeated one adds nothing and is not walked again,
    # so only distinct ones make the call long.
    table_map = {f"T{i}": [f"c{j}" for j in range(n_fields)] for i in range(n_tables)}
    monkeypatch.setattr(lb, "_TABLE_FIELDS", table_map)
    assert interrupted_inside(lb.field_list_for_tables, list(table_map), columns) == "velmor_data.from_qmt.ledgerbook.field_list_for_tables"
