#include "function.hpp"

#include "boundary.hpp"
#include "calls.hpp"
#include "fast/guard.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "fast/record.hpp"
#include "traceback.hpp"

#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vf {

using namespace literals;

// What binding needs of one parameter, packed for the binder's loops.
struct ParamInfo {
    Kind kind;
    Check check;
    bool none_ok;
    bool has_default;
    PyTypeObject* exact;  // str, list or dict when the argument must be exactly that type
};

// Module names a body has looked up, valid while the package's epoch stays
// `epoch` (no watched namespace changed since). Names are owned; values are
// borrowed from the namespaces, which cannot drop them without a change that
// moves the epoch.
struct GlobalCache {
    static constexpr int kSlots = 12;
    bool on;                 // the namespace and built-ins are watched
    int used;
    std::uint64_t epoch;
    struct Slot {
        PyObject* name;
        PyObject* value;
    } slots[kSlots];

    void drop() noexcept {
        for (int i = 0; i < used; ++i) Py_DECREF(slots[i].name);
        used = 0;
    }
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;          // instance __dict__ (abc.abstractmethod marks it)
    PyObject* name;          // __name__
    PyObject* qualname;      // __qualname__
    PyObject* module;        // __module__
    PyObject* doc;           // __doc__
    PyObject* annotations;   // __annotations__
    PyObject* defaults;      // tuple, one slot per parameter (None where none)
    PyObject* param_names;   // tuple of interned parameter names
    PyObject* globals;       // module namespace
    PyObject* builtins;      // built-ins namespace
    PyObject* traceback_frame;  // frame object for traceback entries, made on the first error
    const Signature* sig;
    Thunk thunk;
    std::string* traceback_name;  // "velmor_data._clockwork.is_intraday_freq"
    const char* traceback_file;
    int line;
    // The binder's view of the signature.
    int n_params, n_positional, n_required, varargs, varkw;
    PyTypeObject* result_type;  // a typed result: str, list or dict (None passes too)
    bool has_conversions, has_type_checks;
    ParamInfo info[kMaxParams];
    GlobalCache globals_cache;
};

namespace {

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The exact type a typed parameter or result must have, or null.
PyTypeObject* exact_type(Check check) { return exact_check(check) ? messages::builtin_type(check) : nullptr; }

inline PyObject* const* param_names(Function* f) { return &PyTuple_GET_ITEM(f->param_names, 0); }

// The references a call makes while binding (converted values, *args,
// **kwargs), dropped when the call ends.
class Owned {
public:
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        for (int i = 0; i < n_; ++i) Py_DECREF(items_[i]);
    }
    // Keeps a new reference; false (error pending) when it is NULL.
    bool keep(PyObject* o, PyObject*& slot) {
        if (!o) return false;
        items_[n_++] = o;
        slot = o;
        return true;
    }

private:
    PyObject* items_[kMaxParams];
    int n_ = 0;
};

// The parameter a keyword names (positional-or-keyword or keyword-only):
// its index, -1 for none, -2 on failure. The names a call site spells out
// are the interned names themselves, so they compare by pointer, starting
// at `hint` (keywords mostly come in parameter order); any other key (a str
// subclass, a text made at run time) by its characters, out of line.
[[gnu::noinline]] int find_keyword_by_text(Function* f, PyObject* key) {
    if (!PyUnicode_Check(key)) {
        messages::keyword_error(messages::kKeywordsNotStrings, f->name);
        return -2;
    }
    PyObject* const* names = param_names(f);
    for (int i = 0; i < f->n_params; ++i) {
        if (f->info[i].kind > Kind::KwOnly) continue;
        int eq = PyUnicode_Compare(names[i], key);
        if (eq == -1 && PyErr_Occurred()) return -2;
        if (eq == 0) return i;
    }
    return -1;
}

// Without *args and **kwargs (`Simple`), every name is one a keyword may bind.
template <bool Simple>
[[gnu::always_inline]] inline int find_keyword(Function* f, PyObject* key, int hint) {
    PyObject* const* names = param_names(f);
    const int n = f->n_params;
    for (int j = 0, i = hint; j < n; ++j, ++i) {
        if (i >= n) i -= n;
        if (names[i] == key) return Simple || f->info[i].kind <= Kind::KwOnly ? i : -1;
    }
    return find_keyword_by_text(f, key);
}

// Step 7: bool / int / float / double arguments, in parameter order.
bool convert(Function* f, PyObject** bound, Owned& owned) {
    for (int i = 0; i < f->n_params; ++i) {
        const ParamInfo& p = f->info[i];
        PyObject* v = bound[i];
        switch (p.check) {
            case Check::Bool: {
                int truth = PyObject_IsTrue(v);
                if (truth < 0) return false;
                bound[i] = truth ? Py_True : Py_False;
                break;
            }
            case Check::Int: {
                if (PyLong_CheckExact(v)) break;
                PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
                if (v != Py_None && nb && (nb->nb_index || nb->nb_int || nb->nb_float)) {
                    if (!owned.keep(PyNumber_Long(v), bound[i])) return false;
                    break;
                }
                messages::incorrect_type(f->sig->params[i].name.c_str(), Check::Int, v);
                return false;
            }
            case Check::Float: {
                if (PyFloat_CheckExact(v) || (v == Py_None && p.none_ok)) break;
                if (PyLong_CheckExact(v)) {
                    double d = PyLong_AsDouble(v);
                    if (d == -1.0 && PyErr_Occurred()) return false;
                    if (!owned.keep(PyFloat_FromDouble(d), bound[i])) return false;
                    break;
                }
                if (v != Py_None && PyNumber_Check(v)) {
                    if (!owned.keep(PyNumber_Float(v), bound[i])) return false;
                    break;
                }
                messages::incorrect_type(f->sig->params[i].name.c_str(), Check::Float, v);
                return false;
            }
            case Check::Double: {
                if (PyFloat_CheckExact(v)) break;
                double d = PyFloat_AsDouble(v);  // the interpreter's own TypeError
                if (d == -1.0 && PyErr_Occurred()) return false;
                if (!owned.keep(PyFloat_FromDouble(d), bound[i])) return false;
                break;
            }
            default: break;
        }
    }
    return true;
}

// Step 8: str / list / dict arguments must be of exactly that type.
[[gnu::always_inline]] inline bool type_check(Function* f, PyObject* const* bound) {
    for (int i = 0; i < f->n_params; ++i) {
        const ParamInfo& p = f->info[i];
        PyTypeObject* want = p.exact;
        if (!want) continue;
        PyObject* v = bound[i];
        if (Py_IS_TYPE(v, want) || (v == Py_None && p.none_ok)) continue;
        messages::incorrect_type(f->sig->params[i].name.c_str(), p.check, v);
        return false;
    }
    return true;
}

// The binding steps, in order:
//  1. too many positionals (no *args)     -> positional-count, "at most"
//  2. bind positionals; the rest go to *args
//  3. keywords in call order: bind, "multiple values", **kwargs or "unexpected"
//  4. fill defaults
//  5. first unbound required positional   -> positional-count, "at least"
//  6. first unbound keyword-only          -> "needs keyword-only argument"
//  7. convert bool / int / float / double
//  8. check str / list / dict
// Steps 4 to 6 share one pass: the required positionals come first.
//
// `Simple` binds a signature without *args, **kwargs and conversions, which
// needs no references of its own: the same steps, with those left out.
template <bool Simple>
bool bind(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound, Owned& owned) {
    const Py_ssize_t n = f->n_positional, m = f->n_required;
    const int total = f->n_params;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    if (nargs > n && f->varargs < 0) {
        messages::positional_count(f->name, m == n, false, n, nargs);
        return false;
    }

    const Py_ssize_t npos = nargs < n ? nargs : n;
    // One loop, not a copy and a fill: a few pointers cost less than the
    // calls of memcpy and memset a compiler would make of two.
    for (int i = 0; i < total; ++i) bound[i] = i < npos ? args[i] : nullptr;
    if (!Simple && f->varargs >= 0) {
        PyObject* rest = PyTuple_New(nargs > n ? nargs - n : 0);
        if (!owned.keep(rest, bound[f->varargs])) return false;
        for (Py_ssize_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(rest, i - n, Py_NewRef(args[i]));
    }
    if (!Simple && f->varkw >= 0 && !owned.keep(PyDict_New(), bound[f->varkw])) return false;

    int hint = static_cast<int>(npos);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        int i = find_keyword<Simple>(f, key, hint);
        if (i == -2) return false;
        if (i < 0) {
            if (Simple || f->varkw < 0) {
                messages::keyword_error(messages::kUnexpectedKeyword, f->name, key);
                return false;
            }
            if (PyDict_SetItem(bound[f->varkw], key, value) < 0) return false;
            continue;
        }
        if (bound[i]) {
            messages::keyword_error(messages::kMultipleValues, f->name, key);
            return false;
        }
        bound[i] = value;
        hint = i + 1;
    }

    PyObject* const* names = param_names(f);
    for (int i = static_cast<int>(npos); i < total; ++i) {
        if (bound[i]) continue;
        if (f->info[i].has_default) {
            bound[i] = PyTuple_GET_ITEM(f->defaults, i);
        } else if (i < m) {
            messages::positional_count(f->name, m == n, true, m, nkw ? i : nargs);
            return false;
        } else if (f->info[i].kind == Kind::KwOnly) {
            messages::keyword_error(messages::kMissingKeywordOnly, f->name, names[i]);
            return false;
        }
    }

    if (!Simple && f->has_conversions && !convert(f, bound, owned)) return false;
    return !f->has_type_checks || type_check(f, bound);
}

// The end of a call that did not succeed: the body failed (the boundary
// set the error and dropped its result), or returned a value of the wrong
// type. Adds the call's traceback entry. Out of line: the hot path only
// tests for it.
[[gnu::noinline, gnu::cold]] PyObject* finish_failed(Function* f, PyObject* r) {
    if (r) {
        messages::unexpected_result(f->sig->result_check, r);
        Py_DECREF(r);
    }
    add_traceback(f->traceback_name->c_str(), f->traceback_file, f->line, f->globals, &f->traceback_frame);
    return nullptr;
}

// Runs the body on bound arguments through the boundary: a new reference,
// or NULL with the error set and the traceback entry added.
[[gnu::always_inline]] inline PyObject* run_body(Function* f, PyObject* const* bound) {
    PyObject* r = boundary([&] {
        Scope scope{f};
        return f->thunk(scope, bound);
    });
    if (__builtin_expect(r != nullptr, 1) && (!f->result_type || r == Py_None || Py_IS_TYPE(r, f->result_type)))
        return r;
    return finish_failed(f, r);
}

// The call routes, one per function, chosen by its signature when the
// function is made (make_function); the hot path tests no shape.

// Any signature: the binding steps, then the body.
template <bool Simple>
[[gnu::noinline]] PyObject* vectorcall_bind(PyObject* self, PyObject* const* args, size_t nargsf,
                                            PyObject* kwnames) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    PyObject* bound[kMaxParams];
    Owned owned;
    if (!bind<Simple>(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound, owned)) return finish_failed(f, nullptr);
    return run_body(f, bound);
}

// Positional parameters only, none converted: a call that gives each of them
// by position is bound as it stands, and only the typed ones are checked
// (the binder's step 8, with its message); any other call binds in full.
PyObject* vectorcall_positional(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    if (__builtin_expect(PyVectorcall_NARGS(nargsf) != f->n_positional || kwnames != nullptr, 0))
        return vectorcall_bind<true>(self, args, nargsf, kwnames);
    if (f->has_type_checks && !type_check(f, args)) return finish_failed(f, nullptr);
    return run_body(f, args);
}

// --- type slots -----------------------------------------------------------

// What a function owns that clear() drops; its name and qualname, texts that
// take part in no cycle, stay until dealloc.
constexpr PyObject* Function::* kClearable[] = {&Function::dict,    &Function::annotations, &Function::defaults,
                                                &Function::globals, &Function::builtins,    &Function::traceback_frame,
                                                &Function::module,  &Function::doc};

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    for (PyObject* Function::* member : kClearable) Py_VISIT(f->*member);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    f->globals_cache.drop();
    f->globals_cache.on = false;
    for (PyObject* Function::* member : kClearable) Py_CLEAR(f->*member);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->param_names);
    delete f->sig;
    delete f->traceback_name;
    PyObject_GC_Del(self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Plain-text attributes that Python lets callers rebind.
template <PyObject* Function::* Member>
int set_text(PyObject* self, PyObject* value, void*) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    if (value == nullptr) {
        PyErr_Format(PyExc_TypeError, "cannot delete this function attribute");
        return -1;
    }
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "function attribute must be set to a string object");
        return -1;
    }
    Py_SETREF(f->*Member, Py_NewRef(value));
    return 0;
}

template <PyObject* Function::* Member>
PyObject* get_member(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<Function*>(self)->*Member);
}

// __doc__, __module__ and __annotations__ accept any object, as for functions.
template <PyObject* Function::* Member>
int set_any(PyObject* self, PyObject* value, void*) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    Py_SETREF(f->*Member, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* get_dict(PyObject* self, void*) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    return Py_NewRef(f->dict);
}

PyObject* get_signature(PyObject* self, void*) noexcept;

PyGetSetDef function_getset[] = {
    {"__name__", get_member<&Function::name>, set_text<&Function::name>, nullptr, nullptr},
    {"__qualname__", get_member<&Function::qualname>, set_text<&Function::qualname>, nullptr, nullptr},
    {"__module__", get_member<&Function::module>, set_any<&Function::module>, nullptr, nullptr},
    {"__doc__", get_member<&Function::doc>, set_any<&Function::doc>, nullptr, nullptr},
    {"__annotations__", get_member<&Function::annotations>, set_any<&Function::annotations>, nullptr, nullptr},
    {"__dict__", get_dict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, like a Python function.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// inspect.signature support, built from the declaration on demand.
PyObject* get_signature(PyObject* self, void*) noexcept {
    Function* f = reinterpret_cast<Function*>(self);
    return boundary([&]() -> Ref {
        Ref inspect = steal(PyImport_ImportModule("inspect"));
        Ref parameter = attr(inspect, "Parameter"_n);
        Ref signature = attr(inspect, "Signature"_n);
        Ref empty = attr(parameter, "empty"_n);
        const Signature& s = *f->sig;
        Ref list = steal(PyList_New(0));
        static PyObject* (*const kinds[])() = {[] { return "POSITIONAL_OR_KEYWORD"_n; },
                                               [] { return "KEYWORD_ONLY"_n; }, [] { return "VAR_POSITIONAL"_n; },
                                               [] { return "VAR_KEYWORD"_n; }};
        for (int i = 0; i < static_cast<int>(s.params.size()); ++i) {
            const Param& p = s.params[i];
            Ref kind = attr(parameter, kinds[static_cast<int>(p.kind)]());
            Ref ann = p.has_annotation ? text(p.annotation) : borrow(empty.ptr());
            PyObject* def = p.has_default ? PyTuple_GET_ITEM(f->defaults, i) : empty.ptr();
            Ref param = call{parameter, PyTuple_GET_ITEM(f->param_names, i), kind, kw("default"_n, def),
                             kw("annotation"_n, ann)};
            if (!param || !ok(PyList_Append(list.get(), param.get()))) return Ref();
        }
        Ref ret = s.has_return ? text(s.return_annotation) : borrow(empty.ptr());
        return call{signature, list, kw("return_annotation"_n, ret)};
    });
}

// The names of a body's parameter list as written: "(PyObject* df, bool x)".
std::vector<std::string> body_param_names(std::string_view params) {
    std::vector<std::string> names;
    if (params.size() >= 2 && params.front() == '(' && params.back() == ')')
        params = params.substr(1, params.size() - 2);
    for (std::string_view piece : split_top(params, ",")) {
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        std::size_t start = piece.size();
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(piece[start - 1])) || piece[start - 1] == '_'))
            --start;
        if (!piece.empty()) names.emplace_back(piece.substr(start));
    }
    return names;
}

// The body must take the signature's parameters, by the same names, in the
// same order; only a `bool` one may arrive as bool, a `double` one as double.
std::string disagreement(const Def& def, const Signature& sig) {
    std::vector<std::string> names = body_param_names(def.params);
    if (static_cast<int>(names.size()) != def.arity) return "cannot read the body's parameter names";
    if (names.size() != sig.params.size())
        return "the body takes " + std::to_string(names.size()) + " parameters, the signature line declares " +
               std::to_string(sig.params.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Param& p = sig.params[i];
        if (names[i] != p.name)
            return "parameter " + std::to_string(i + 1) + " is '" + p.name + "' in the signature line, '" + names[i] +
                   "' in the body";
        // A C++ bool or double only for a parameter the frame made one; the
        // object (True/False, a float) is always fine.
        const CxxParam kind = def.kinds[i];
        if ((kind == CxxParam::Bool && p.check != Check::Bool) ||
            (kind == CxxParam::Double && p.check != Check::Double))
            return "parameter '" + p.name + "' must be taken as PyObject*";
    }
    return {};
}

// Marks the named typed parameters as taking None too; a name that is not a
// str, list or dict parameter of the line is a mistake of the declaration.
std::string allow_none_too(std::string_view names, Signature& sig) {
    for (std::string_view name : split_top(names, " ")) {
        if (name.empty()) continue;
        Param* found = nullptr;
        for (Param& p : sig.params)
            if (p.name == name) found = &p;
        if (!found || !exact_check(found->check))
            return "'" + std::string(name) + "' is no str, list or dict parameter to take None too";
        found->none_ok = true;
    }
    return {};
}

void ready_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    FunctionType.tp_name = "velmor_data.function";
    FunctionType.tp_basicsize = sizeof(Function);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_dictoffset = offsetof(Function, dict);
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_methods = function_methods;
    PyType_Ready(&FunctionType);
}

}  // namespace

PyTypeObject* function_type() {
    ready_function_type();
    return (FunctionType.tp_flags & Py_TPFLAGS_READY) ? &FunctionType : nullptr;
}

Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name) {
    if (failed()) return Ref();
    if (!PyUnicode_Check(name)) {  // names come from the module's code, but a body may pass one on
        PyErr_Format(PyExc_TypeError, "name must be a string, not '%.200s'", Py_TYPE(name)->tp_name);
        return Ref();
    }
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (!v) {
        if (!PyErr_Occurred()) v = PyDict_GetItemWithError(builtins, name);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            return Ref();
        }
    }
    return borrow(v);
}

// Part of every call that reads a module name: while no watched namespace has
// changed, a name found before is found again without a dict lookup.
Ref Scope::global(PyObject* name) const {
    record_name(fn_->globals, name);
    GlobalCache& c = fn_->globals_cache;
    if (!c.on || failed()) return lookup_global(fn_->globals, fn_->builtins, name);
    const std::uint64_t now = watch::epoch();  // before the lookup: a change during it shows next time
    if (c.epoch == now) {
        for (int i = 0; i < c.used; ++i)
            if (c.slots[i].name == name) return borrow(c.slots[i].value);
    } else {
        c.drop();
        c.epoch = now;
    }
    Ref value = lookup_global(fn_->globals, fn_->builtins, name);
    // A lookup can run Python code (a key's __eq__), which may have changed
    // a namespace or re-entered this function: keep the value only when not.
    if (value && c.epoch == now && watch::epoch() == now && c.used < GlobalCache::kSlots && PyUnicode_CheckExact(name))
        c.slots[c.used++] = {Py_NewRef(name), value.ptr()};
    return value;
}

Ref make_function(const Def& def, PyObject* globals, PyObject* module_name, const char* traceback_file) {
    if (failed()) return Ref();
    if (!function_type()) return Ref();
    std::unique_ptr<Signature> sig;
    try {
        sig = std::make_unique<Signature>(parse_signature(def.signature));
    } catch (const std::invalid_argument& e) {
        PyErr_Format(PyExc_SystemError, "bad signature line %s: %s", def.signature, e.what());
        return Ref();
    }
    std::string problem = static_cast<int>(sig->params.size()) > kMaxParams ? std::string("too many parameters")
                                                                            : disagreement(def, *sig);
    if (problem.empty() && def.none_too) problem = allow_none_too(def.none_too, *sig);
    if (!problem.empty()) {
        PyErr_Format(PyExc_SystemError, "%s: %s", def.signature, problem.c_str());
        return Ref();
    }
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (!f) return Ref();
    // Every field after the object header starts null, zero or false.
    std::memset(reinterpret_cast<char*>(f) + sizeof(PyObject), 0, sizeof(Function) - sizeof(PyObject));
    const Signature& s = *(f->sig = sig.release());
    f->thunk = def.thunk;
    f->traceback_file = traceback_file;
    f->line = def.line;
    const bool simple = s.varargs < 0 && s.varkw < 0 && !s.has_conversions;
    f->vectorcall = s.plain ? vectorcall_positional : simple ? vectorcall_bind<true> : vectorcall_bind<false>;
    f->n_params = static_cast<int>(s.params.size());
    f->n_positional = s.n_positional;
    f->n_required = s.n_required;
    f->varargs = s.varargs;
    f->varkw = s.varkw;
    f->result_type = exact_type(s.result_check);
    f->has_conversions = s.has_conversions;
    f->has_type_checks = s.has_type_checks;
    for (int i = 0; i < f->n_params; ++i) {
        const Param& p = s.params[i];
        f->info[i] = ParamInfo{p.kind, p.check, p.none_ok, p.has_default, exact_type(p.check)};
    }
    Ref self = steal(reinterpret_cast<PyObject*>(f));  // dealloc cleans up from here on

    f->name = text(s.name).release();
    f->qualname = text(s.qualname).release();
    f->module = Py_NewRef(module_name);
    const char* module_text = PyUnicode_AsUTF8(module_name);
    if (!f->name || !f->qualname || !module_text) return Ref();
    f->traceback_name = new std::string(std::string(module_text) + "." + s.qualname);
    if (!def.documented) f->doc = Py_NewRef(Py_None);
    else f->doc = text(def.doc && *def.doc ? s.line + "\n\n" + def.doc : s.line).release();
    f->globals = Py_NewRef(globals);
    PyObject* builtins = builtins_of(globals);
    f->builtins = Py_NewRef(builtins);
    f->globals_cache.on = watch::dict(globals) && watch::dict(builtins);

    const int n = f->n_params;
    f->param_names = PyTuple_New(n);
    f->defaults = PyTuple_New(n);
    Ref annotations = steal(PyDict_New());
    if (!f->doc || !f->param_names || !f->defaults || !annotations) return Ref();
    auto annotate = [&](PyObject* key, const std::string& annotation) {
        Ref value = text(annotation);
        return value && ok(PyDict_SetItem(annotations.ptr(), key, value.ptr()));
    };
    for (int i = 0; i < n; ++i) {
        const Param& p = s.params[i];
        PyObject* pn = PyUnicode_InternFromString(p.name.c_str());
        if (!pn) return Ref();
        PyTuple_SET_ITEM(f->param_names, i, pn);
        Ref value = p.has_default ? steal(PyRun_String(p.default_text.c_str(), Py_eval_input, globals, globals))
                                  : none();
        if (!value) return Ref();
        PyTuple_SET_ITEM(f->defaults, i, value.release());
        if (p.has_annotation && !annotate(pn, p.annotation)) return Ref();
    }
    if (s.has_return && !annotate("return"_n, s.return_annotation)) return Ref();
    f->annotations = annotations.release();
    PyObject_GC_Track(f);
    return self;
}

}  // namespace vf
