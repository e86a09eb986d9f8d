// velmor_data.from_qmt.ledgerbook: the financial tables of a Big QMT terminal,
// their dataset aliases and "TABLE.column" field lists.
//
// The tables are module attributes that callers may rebind, so every call
// reads them from the module namespace. Text work has an ASCII fast path in
// C++; any other text goes through the str's own methods, which keeps
// Python's white-space and case rules (U+3000, "ß".upper(), ...).
#include "module_frame/frame.hpp"

#include <cstring>
#include <memory>
#include <utility>
#include <string_view>
#include <vector>

using namespace vf;
using namespace vf::literals;

namespace {

// --- constants ------------------------------------------------------------

// Columns in the order the terminal documents them; field lists follow it.
// clang-format off: it would give every column a line of its own, three times the length
const char* const ASHAREBALANCESHEET[] = {
    "int_rcv", "fin_assets_avail_for_sale", "held_to_mty_invest", "long_term_eqy_invest",
    "fix_assets", "intang_assets", "deferred_tax_assets", "tot_assets", "tradable_fin_liab",
    "empl_ben_payable", "taxes_surcharges_payable", "int_payable", "bonds_payable",
    "deferred_tax_liab", "tot_liab", "cap_stk", "cap_rsrv", "surplus_rsrv", "undistributed_profit",
    "tot_shrhldr_eqy_excl_min_int", "minority_int", "tot_liab_shrhldr_eqy", "total_equity",
    "cash_equivalents", "bill_receivable", "account_receivable", "advance_payment",
    "other_receivable", "other_current_assets", "total_current_assets", "inventories",
    "constru_in_process", "construction_materials", "long_deferred_expense",
    "total_non_current_assets", "shortterm_loan", "dividend_payable", "other_payable",
    "non_current_liability_in_one_year", "other_current_liability", "longterm_account_payable",
    "accounts_payable", "advance_peceipts", "total_current_liability", "notes_payable",
    "long_term_loans", "grants_received", "other_non_current_liabilities",
    "non_current_liabilities", "specific_reserves", "goodwill",
};
const char* const ASHAREINCOME[] = {
    "plus_net_invest_inc", "incl_inc_invest_assoc_jv_entp", "less_taxes_surcharges_ops", "revenue",
    "total_operating_cost", "revenue_inc", "total_expense", "less_impair_loss_assets",
    "oper_profit", "plus_non_oper_rev", "less_non_oper_exp", "tot_profit", "inc_tax",
    "net_profit_incl_min_int_inc", "net_profit_excl_min_int_inc", "less_gerl_admin_exp",
    "sale_expense", "financial_expense", "total_income", "total_income_minority",
    "change_income_fair_value", "earned_premium",
};
const char* const ASHARECASHFLOW[] = {
    "other_cash_recp_ral_oper_act", "stot_cash_inflows_oper_act", "cash_pay_beh_empl",
    "pay_all_typ_tax", "other_cash_pay_ral_oper_act", "stot_cash_outflows_oper_act",
    "net_cash_flows_oper_act", "cash_recp_return_invest", "net_cash_recp_disp_fiolta",
    "stot_cash_inflows_inv_act", "cash_paid_invest", "cash_pay_acq_const_fiolta",
    "other_cash_pay_ral_inv_act", "stot_cash_outflows_inv_act", "net_cash_flows_inv_act",
    "cash_recp_cap_contrib", "cash_recp_borrow", "other_cash_recp_ral_fnc_act",
    "stot_cash_inflows_fnc_act", "cash_prepay_amt_borr", "cash_pay_dist_dpcp_int_exp",
    "other_cash_pay_ral_fnc_act", "stot_cash_outflows_fnc_act", "net_cash_flows_fnc_act",
    "eff_fx_flu_cash", "net_incr_cash_cash_equ", "goods_sale_and_service_render_cash",
    "tax_levy_refund", "goods_and_services_cash_paid", "net_cash_deal_subcompany",
    "cash_from_mino_s_invest_sub", "fix_intan_other_asset_dispo_cash_payment",
};
const char* const CAPITALSTRUCTURE[] = {
    "total_capital", "circulating_capital", "restrict_circulating_capital",
};
const char* const PERSHAREINDEX[] = {
    "s_fa_ocfps", "s_fa_bps", "s_fa_eps_basic", "s_fa_eps_diluted", "s_fa_undistributedps",
    "s_fa_surpluscapitalps", "adjusted_earnings_per_share", "inc_revenue", "inc_gross_profit",
    "inc_profit_before_tax", "du_profit", "inc_net_profit", "adjusted_net_profit",
    "du_return_on_equity", "sales_gross_profit", "inc_revenue_rate", "du_profit_rate",
    "inc_net_profit_rate", "adjusted_net_profit_rate", "inc_total_revenue_annual",
    "inc_net_profit_to_shareholders_annual", "adjusted_profit_to_profit_annual", "equity_roe",
    "net_roe", "total_roe", "gross_profit", "net_profit", "actual_tax_rate",
    "pre_pay_operate_income", "sales_cash_flow", "gear_ratio", "inventory_turnover",
};
// clang-format on

struct TableSpec {
    const char* name;
    const char* const* columns;
    std::size_t count;
};
template <std::size_t N>
constexpr TableSpec table(const char* name, const char* const (&columns)[N]) {
    return {name, columns, N};
}

// Native table name -> its columns; no column occurs in two tables.
const TableSpec TABLE_FIELDS[] = {
    table("ASHAREBALANCESHEET", ASHAREBALANCESHEET), table("ASHAREINCOME", ASHAREINCOME),
    table("ASHARECASHFLOW", ASHARECASHFLOW),         table("CAPITALSTRUCTURE", CAPITALSTRUCTURE),
    table("PERSHAREINDEX", PERSHAREINDEX),
};

// Lower-case alias without underscores -> native table name.
const std::pair<const char*, const char*> ALIAS_TO_TABLE[] = {
    {"balance", "ASHAREBALANCESHEET"},  {"asharebalancesheet", "ASHAREBALANCESHEET"},
    {"income", "ASHAREINCOME"},         {"ashareincome", "ASHAREINCOME"},
    {"cashflow", "ASHARECASHFLOW"},     {"asharecashflow", "ASHARECASHFLOW"},
    {"capital", "CAPITALSTRUCTURE"},    {"capitalstructure", "CAPITALSTRUCTURE"},
    {"pershareindex", "PERSHAREINDEX"}, {"pershare", "PERSHAREINDEX"},
};

// Holder datasets that only MiniQMT's xtdata serves.
const char* const XTDATA_ONLY[] = {"holdernum", "top10holder", "top10flowholder"};

// --- text helpers -----------------------------------------------------------

// str.isspace() restricted to ASCII: \t \n \v \f \r, \x1c-\x1f and the blank.
constexpr bool ascii_space(unsigned char ch) { return (ch >= 0x09 && ch <= 0x0d) || (ch >= 0x1c && ch <= 0x20); }

// The fast paths only take exact str objects of pure ASCII text; a subclass
// may override the methods, other text needs Python's full Unicode rules.
inline bool ascii_str(PyObject* s) { return PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s); }
inline std::string_view ascii_view(PyObject* s) {
    return {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
}

// A new ASCII str of n characters written by fill(char*).
template <class Fill>
Ref new_ascii(std::size_t n, Fill&& fill) {
    Ref s = steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    if (!s) return s;
    if (n) fill(static_cast<char*>(PyUnicode_DATA(s.ptr())));
    return s;
}

// The ASCII text without the white space str.strip() removes at its ends.
std::string_view trimmed(std::string_view v) {
    while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && ascii_space(v.back())) v.remove_suffix(1);
    return v;
}

// s.strip()
Ref stripped(PyObject* s) {
    if (!ascii_str(s)) return call_method{s, "strip"_n};
    std::string_view whole = ascii_view(s), v = trimmed(whole);
    if (v.size() == whole.size()) return borrow(s);
    return steal(PyUnicode_Substring(s, v.data() - whole.data(), v.data() - whole.data() + v.size()));
}

// The ASCII helpers below take `v`, a slice of the exact ASCII str `owner`,
// and hand back `owner` itself when the result is all of it unchanged.
inline bool is_whole(PyObject* owner, std::string_view v) {
    return v.size() == static_cast<std::size_t>(PyUnicode_GET_LENGTH(owner));
}

// text.lower().replace("_", "")
Ref alias_key(PyObject* owner, std::string_view v) {
    std::size_t n = 0;
    bool unchanged = is_whole(owner, v);
    for (char ch : v) {
        if (ch == '_') {
            unchanged = false;
            continue;
        }
        ++n;
        if (is_ascii_upper(ch)) unchanged = false;
    }
    if (unchanged) return borrow(owner);
    return new_ascii(n, [&](char* d) {
        for (char ch : v)
            if (ch != '_') *d++ = ascii_to_lower(ch);
    });
}

// text.upper()
Ref upper(PyObject* owner, std::string_view v) {
    bool unchanged = is_whole(owner, v);
    for (char ch : v)
        if (is_ascii_lower(ch)) {
            unchanged = false;
            break;
        }
    if (unchanged) return borrow(owner);
    return new_ascii(v.size(), [&](char* d) {
        for (char ch : v) *d++ = ascii_to_upper(ch);
    });
}
Ref upper(PyObject* s) {
    if (!ascii_str(s)) return call_method{s, "upper"_n};
    return upper(s, ascii_view(s));
}

// f"{table}.{column}"
Ref qualify(PyObject* table, PyObject* column) {
    if (ascii_str(table) && ascii_str(column)) {
        std::string_view t = ascii_view(table), c = ascii_view(column);
        return new_ascii(t.size() + 1 + c.size(), [&](char* d) {
            std::memcpy(d, t.data(), t.size());
            d[t.size()] = '.';
            std::memcpy(d + t.size() + 1, c.data(), c.size());
        });
    }
    return fstring({table, "."_n, column});
}

// A list that keeps the first occurrence of each item.
class UniqueList {
public:
    UniqueList() : items_(steal(PyList_New(0))), seen_(steal(PySet_New(nullptr))) {}
    void add(Obj item) {
        if (!item.p || !items_ || !seen_ || failed()) return;
        Py_ssize_t before = PySet_GET_SIZE(seen_.ptr());
        if (ok(PySet_Add(seen_.ptr(), item.p)) && PySet_GET_SIZE(seen_.ptr()) != before)
            ok(PyList_Append(items_.ptr(), item.p));
    }
    Ref take() { return failed() ? Ref() : std::move(items_); }

private:
    Ref items_;
    Ref seen_;
};

// --- field strings per table -------------------------------------------------

// The "TABLE.col" strings of one table, made from one column list of
// _TABLE_FIELDS. An entry is used only while that very list object still
// holds the very column objects it was made from and the table name has the
// same text, which `matches` checks on every use: the strings depend on
// nothing else, so a rebound or changed table map is always seen. Entries
// own their references (so no address is reused while they live) and are
// never freed at exit, when the interpreter may already be gone.
class TableEntry {
public:
    // Null unless `table` and every column are exact str objects (or when
    // making the strings failed: then the error is pending).
    static std::unique_ptr<TableEntry> make(PyObject* table, PyObject* columns) {
        if (!PyUnicode_CheckExact(table) || !PyList_CheckExact(columns)) return nullptr;
        const Py_ssize_t n = PyList_GET_SIZE(columns);
        for (Py_ssize_t k = 0; k < n; ++k)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(columns, k))) return nullptr;
        // Own the names first: making the strings allocates, and a collection
        // run meanwhile may change the list.
        std::unique_ptr<TableEntry> e(new TableEntry);
        e->table_ = borrow(table);
        e->columns_ = borrow(columns);
        e->items_.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) e->items_.push_back(borrow(PyList_GET_ITEM(columns, k)));
        // Appended to, never with empty slots: code may run meanwhile (a
        // collection's finalisers, a Ctrl-C handler).
        e->fields_ = steal(PyList_New(0));
        e->by_column_ = steal(PyDict_New());
        if (!e->fields_ || !e->by_column_) return nullptr;  // the failure is pending
        InterruptPoll poll;  // a rebound map may hold long lists
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (poll.raised()) return nullptr;
            PyObject* col = e->items_[static_cast<std::size_t>(k)].ptr();
            Ref field = qualify(table, col);
            // the hash is computed once and kept by the str
            if (!field || PyObject_Hash(field.ptr()) == -1 ||
                !PyDict_SetDefault(e->by_column_.ptr(), col, field.ptr()) ||
                !ok(PyList_Append(e->fields_.ptr(), field.ptr())))
                return nullptr;
        }
        return e;
    }

    bool matches(PyObject* table, PyObject* columns) const {
        if (columns != columns_.ptr() || PyList_GET_SIZE(columns) != static_cast<Py_ssize_t>(items_.size()))
            return false;
        for (std::size_t k = 0; k < items_.size(); ++k)
            if (PyList_GET_ITEM(columns, k) != items_[k].ptr()) return false;
        return table == table_.ptr() || (PyUnicode_CheckExact(table) && PyUnicode_Compare(table, table_.ptr()) == 0);
    }

    PyObject* fields() const { return fields_.ptr(); }        // "TABLE.col" in column order
    PyObject* by_column() const { return by_column_.ptr(); }  // column -> "TABLE.col"

private:
    TableEntry() = default;
    Ref table_;
    Ref columns_;
    std::vector<Ref> items_;
    Ref fields_;
    Ref by_column_;
};

// What a call uses of an entry: its own references, so that the entry may be
// replaced meanwhile (a nested call from a finaliser run by the collector).
struct TableFields {
    Ref fields;
    Ref by_column;
    explicit operator bool() const { return static_cast<bool>(fields); }
};

// A few entries: one per table of the shipped map, with room for rebinding.
class TableCache {
public:
    // Empty when no entry can be made (not all exact str, not a list).
    TableFields find(PyObject* table, PyObject* columns) {
        for (const auto& e : entries_)
            if (e && e->matches(table, columns)) return {borrow(e->fields()), borrow(e->by_column())};
        std::unique_ptr<TableEntry> made = TableEntry::make(table, columns);
        if (!made) return {};
        TableFields found{borrow(made->fields()), borrow(made->by_column())};
        // The old entry goes after the swap: dropping it may run code that
        // comes back here.
        std::unique_ptr<TableEntry> old = std::exchange(entries_[next_++ % kSlots], std::move(made));
        return found;
    }

private:
    static constexpr std::size_t kSlots = 16;
    std::unique_ptr<TableEntry> entries_[kSlots];
    std::size_t next_ = 0;
};

TableCache& table_cache() {
    static TableCache* cache = new TableCache;  // never destroyed, see TableEntry
    return *cache;
}

// --- functions ----------------------------------------------------------------

Ref unknown_dataset(Scope& scope, PyObject* name) {
    Ref aliases = call{scope.global("set"_n), scope.global("_ALIAS_TO_TABLE"_n)};
    Ref tables = call{scope.global("set"_n), scope.global("_TABLE_FIELDS"_n)};
    Ref known = call{scope.global("sorted"_n), bit_or{aliases, tables}};
    return raise{scope.global("ValueError"_n),
                 fstring({"Unknown QMT financial dataset `"_n, name, "`. Known: "_n, str_of(known)})};
}

VF_DEF(resolve_table, "resolve_table(str name: str) -> str",
       "Map an alias or native table name to the Big QMT table id.", (PyObject* name)) {
    // 1. the stripped text; 2. an empty name fails; 3. the alias key;
    // 4. an xtdata-only dataset fails; 5. a known alias gives its table;
    // 6. so does a native table name; 7. else the error naming every one.
    //
    // 1. A slice of `name` when it is ASCII, else name.strip().
    Ref text_owner = ascii_str(name) ? borrow(name) : call_method{name, "strip"_n};
    if (!text_owner) return Ref();
    const bool ascii = ascii_str(text_owner.ptr());
    std::string_view v = ascii ? trimmed(ascii_view(text_owner.ptr())) : std::string_view();
    // 2.
    if (ascii ? v.empty() : PyUnicode_GET_LENGTH(text_owner.ptr()) == 0)
        return raise{scope.global("ValueError"_n), "empty dataset / table name"};
    // 3.
    Ref key = ascii ? alias_key(text_owner.ptr(), v)
                    : call_method{call_method{text_owner, "lower"_n}, "replace"_n, "_"_n, ""_n};
    // 4.
    if (contains_or_throw{scope.global("_XTDATA_ONLY"_n), key})
        return raise{scope.global("ValueError"_n), fstring({"Dataset `"_n, name,
                                                            "` is MiniQMT/xtdata-only (holders). Big QMT supports "
                                                            "Balance/Income/CashFlow/Capital/Pershareindex "
                                                            "(or ASHARE* / CAPITALSTRUCTURE / PERSHAREINDEX)."_n})};
    // 5.
    Ref table = get_or_none(scope.global("_ALIAS_TO_TABLE"_n), key);
    if (is_true_or_throw(table)) return table;
    // 6.
    Ref up = ascii ? upper(text_owner.ptr(), v) : call_method{text_owner, "upper"_n};
    if (contains_or_throw{scope.global("_TABLE_FIELDS"_n), up}) return up;
    // 7.
    return unknown_dataset(scope, name);
}

// The cache entries whose fields one call has already walked. Each is held
// (so no address is reused meanwhile); a call that meets more distinct
// entries than there are places walks the others every time, as before.
class WalkedEntries {
public:
    // False when `fields` was walked before in this call; otherwise notes it.
    bool first_walk(const TableFields& entry) {
        for (std::size_t k = 0; k < count_; ++k)
            if (seen_[k].ptr() == entry.fields.ptr()) return false;
        if (count_ < kPlaces) seen_[count_++] = borrow(entry.fields.ptr());
        return true;
    }

private:
    static constexpr std::size_t kPlaces = 32;
    Ref seen_[kPlaces];
    std::size_t count_ = 0;
};

// The first step of field_list_for_tables: the columns as stripped texts, qualified
// ones (with a ".") and bare ones apart, each in the order given.
struct SplitColumns {
    Ref qualified = steal(PyList_New(0));
    Ref bare = steal(PyList_New(0));
};

SplitColumns split_columns(Scope& scope, PyObject* columns) {
    SplitColumns split;
    if (columns == Py_None || !split.qualified || !split.bare) return split;
    for (Ref element : iterate(columns)) {
        // str(element), through whatever `str` names now
        Ref str_type = scope.global("str"_n);
        if (!str_type) break;
        const bool plain = str_type.ptr() == reinterpret_cast<PyObject*>(&PyUnicode_Type);
        Ref text = plain && PyUnicode_CheckExact(element.ptr()) ? std::move(element) : call{str_type, element};
        Ref col = text ? stripped(text.ptr()) : Ref();
        if (!col) break;
        bool dotted;
        if (PyUnicode_CheckExact(col.ptr())) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(col.ptr());
            if (n == 0) continue;
            dotted = PyUnicode_FindChar(col.ptr(), '.', 0, n, 1) >= 0;
        } else {
            if (!is_true_or_throw(col)) continue;
            dotted = contains_or_throw{col, "."_n};
        }
        append(dotted ? split.qualified : split.bare, col);
    }
    return split;
}

VF_DEF(field_list_for_tables,
       "field_list_for_tables(list tables: List[str], list columns: Optional[List[str]] = None) -> List[str]",
       "Build ``TABLE.col`` list for one or more Big QMT tables.\n"
       "\n"
       "``columns`` may be bare column names (applied only to tables that own them)\n"
       "or already qualified ``TABLE.col`` strings.",
       (PyObject* tables, PyObject* columns)) {
    // 1. the columns split into qualified and bare ones; 2. only qualified
    // ones and no table: those; 3. each table's fields; 4. the qualified
    // columns after them; 5. each field once, where it first appears.
    //
    // 1.
    SplitColumns split = split_columns(scope, columns);
    if (failed()) return Ref();
    const bool any_bare = PyList_GET_SIZE(split.bare.ptr()) > 0;
    // 2.
    if (PyList_GET_SIZE(split.qualified.ptr()) > 0 && !any_bare && PyList_GET_SIZE(tables) == 0)
        return std::move(split.qualified);

    // 3. Each table as passed; the strings "TABLE.col" come from the field
    // cache when the table's column list allows it. The loops below run no
    // Python code for plain texts, so they ask for Ctrl-C themselves.
    InterruptPoll poll;
    UniqueList out;
    // A repeated table adds nothing: every field it gives is already in the
    // list. A walk of cached fields depends only on the cache entry (which
    // `find` matched against the table's current column list) and on the
    // bare list (this call's own), so a second walk of the same entry is
    // skipped; only walks that run no Python code qualify (every bare
    // column an exact str), and the lookup of each table still runs.
    bool pure_walks = true;
    for (Py_ssize_t k = 0; pure_walks && k < PyList_GET_SIZE(split.bare.ptr()); ++k)
        pure_walks = PyUnicode_CheckExact(PyList_GET_ITEM(split.bare.ptr(), k));
    WalkedEntries walked;
    for (Ref table : iterate(tables)) {
        Ref allowed = get_or_none(scope.global("_TABLE_FIELDS"_n), table);
        if (!allowed || !is_true_or_throw(allowed)) continue;  // unknown table or no columns
        TableFields cached = table_cache().find(table.ptr(), allowed.ptr());
        if (cached && pure_walks && !walked.first_walk(cached)) continue;
        if (any_bare) {
            // The bare list is this call's own: nothing else can change it.
            for (Py_ssize_t k = 0; !failed() && !poll.raised() && k < PyList_GET_SIZE(split.bare.ptr()); ++k) {
                Ref col = borrow(PyList_GET_ITEM(split.bare.ptr(), k));
                if (cached && PyUnicode_CheckExact(col.ptr())) {
                    // exact str keys on both sides: the lookup runs no code
                    if (PyObject* field = PyDict_GetItemWithError(cached.by_column.ptr(), col.ptr())) out.add(field);
                } else if (contains_or_throw{allowed, col}) {
                    out.add(qualify(table.ptr(), col.ptr()));
                }
            }
        } else if (cached) {
            for (Py_ssize_t k = 0; !failed() && !poll.raised() && k < PyList_GET_SIZE(cached.fields.ptr()); ++k)
                out.add(PyList_GET_ITEM(cached.fields.ptr(), k));
        } else {
            for (Ref col : iterate(allowed)) out.add(qualify(table.ptr(), col.ptr()));
        }
    }
    // 4. and 5. (the unique list keeps first occurrences)
    for (Py_ssize_t k = 0; !failed() && !poll.raised() && k < PyList_GET_SIZE(split.qualified.ptr()); ++k)
        out.add(PyList_GET_ITEM(split.qualified.ptr(), k));
    return out.take();
}

VF_DEF(table_of_field, "table_of_field(str field: str) -> Optional[str]",
       "Return table name for a ``TABLE.col`` field, else None.", (PyObject* field)) {
    if (ascii_str(field)) {
        std::string_view v = ascii_view(field);
        std::size_t dot = v.find('.');
        if (dot == std::string_view::npos) return none();
        return new_ascii(dot, [&](char* d) {
            for (std::size_t i = 0; i < dot; ++i) d[i] = ascii_to_upper(v[i]);
        });
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(field);
    Py_ssize_t dot = PyUnicode_FindChar(field, '.', 0, n, 1);
    if (dot == -2) return Ref();
    if (dot == -1) return none();
    Ref head = steal(PyUnicode_Substring(field, 0, dot));
    if (!head) return Ref();
    return upper(head.ptr());
}

// --- module body --------------------------------------------------------------

// The constants are built once, at load: a failure ends the load.
Ref interned(const char* s) {
    Ref r = steal(PyUnicode_InternFromString(s));
    r.get();
    return r;
}

Ref make_table_fields() {
    Ref d = steal(PyDict_New());
    for (const TableSpec& t : TABLE_FIELDS) {
        Ref columns = steal(PyList_New(0));
        for (std::size_t i = 0; i < t.count; ++i)
            ok_or_throw(PyList_Append(columns.get(), interned(t.columns[i]).get()));
        ok_or_throw(PyDict_SetItem(d.get(), interned(t.name).get(), columns.get()));
    }
    return d;
}

Ref make_alias_to_table() {
    Ref d = steal(PyDict_New());
    for (const auto& [alias, table] : ALIAS_TO_TABLE)
        ok_or_throw(PyDict_SetItem(d.get(), interned(alias).get(), interned(table).get()));
    return d;
}

Ref make_xtdata_only() {
    Ref names = steal(PyList_New(0));
    for (const char* n : XTDATA_ONLY) ok_or_throw(PyList_Append(names.get(), text(n).get()));
    return steal(PyFrozenSet_New(names.get()));
}

void body(Body& b) {
    b.from_import("typing", {"Dict", "List", "Optional"});
    b.set("_TABLE_FIELDS", make_table_fields());
    b.set("_ALIAS_TO_TABLE", make_alias_to_table());
    b.set("_XTDATA_ONLY", make_xtdata_only());

    b.def(resolve_table);
    b.def(field_list_for_tables);
    b.def(table_of_field);
}

}  // namespace

VF_BUILTINS("ValueError", "set", "sorted", "str");
VF_MODULE(ledgerbook, "velmor_data.from_qmt.ledgerbook", "velmor_data/from_qmt/ledgerbook",
          "Big QMT financial table / field map for get_datasets.\n"
          "\n"
          "Maps xtdata-style dataset aliases and native Big QMT table names to\n"
          "``TABLE.column`` field lists for ``ContextInfo.get_raw_financial_data``.\n"
          "\n"
          "Docs: https://dict.thinktrader.net/innerApi/data_function.html\n",
          body)
