// velmor_data.from_qmt.ledgerbook: the financial tables of a Big QMT terminal,
// their dataset aliases and "TABLE.column" field lists.
//
// The tables are module attributes that callers may rebind, so every call
// reads them from the module namespace. Text work has an ASCII fast path in
// C++; any other text goes through the str's own methods, which keeps
// Python's white-space and case rules (U+3000, "ß".upper(), ...).
#include "module_frame/frame.hpp"

#include <cstring>
#include <string_view>
#include <vector>

using namespace vf;
using namespace vf::literals;

namespace {

// --- constants ------------------------------------------------------------

// Columns in the order the terminal documents them; field lists follow it.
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
    table("ASHAREBALANCESHEET", ASHAREBALANCESHEET),
    table("ASHAREINCOME", ASHAREINCOME),
    table("ASHARECASHFLOW", ASHARECASHFLOW),
    table("CAPITALSTRUCTURE", CAPITALSTRUCTURE),
    table("PERSHAREINDEX", PERSHAREINDEX),
};

// Lower-case alias without underscores -> native table name.
const std::pair<const char*, const char*> ALIAS_TO_TABLE[] = {
    {"balance", "ASHAREBALANCESHEET"},
    {"asharebalancesheet", "ASHAREBALANCESHEET"},
    {"income", "ASHAREINCOME"},
    {"ashareincome", "ASHAREINCOME"},
    {"cashflow", "ASHARECASHFLOW"},
    {"asharecashflow", "ASHARECASHFLOW"},
    {"capital", "CAPITALSTRUCTURE"},
    {"capitalstructure", "CAPITALSTRUCTURE"},
    {"pershareindex", "PERSHAREINDEX"},
    {"pershare", "PERSHAREINDEX"},
};

// Holder datasets that only MiniQMT's xtdata serves.
const char* const XTDATA_ONLY[] = {"holdernum", "top10holder", "top10flowholder"};

// --- text helpers -----------------------------------------------------------

// str.isspace() restricted to ASCII: \t \n \v \f \r, \x1c-\x1f and the blank.
constexpr bool ascii_space(unsigned char ch) {
    return (ch >= 0x09 && ch <= 0x0d) || (ch >= 0x1c && ch <= 0x20);
}
constexpr bool ascii_upper(char ch) { return ch >= 'A' && ch <= 'Z'; }
constexpr bool ascii_lower(char ch) { return ch >= 'a' && ch <= 'z'; }
constexpr char to_lower(char ch) { return ascii_upper(ch) ? static_cast<char>(ch + 32) : ch; }
constexpr char to_upper(char ch) { return ascii_lower(ch) ? static_cast<char>(ch - 32) : ch; }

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
    if (n) fill(static_cast<char*>(PyUnicode_DATA(s.get())));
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
    if (!ascii_str(s)) return call_method(s, "strip"_n);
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
        if (ch == '_') { unchanged = false; continue; }
        ++n;
        if (ascii_upper(ch)) unchanged = false;
    }
    if (unchanged) return borrow(owner);
    return new_ascii(n, [&](char* d) {
        for (char ch : v)
            if (ch != '_') *d++ = to_lower(ch);
    });
}

// text.upper()
Ref upper(PyObject* owner, std::string_view v) {
    bool unchanged = is_whole(owner, v);
    for (char ch : v)
        if (ascii_lower(ch)) { unchanged = false; break; }
    if (unchanged) return borrow(owner);
    return new_ascii(v.size(), [&](char* d) {
        for (char ch : v) *d++ = to_upper(ch);
    });
}
Ref upper(PyObject* s) {
    if (!ascii_str(s)) return call_method(s, "upper"_n);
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
    Ref t = format_of(table);
    Ref c = format_of(column);
    return steal(PyUnicode_FromFormat("%U.%U", t.get(), c.get()));
}

// mapping.get(key); a plain dict is read directly.
Ref get(PyObject* mapping, PyObject* key) {
    if (!PyDict_CheckExact(mapping)) return call_method(mapping, "get"_n, key);
    PyObject* v = PyDict_GetItemWithError(mapping, key);
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw_error();
    return none();
}

// A list that keeps the first occurrence of each item.
class UniqueList {
public:
    UniqueList() : items_(steal(PyList_New(0))), seen_(steal(PySet_New(nullptr))) {}
    void add(PyObject* item) {
        Py_ssize_t before = PySet_GET_SIZE(seen_.get());
        check(PySet_Add(seen_, item));
        if (PySet_GET_SIZE(seen_.get()) != before) check(PyList_Append(items_, item));
    }
    Ref take() { return std::move(items_); }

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
// hold strong references (so no address is reused while they live) and are
// never freed at exit, when the interpreter may already be gone.
class TableEntry {
public:
    // Null unless `table` and every column are exact str objects.
    static TableEntry* make(PyObject* table, PyObject* columns) {
        if (!PyUnicode_CheckExact(table) || !PyList_CheckExact(columns)) return nullptr;
        const Py_ssize_t n = PyList_GET_SIZE(columns);
        for (Py_ssize_t k = 0; k < n; ++k)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(columns, k))) return nullptr;
        // Own the names first: making the strings allocates, and a collection
        // run meanwhile may change the list.
        auto* e = new TableEntry;
        e->table_ = Py_NewRef(table);
        e->columns_ = Py_NewRef(columns);
        try {
            e->items_.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t k = 0; k < n; ++k) e->items_.push_back(Py_NewRef(PyList_GET_ITEM(columns, k)));
            e->fields_ = steal(PyList_New(n)).release();
            e->by_column_ = steal(PyDict_New()).release();
            bool dotted = PyUnicode_FindChar(table, '.', 0, PyUnicode_GET_LENGTH(table), 1) != -1;
            for (Py_ssize_t k = 0; k < n; ++k) {
                PyObject* col = e->items_[static_cast<std::size_t>(k)];
                Ref field = qualify(table, col);
                if (PyObject_Hash(field) == -1) throw_error();  // computed once, kept by the str
                if (!PyDict_SetDefault(e->by_column_, col, field)) throw_error();
                PyList_SET_ITEM(e->fields_, k, field.release());
                dotted = dotted || PyUnicode_FindChar(col, '.', 0, PyUnicode_GET_LENGTH(col), 1) != -1;
            }
            // Without a "." anywhere each string splits back into its own
            // (table, column) pair, so distinct pairs give distinct strings.
            e->unique_ = !dotted && PyDict_GET_SIZE(e->by_column_) == n;
        } catch (...) {
            e->drop();
            throw;
        }
        return e;
    }

    void drop() {
        Py_DECREF(table_);
        Py_DECREF(columns_);
        for (PyObject* o : items_) Py_DECREF(o);
        Py_XDECREF(fields_);
        Py_XDECREF(by_column_);
        delete this;
    }

    bool matches(PyObject* table, PyObject* columns) const {
        if (columns != columns_ || PyList_GET_SIZE(columns) != static_cast<Py_ssize_t>(items_.size()))
            return false;
        for (std::size_t k = 0; k < items_.size(); ++k)
            if (PyList_GET_ITEM(columns, k) != items_[k]) return false;
        return table == table_ || (PyUnicode_CheckExact(table) && PyUnicode_Compare(table, table_) == 0);
    }

    PyObject* fields() const { return fields_; }            // "TABLE.col" in column order
    PyObject* by_column() const { return by_column_; }      // column -> "TABLE.col"
    bool unique() const { return unique_; }

private:
    TableEntry() = default;
    PyObject* table_ = nullptr;
    PyObject* columns_ = nullptr;
    std::vector<PyObject*> items_;
    PyObject* fields_ = nullptr;
    PyObject* by_column_ = nullptr;
    bool unique_ = false;
};

// What a call uses of an entry: its own references, so that the entry may be
// replaced meanwhile (a nested call from a finaliser run by the collector).
struct TableFields {
    Ref fields;
    Ref by_column;
    bool unique = false;
};

// A few entries: one per table of the shipped map, with room for rebinding.
class TableCache {
public:
    // False when no entry can be made (not all exact str, not a list).
    bool find(PyObject* table, PyObject* columns, TableFields& out) {
        TableEntry* found = nullptr;
        for (TableEntry* e : entries_)
            if (e && e->matches(table, columns)) { found = e; break; }
        if (!found) {
            found = TableEntry::make(table, columns);
            if (!found) return false;
            TableEntry*& slot = entries_[next_++ % kSlots];
            if (slot) slot->drop();
            slot = found;
        }
        out.fields = borrow(found->fields());
        out.by_column = borrow(found->by_column());
        out.unique = found->unique();
        return true;
    }

private:
    static constexpr std::size_t kSlots = 16;
    TableEntry* entries_[kSlots] = {};
    std::size_t next_ = 0;
};

TableCache& table_cache() {
    static TableCache* cache = new TableCache;  // never destroyed, see TableEntry
    return *cache;
}

// --- functions ----------------------------------------------------------------

[[noreturn]] void unknown_dataset(Call& c, PyObject* name) {
    Ref aliases = steal(PySet_New(c.global("_ALIAS_TO_TABLE"_n)));
    Ref tables = steal(PySet_New(c.global("_TABLE_FIELDS"_n)));
    Ref known = steal(PySequence_List(steal(PyNumber_Or(aliases, tables))));
    check(PyList_Sort(known));
    raise(PyExc_ValueError,
          concat({text("Unknown QMT financial dataset `"), name, text("`. Known: "), str_of(known)}));
}

Ref resolve_table(Call& c) {
    PyObject* name = c[0];
    // The stripped text: a slice of `name` when it is ASCII, else name.strip().
    PyObject* text_owner = name;
    Ref holder;
    if (!ascii_str(name)) {
        holder = call_method(name, "strip"_n);
        text_owner = holder;
    }
    const bool ascii = ascii_str(text_owner);
    std::string_view v = ascii ? trimmed(ascii_view(text_owner)) : std::string_view();
    if (ascii ? v.empty() : PyUnicode_GET_LENGTH(text_owner) == 0)
        raise(PyExc_ValueError, "empty dataset / table name");

    Ref key = ascii ? alias_key(text_owner, v)
                    : call_method(call_method(text_owner, "lower"_n), "replace"_n, "_"_n, ""_n);
    if (contains(c.global("_XTDATA_ONLY"_n), key))
        raise(PyExc_ValueError,
              concat({text("Dataset `"), name,
                      text("` is MiniQMT/xtdata-only (holders). Big QMT supports "
                           "Balance/Income/CashFlow/Capital/Pershareindex "
                           "(or ASHARE* / CAPITALSTRUCTURE / PERSHAREINDEX).")}));
    Ref table = get(c.global("_ALIAS_TO_TABLE"_n), key);
    if (truthy(table)) return table;
    Ref up = ascii ? upper(text_owner, v) : call_method(text_owner, "upper"_n);
    if (contains(c.global("_TABLE_FIELDS"_n), up)) return up;
    unknown_dataset(c, name);
}

// Whole tables and nothing else: when every table is an exact str whose
// columns have an entry with unique strings, and no table text comes twice,
// the result has no duplicates and is filled directly. Null when that does
// not hold; nothing observable has happened then.
Ref whole_tables_fast(Call& c, PyObject* tables) {
    constexpr Py_ssize_t kMaxTables = 32;
    if (PyList_GET_SIZE(tables) > kMaxTables) return Ref();
    if (PyList_GET_SIZE(tables) == 0) return steal(PyList_New(0));
    Ref map = c.global("_TABLE_FIELDS"_n);
    if (!PyDict_CheckExact(map)) return Ref();
    Ref names[kMaxTables];
    TableFields used[kMaxTables];
    Py_ssize_t n_used = 0, total = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tables); ++i) {
        Ref table = borrow(PyList_GET_ITEM(tables, i));
        if (!PyUnicode_CheckExact(table)) return Ref();  // its hash or == may run code
        Ref allowed = borrow(PyDict_GetItemWithError(map, table));
        if (!allowed) {
            if (PyErr_Occurred()) throw_error();
            continue;
        }
        if (PyList_CheckExact(allowed) && PyList_GET_SIZE(allowed.get()) == 0) continue;
        TableFields& t = used[n_used];
        if (!table_cache().find(table, allowed, t) || !t.unique) return Ref();
        for (Py_ssize_t j = 0; j < n_used; ++j)
            if (PyUnicode_Compare(names[j], table) == 0) return Ref();
        total += PyList_GET_SIZE(t.fields.get());
        names[n_used++] = std::move(table);
    }
    Ref out = steal(PyList_New(total));
    Py_ssize_t at = 0;
    for (Py_ssize_t j = 0; j < n_used; ++j) {
        PyObject* fields = used[j].fields;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(fields) && at < total; ++k)
            PyList_SET_ITEM(out.get(), at++, Py_NewRef(PyList_GET_ITEM(fields, k)));
    }
    return out;
}

Ref field_list_for_tables(Call& c) {
    PyObject* tables = c[0];
    PyObject* columns = c[1];

    // Columns: str(), stripped, empties dropped; qualified ones contain a ".".
    Ref qualified = steal(PyList_New(0));
    Ref bare = steal(PyList_New(0));
    if (columns != Py_None) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(columns); ++i) {
            Ref item = borrow(PyList_GET_ITEM(columns, i));
            Ref s = PyUnicode_CheckExact(item) ? std::move(item) : str_of(item);
            Ref col = stripped(s);
            bool dotted;
            if (PyUnicode_CheckExact(col)) {
                Py_ssize_t n = PyUnicode_GET_LENGTH(col.get());
                if (n == 0) continue;
                Py_ssize_t at = PyUnicode_FindChar(col, '.', 0, n, 1);
                if (at == -2) throw_error();
                dotted = at >= 0;
            } else {
                if (!truthy(col)) continue;
                dotted = contains(col, "."_n);
            }
            check(PyList_Append(dotted ? qualified.get() : bare.get(), col));
        }
    }
    const bool any_bare = PyList_GET_SIZE(bare.get()) > 0;
    if (PyList_GET_SIZE(qualified.get()) > 0 && !any_bare && PyList_GET_SIZE(tables) == 0)
        return qualified;

    const Py_ssize_t n_qualified = PyList_GET_SIZE(qualified.get());
    if (!any_bare && n_qualified == 0)
        if (Ref fields = whole_tables_fast(c, tables)) return fields;

    // The bare columns may use the cached strings only when they are exact
    // str objects: then matching runs no Python code that could change the
    // table map under the loop.
    bool bare_exact = true;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(bare.get()); ++k)
        bare_exact = bare_exact && PyUnicode_CheckExact(PyList_GET_ITEM(bare.get(), k));

    UniqueList out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tables); ++i) {
        Ref table = borrow(PyList_GET_ITEM(tables, i));
        Ref allowed = get(c.global("_TABLE_FIELDS"_n), table);
        if (!truthy(allowed)) continue;  // unknown table or no columns
        TableFields cached;
        if ((!any_bare || bare_exact) && table_cache().find(table, allowed, cached)) {
            if (any_bare) {
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(bare.get()); ++k) {
                    // exact str keys on both sides: the lookup runs no code and cannot fail
                    PyObject* field = PyDict_GetItemWithError(cached.by_column, PyList_GET_ITEM(bare.get(), k));
                    if (field) out.add(field);
                }
            } else {
                PyObject* fields = cached.fields;
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(fields); ++k) out.add(PyList_GET_ITEM(fields, k));
            }
        } else if (any_bare) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(bare.get()); ++k) {
                Ref col = borrow(PyList_GET_ITEM(bare.get(), k));
                if (contains(allowed, col)) out.add(qualify(table, col));
            }
        } else if (PyList_CheckExact(allowed)) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(allowed.get()); ++k) {
                Ref col = borrow(PyList_GET_ITEM(allowed.get(), k));
                out.add(qualify(table, col));
            }
        } else {
            Ref it = steal(PyObject_GetIter(allowed));
            while (PyObject* next = PyIter_Next(it)) {
                Ref col = steal(next);
                out.add(qualify(table, col));
            }
            if (PyErr_Occurred()) throw_error();
        }
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(qualified.get()); ++k)
        out.add(PyList_GET_ITEM(qualified.get(), k));
    return out.take();
}

Ref table_of_field(Call& c) {
    PyObject* field = c[0];
    if (ascii_str(field)) {
        std::string_view v = ascii_view(field);
        std::size_t dot = v.find('.');
        if (dot == std::string_view::npos) return none();
        return new_ascii(dot, [&](char* d) {
            for (std::size_t i = 0; i < dot; ++i) d[i] = to_upper(v[i]);
        });
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(field);
    Py_ssize_t dot = PyUnicode_FindChar(field, '.', 0, n, 1);
    if (dot == -2) throw_error();
    if (dot == -1) return none();
    return upper(steal(PyUnicode_Substring(field, 0, dot)));
}

// --- module body --------------------------------------------------------------

Ref make_table_fields() {
    Ref d = steal(PyDict_New());
    for (const TableSpec& t : TABLE_FIELDS) {
        Ref columns = steal(PyList_New(static_cast<Py_ssize_t>(t.count)));
        for (std::size_t i = 0; i < t.count; ++i)
            PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i),
                            steal(PyUnicode_InternFromString(t.columns[i])).release());
        check(PyDict_SetItem(d, steal(PyUnicode_InternFromString(t.name)), columns));
    }
    return d;
}

Ref make_alias_to_table() {
    Ref d = steal(PyDict_New());
    for (const auto& [alias, table] : ALIAS_TO_TABLE)
        check(PyDict_SetItem(d, steal(PyUnicode_InternFromString(alias)),
                             steal(PyUnicode_InternFromString(table))));
    return d;
}

Ref make_xtdata_only() {
    Ref names = steal(PyList_New(0));
    for (const char* n : XTDATA_ONLY) check(PyList_Append(names, text(n)));
    return steal(PyFrozenSet_New(names));
}

void body(Body& b) {
    b.from_import("typing", {"Dict", "List", "Optional"});
    b.set("_TABLE_FIELDS", make_table_fields());
    b.set("_ALIAS_TO_TABLE", make_alias_to_table());
    b.set("_XTDATA_ONLY", make_xtdata_only());

    b.def("resolve_table(str name: str) -> str",
          "Map an alias or native table name to the Big QMT table id.", resolve_table);
    b.def("field_list_for_tables(list tables: List[str], list columns: Optional[List[str]] = None) "
          "-> List[str]",
          "Build ``TABLE.col`` list for one or more Big QMT tables.\n"
          "\n"
          "``columns`` may be bare column names (applied only to tables that own them)\n"
          "or already qualified ``TABLE.col`` strings.",
          field_list_for_tables);
    b.def("table_of_field(str field: str) -> Optional[str]",
          "Return table name for a ``TABLE.col`` field, else None.", table_of_field);
}

}  // namespace

VF_BUILTINS();
VF_MODULE(ledgerbook, "velmor_data.from_qmt.ledgerbook", "velmor_data/from_qmt/ledgerbook",
          "Big QMT financial table / field map for get_datasets.\n"
          "\n"
          "Maps xtdata-style dataset aliases and native Big QMT table names to\n"
          "``TABLE.column`` field lists for ``ContextInfo.get_raw_financial_data``.\n"
          "\n"
          "Docs: https://dict.thinktrader.net/innerApi/data_function.html\n",
          body)
