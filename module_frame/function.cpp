#include "function.hpp"

#include "calls.hpp"
#include "messages.hpp"
#include "traceback.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace vf {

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
    PyObject* traceback_code;  // code object for traceback entries, made on first error
    const Signature* sig;
    BodyFn body;
    std::string* traceback_name;  // "velmor_data._clockwork.is_intraday_freq"
    const char* traceback_file;
    int line;
};

namespace {

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

inline PyObject* param_name(Function* f, int i) { return PyTuple_GET_ITEM(f->param_names, i); }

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
    PyObject* keep(Ref r) {
        items_[n_++] = r.get();
        return r.release();
    }

private:
    PyObject* items_[kMaxParams];
    int n_ = 0;
};

// Index of the parameter a keyword names (positional-or-keyword or
// keyword-only), or -1. Interned names compare by pointer first.
int find_keyword(Function* f, PyObject* key) {
    const Signature& s = *f->sig;
    const int n = static_cast<int>(s.params.size());
    for (int i = 0; i < n; ++i)
        if (param_name(f, i) == key && s.params[i].kind <= Kind::KwOnly) return i;
    for (int i = 0; i < n; ++i) {
        if (s.params[i].kind > Kind::KwOnly) continue;
        int eq = PyUnicode_Compare(param_name(f, i), key);
        if (eq == -1 && PyErr_Occurred()) throw_error();
        if (eq == 0) return i;
    }
    return -1;
}

// Step 7: bool / int / float / double arguments, in parameter order.
void convert(Function* f, PyObject** bound, Owned& owned) {
    const Signature& s = *f->sig;
    for (int i : s.conversions) {
        const Param& p = s.params[i];
        PyObject* v = bound[i];
        switch (p.check) {
            case Check::Bool:
                bound[i] = check(PyObject_IsTrue(v)) ? Py_True : Py_False;
                break;
            case Check::Int:
                if (PyLong_CheckExact(v)) break;
                if (v != Py_None && Py_TYPE(v)->tp_as_number &&
                    (Py_TYPE(v)->tp_as_number->nb_index || Py_TYPE(v)->tp_as_number->nb_int ||
                     Py_TYPE(v)->tp_as_number->nb_float)) {
                    bound[i] = owned.keep(steal(PyNumber_Long(v)));
                    break;
                }
                messages::incorrect_type(p.name.c_str(), Check::Int, v);
            case Check::Float:
                if (PyFloat_CheckExact(v) || (v == Py_None && p.none_ok)) break;
                if (PyLong_CheckExact(v)) {
                    double d = PyLong_AsDouble(v);
                    if (d == -1.0 && PyErr_Occurred()) throw_error();
                    bound[i] = owned.keep(real(d));
                    break;
                }
                if (v != Py_None && PyNumber_Check(v)) {
                    bound[i] = owned.keep(steal(PyNumber_Float(v)));
                    break;
                }
                messages::incorrect_type(p.name.c_str(), Check::Float, v);
            case Check::Double: {
                if (PyFloat_CheckExact(v)) break;
                double d = PyFloat_AsDouble(v);  // the interpreter's own TypeError
                if (d == -1.0 && PyErr_Occurred()) throw_error();
                bound[i] = owned.keep(real(d));
                break;
            }
            default:
                break;
        }
    }
}

// Step 8: str / list / dict arguments must be of exactly that type.
void type_check(Function* f, PyObject* const* bound) {
    const Signature& s = *f->sig;
    for (int i : s.type_checks) {
        const Param& p = s.params[i];
        PyObject* v = bound[i];
        if (v == Py_None && p.none_ok) continue;
        PyTypeObject* want = p.check == Check::Str ? &PyUnicode_Type
                           : p.check == Check::List ? &PyList_Type : &PyDict_Type;
        if (Py_IS_TYPE(v, want)) continue;
        messages::incorrect_type(p.name.c_str(), p.check, v);
    }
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
void bind(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** bound, Owned& owned) {
    const Signature& s = *f->sig;
    const Py_ssize_t n = s.n_positional, m = s.n_required;
    const int total = static_cast<int>(s.params.size());
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    if (nargs > n && s.varargs < 0) messages::positional_count(f->name, m == n, false, n, nargs);

    const Py_ssize_t npos = nargs < n ? nargs : n;
    for (Py_ssize_t i = 0; i < npos; ++i) bound[i] = args[i];
    for (int i = static_cast<int>(npos); i < total; ++i) bound[i] = nullptr;
    if (s.varargs >= 0) {
        PyObject* rest = owned.keep(steal(PyTuple_New(nargs > n ? nargs - n : 0)));
        for (Py_ssize_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(rest, i - n, Py_NewRef(args[i]));
        bound[s.varargs] = rest;
    }
    if (s.varkw >= 0) bound[s.varkw] = owned.keep(steal(PyDict_New()));

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(key)) messages::keywords_not_strings(f->name);
        int i = find_keyword(f, key);
        if (i < 0) {
            if (s.varkw < 0) messages::unexpected_keyword(f->name, key);
            check(PyDict_SetItem(bound[s.varkw], key, value));
            continue;
        }
        if (bound[i]) messages::multiple_values(f->name, key);
        bound[i] = value;
    }

    for (int i = 0; i < total; ++i)
        if (!bound[i] && s.params[i].has_default) bound[i] = PyTuple_GET_ITEM(f->defaults, i);

    for (Py_ssize_t i = 0; i < m; ++i)
        if (!bound[i]) messages::positional_count(f->name, m == n, true, m, nkw ? i : nargs);

    for (int i = 0; i < total; ++i)
        if (!bound[i] && s.params[i].kind == Kind::KwOnly)
            messages::missing_keyword_only(f->name, param_name(f, i));

    if (!s.conversions.empty()) convert(f, bound, owned);
    if (!s.type_checks.empty()) type_check(f, bound);
}

void check_result(const Signature& s, PyObject* r) {
    if (r == Py_None) return;
    PyTypeObject* want = s.result_check == Check::Str ? &PyUnicode_Type
                       : s.result_check == Check::List ? &PyList_Type : &PyDict_Type;
    if (!Py_IS_TYPE(r, want)) messages::unexpected_result(s.result_check, r);
}

Ref run_body(Function* f, PyObject* const* bound) {
    Call call(f, bound);
    Ref result = f->body(call);
    if (f->sig->result_check != Check::None) check_result(*f->sig, result);
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    Function* f = reinterpret_cast<Function*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        if (f->sig->plain && nargs == f->sig->n_positional && !kwnames) {
            // The common call: every parameter given by position, as is.
            if (!f->sig->type_checks.empty()) type_check(f, args);
            return run_body(f, args).release();
        }
        PyObject* bound[kMaxParams];
        Owned owned;
        bind(f, args, nargs, kwnames, bound, owned);
        return run_body(f, bound).release();
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    add_traceback(f->traceback_name->c_str(), f->traceback_file, f->line, f->globals,
                  &f->traceback_code);
    return nullptr;
}

// --- type slots -----------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    return 0;
}

int function_clear(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    return 0;
}

void function_dealloc(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->param_names);
    Py_CLEAR(f->traceback_code);
    delete f->sig;
    delete f->traceback_name;
    PyObject_GC_Del(self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Plain-text attributes that Python lets callers rebind.
template <PyObject* Function::*Member, bool AllowNone>
int set_text(PyObject* self, PyObject* value, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    if (value == nullptr) {
        PyErr_Format(PyExc_TypeError, "cannot delete this function attribute");
        return -1;
    }
    if (!(AllowNone && value == Py_None) && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "function attribute must be set to a string object");
        return -1;
    }
    Py_SETREF(f->*Member, Py_NewRef(value));
    return 0;
}

template <PyObject* Function::*Member>
PyObject* get_member(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Function*>(self)->*Member);
}

// __doc__, __module__ and __annotations__ accept any object, as for functions.
template <PyObject* Function::*Member>
int set_any(PyObject* self, PyObject* value, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_SETREF(f->*Member, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* get_dict(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    return Py_NewRef(f->dict);
}

PyObject* get_signature(PyObject* self, void*);

PyGetSetDef function_getset[] = {
    {"__name__", get_member<&Function::name>, set_text<&Function::name, false>, nullptr, nullptr},
    {"__qualname__", get_member<&Function::qualname>, set_text<&Function::qualname, false>, nullptr, nullptr},
    {"__module__", get_member<&Function::module>, set_any<&Function::module>, nullptr, nullptr},
    {"__doc__", get_member<&Function::doc>, set_any<&Function::doc>, nullptr, nullptr},
    {"__annotations__", get_member<&Function::annotations>, set_any<&Function::annotations>, nullptr, nullptr},
    {"__dict__", get_dict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, like a Python function.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// inspect.signature support, built from the declaration on demand.
PyObject* get_signature(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    try {
        Ref inspect = steal(PyImport_ImportModule("inspect"));
        Ref parameter = attr(inspect, PyUnicode_InternFromString("Parameter"));
        Ref signature = attr(inspect, PyUnicode_InternFromString("Signature"));
        Ref empty = attr(parameter, PyUnicode_InternFromString("empty"));
        const Signature& s = *f->sig;
        Ref list = steal(PyList_New(0));
        static const char* kinds[] = {"POSITIONAL_OR_KEYWORD", "KEYWORD_ONLY", "VAR_POSITIONAL",
                                      "VAR_KEYWORD"};
        for (int i = 0; i < static_cast<int>(s.params.size()); ++i) {
            const Param& p = s.params[i];
            Ref kind = attr(parameter, PyUnicode_InternFromString(kinds[static_cast<int>(p.kind)]));
            Ref ann = p.has_annotation ? text(p.annotation) : borrow(empty);
            PyObject* def = p.has_default ? PyTuple_GET_ITEM(f->defaults, i) : empty.get();
            Ref param = call(parameter, param_name(f, i), kind, kw(PyUnicode_InternFromString("default"), def),
                             kw(PyUnicode_InternFromString("annotation"), ann));
            check(PyList_Append(list, param));
        }
        Ref ret = s.has_return ? text(s.return_annotation) : borrow(empty);
        return call(signature, list, kw(PyUnicode_InternFromString("return_annotation"), ret)).release();
    } catch (const PyErrorSet&) {
        return nullptr;
    }
}

}  // namespace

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
    if (PyType_Ready(&FunctionType) < 0) throw_error();
}

Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (!v) {
        if (PyErr_Occurred()) throw_error();
        v = PyDict_GetItemWithError(builtins, name);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw_error();
        }
    }
    return borrow(v);
}

Ref Call::global(PyObject* name) const { return lookup_global(fn_->globals, fn_->builtins, name); }
PyObject* Call::globals() const { return fn_->globals; }

Ref make_function(const char* signature_line, const char* doc, BodyFn body, PyObject* globals,
                  PyObject* module_name, const char* traceback_file, int line) {
    ready_function_type();
    Signature* sig;
    try {
        sig = new Signature(parse_signature(signature_line));
    } catch (const std::invalid_argument& e) {
        PyErr_Format(PyExc_SystemError, "bad signature line %s: %s", signature_line, e.what());
        throw_error();
    }
    if (static_cast<int>(sig->params.size()) > kMaxParams) {
        delete sig;
        PyErr_Format(PyExc_SystemError, "too many parameters: %s", signature_line);
        throw_error();
    }
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (!f) { delete sig; throw_error(); }
    f->vectorcall = function_vectorcall;
    f->dict = f->name = f->qualname = f->module = f->doc = f->annotations = nullptr;
    f->defaults = f->param_names = f->globals = f->builtins = f->traceback_code = nullptr;
    f->sig = sig;
    f->body = body;
    f->traceback_name = nullptr;
    f->traceback_file = traceback_file;
    f->line = line;
    Ref self = steal(reinterpret_cast<PyObject*>(f));  // dealloc cleans up from here on

    f->name = text(sig->name).release();
    f->qualname = text(sig->qualname).release();
    f->module = Py_NewRef(module_name);
    f->traceback_name = new std::string(std::string(PyUnicode_AsUTF8(module_name)) + "." + sig->qualname);
    std::string full = sig->line;
    if (doc && *doc) full += std::string("\n\n") + doc;
    f->doc = text(full).release();
    f->globals = Py_NewRef(globals);
    PyObject* builtins = PyDict_GetItemString(globals, "__builtins__");
    if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (!builtins || !PyDict_Check(builtins)) builtins = PyEval_GetBuiltins();
    f->builtins = Py_NewRef(builtins);

    const int n = static_cast<int>(sig->params.size());
    f->param_names = PyTuple_New(n);
    f->defaults = PyTuple_New(n);
    if (!f->param_names || !f->defaults) throw_error();
    Ref annotations = steal(PyDict_New());
    for (int i = 0; i < n; ++i) {
        const Param& p = sig->params[i];
        PyObject* pn = PyUnicode_InternFromString(p.name.c_str());
        if (!pn) throw_error();
        PyTuple_SET_ITEM(f->param_names, i, pn);
        PyObject* def = Py_None;
        Ref value;
        if (p.has_default) {
            value = steal(PyRun_String(p.default_text.c_str(), Py_eval_input, globals, globals));
            def = value;
        }
        PyTuple_SET_ITEM(f->defaults, i, Py_NewRef(def));
        if (p.has_annotation) check(PyDict_SetItem(annotations, pn, text(p.annotation)));
    }
    if (sig->has_return) check(PyDict_SetItemString(annotations, "return", text(sig->return_annotation)));
    f->annotations = annotations.release();
    PyObject_GC_Track(f);
    return self;
}

}  // namespace vf
