"""ledgerbook's rules written in plain Python.

The tests compare the module against these on generated inputs, and the
benchmark times them beside it. They read the module's own constants (or those
of the module given as ``m``), so both sides work on the same tables.
"""

from velmor_data.from_qmt import ledgerbook as lb

XTDATA_TAIL = ("` is MiniQMT/xtdata-only (holders). Big QMT supports "
               "Balance/Income/CashFlow/Capital/Pershareindex "
               "(or ASHARE* / CAPITALSTRUCTURE / PERSHAREINDEX).")


def ref_resolve_table(name, m=lb):
    text = name.strip()
    if not text:
        raise ValueError("empty dataset / table name")
    key = text.lower().replace("_", "")
    if key in m._XTDATA_ONLY:
        raise ValueError("Dataset `" + name + XTDATA_TAIL)
    table = m._ALIAS_TO_TABLE.get(key)
    if table:
        return table
    if text.upper() in m._TABLE_FIELDS:
        return text.upper()
    known = sorted(set(m._ALIAS_TO_TABLE) | set(m._TABLE_FIELDS))
    raise ValueError(f"Unknown QMT financial dataset `{name}`. Known: {known}")


def ref_field_list_for_tables(tables, columns=None, m=lb):
    qualified, bare = [], []
    for c in columns or []:
        s = str(c).strip()
        if s:
            (qualified if "." in s else bare).append(s)
    if qualified and not bare and not tables:
        return qualified
    out = []
    for t in tables:
        allowed = m._TABLE_FIELDS.get(t) or []
        for c in ([c for c in bare if c in allowed] if bare else allowed):
            out.append(f"{t}.{c}")
    out.extend(qualified)
    return list(dict.fromkeys(out))


def ref_table_of_field(field):
    return field.split(".", 1)[0].upper() if "." in field else None
