#include "module.hpp"

#include "traceback.hpp"

#include <new>
#include <string>
#include <vector>

namespace vf {
namespace {

using namespace literals;

ModuleRecord& record_of(PyModuleDef* def) { return *reinterpret_cast<ModuleRecord*>(def); }

long long current_interpreter_id() {
    return static_cast<long long>(PyInterpreterState_GetID(PyInterpreterState_Get()));
}

// Copies spec.<attr> to module.<name> when the spec has it.
void copy_spec_attr(PyObject* spec, const char* attr_name, PyObject* module, const char* name,
                    bool skip_none) {
    PyObject* v = PyObject_GetAttrString(spec, attr_name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return;
    }
    Ref value = steal(v);
    if (skip_none && value.get() == Py_None) return;
    check(PyObject_SetAttrString(module, name, value));
}

// Step 1: create.
PyObject* module_create(PyObject* spec, PyModuleDef* def) {
    ModuleRecord& rec = record_of(def);
    long long id = current_interpreter_id();
    if (rec.interpreter_id == -1) {
        rec.interpreter_id = id;
    } else if (rec.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (rec.loaded) return Py_NewRef(rec.loaded);
    try {
        Ref name = attr(spec, "name"_n);
        Ref module = steal(PyModule_NewObject(name));
        copy_spec_attr(spec, "loader", module, "__loader__", false);
        copy_spec_attr(spec, "origin", module, "__file__", false);
        copy_spec_attr(spec, "parent", module, "__package__", false);
        copy_spec_attr(spec, "submodule_search_locations", module, "__path__", true);
        return module.release();
    } catch (const PyErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// Steps 2 to 7: execute; step 8 on failure.
int module_exec(PyObject* module) {
    ModuleRecord& rec = record_of(PyModule_GetDef(module));
    if (rec.loaded) {
        if (rec.loaded == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     rec.def.m_name);
        return -1;
    }
    rec.loaded = module;  // borrowed: the import system holds it while it is loaded
    try {
        PyObject* globals = PyModule_GetDict(module);
        Ref builtins_module = steal(PyImport_ImportModule("builtins"));
        check(PyDict_SetItemString(globals, "__builtins__", builtins_module));

        if (Py_Version >> 16 != ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION)) {
            char message[200];
            PyOS_snprintf(message, sizeof message,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                          PY_MAJOR_VERSION, PY_MINOR_VERSION, rec.import_path, "does not match",
                          static_cast<int>(Py_Version >> 24), static_cast<int>((Py_Version >> 16) & 0xff));
            check(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
        }

        // The built-in names the functions use must exist now.
        PyObject* builtins = PyModule_GetDict(builtins_module);
        for (const char* const* b = rec.builtins; b && *b; ++b) {
            if (!PyDict_GetItemString(builtins, *b)) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", text(*b).get());
                throw_error();
            }
        }

        PyObject* modules = PyImport_GetModuleDict();
        Ref path = text(rec.import_path);
        PyObject* registered = PyDict_GetItemWithError(modules, path);
        if (!registered) {
            if (PyErr_Occurred()) throw_error();
            check(PyDict_SetItem(modules, path, module));
        }

        if (rec.doc) check(PyObject_SetAttrString(module, "__doc__", text(rec.doc)));
        Body body(rec, module);
        rec.body(body);
        return 0;
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    std::string where = std::string("init ") + rec.import_path;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, where.c_str());
    add_traceback(where.c_str(), rec.traceback_file, 1, PyModule_GetDict(module), nullptr);
    rec.loaded = nullptr;  // a later import starts over
    return -1;
}

}  // namespace

PyObject* module_init(ModuleRecord& rec) {
    if (!rec.def.m_name) {
        std::string_view path(rec.import_path);
        std::size_t dot = path.rfind('.');
        rec.def.m_name = rec.import_path + (dot == std::string_view::npos ? 0 : dot + 1);
        rec.def.m_doc = rec.doc;
        rec.def.m_size = 0;
        rec.slots[0] = {Py_mod_create, reinterpret_cast<void*>(module_create)};
        rec.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(module_exec)};
        rec.slots[2] = {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED};
        rec.slots[3] = {0, nullptr};
        rec.def.m_slots = rec.slots;
    }
    return PyModuleDef_Init(&rec.def);
}

// --- Body -----------------------------------------------------------------

Body::Body(ModuleRecord& record, PyObject* module)
    : record_(record), module_(module), globals_(PyModule_GetDict(module)),
      module_name_(PyModule_GetNameObject(module)) {
    if (!module_name_) throw_error();
    Py_DECREF(module_name_);  // the module keeps it alive
}

void Body::set(const char* name, Ref value) { check(PyDict_SetItemString(globals_, name, value)); }
void Body::set(PyObject* name, PyObject* value) { check(PyDict_SetItem(globals_, name, value)); }

Ref Body::get(const char* name) const {
    Ref n = text(name);
    PyObject* builtins = PyEval_GetBuiltins();
    return lookup_global(globals_, builtins, n);
}

Ref Body::import_module(const char* name, PyObject* fromlist, int level) {
    Ref n = text(name);
    return steal(PyImport_ImportModuleLevelObject(n, globals_, nullptr, fromlist, level));
}

void Body::import(const char* dotted) {
    Ref top = import_module(dotted, nullptr, 0);
    std::string_view d(dotted);
    set(std::string(d.substr(0, d.find('.'))).c_str(), std::move(top));
}

void Body::import_as(const char* dotted, const char* as) {
    Ref mod = import_module(dotted, nullptr, 0);
    // Walk down to the last component, as `import a.b as c` does.
    std::string_view rest(dotted);
    std::string full;
    std::size_t dot = rest.find('.');
    full = std::string(rest.substr(0, dot));
    while (dot != std::string_view::npos) {
        rest.remove_prefix(dot + 1);
        dot = rest.find('.');
        std::string part(rest.substr(0, dot));
        full += "." + part;
        PyObject* next = PyObject_GetAttrString(mod, part.c_str());
        if (!next) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
            PyErr_Clear();
            next = PyImport_GetModule(text(full));
            if (!next) {
                if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %s", part.c_str());
                throw_error();
            }
        }
        mod = steal(next);
    }
    set(as, std::move(mod));
}

void Body::from_import_as(const char* module,
                          std::initializer_list<std::pair<const char*, const char*>> names, int level) {
    import_names(module, std::vector<std::pair<const char*, const char*>>(names), level);
}

void Body::from_import(const char* module, std::initializer_list<const char*> names, int level) {
    std::vector<std::pair<const char*, const char*>> pairs;
    for (const char* n : names) pairs.emplace_back(n, n);
    import_names(module, pairs, level);
}

void Body::import_names(const char* module,
                        const std::vector<std::pair<const char*, const char*>>& names, int level) {
    Ref fromlist = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i)
        PyTuple_SET_ITEM(fromlist.get(), i, text(names[i].first).release());
    Ref mod = import_module(module, fromlist, level);
    for (std::size_t k = 0; k < names.size(); ++k) {
        PyObject* name = PyTuple_GET_ITEM(fromlist.get(), k);
        PyObject* value = PyObject_GetAttr(mod, name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
            PyErr_Clear();
            // A submodule already registered counts, as for the statement.
            Ref pkg = attr(mod, "__name__"_n);
            Ref sub = steal(PyUnicode_FromFormat("%U.%U", pkg.get(), name));
            value = PyImport_GetModule(sub);
            if (!value) {
                if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
                throw_error();
            }
        }
        set(names[k].second, steal(value));
    }
}

void Body::guard_failed(std::initializer_list<const char*> none_names, const char* message) {
    for (const char* n : none_names) set(n, none());
    if (truthy(get("SHOW_WARNINGS"))) check(PyErr_WarnEx(PyExc_UserWarning, message, 1));
}

Ref Body::function(const char* signature_line, const char* doc, BodyFn body, std::source_location where) {
    return make_function(signature_line, doc, body, globals_, module_name_, record_.traceback_file,
                         static_cast<int>(where.line()));
}

Ref Body::def(const char* signature_line, const char* doc, BodyFn body, std::source_location where) {
    Ref f = function(signature_line, doc, body, where);
    set(attr(f, "__name__"_n), f);
    return f;
}

ClassBuilder Body::cls(const char* name, const char* doc) { return ClassBuilder(*this, name, doc); }

// --- classes ----------------------------------------------------------------

ClassBuilder::ClassBuilder(Body& body, const char* name, const char* doc)
    : body_(body), name_(name), ns_(steal(PyDict_New())) {
    check(PyDict_SetItemString(ns_, "__module__", steal(PyModule_GetNameObject(body.module()))));
    check(PyDict_SetItemString(ns_, "__qualname__", text(name)));
    if (doc) check(PyDict_SetItemString(ns_, "__doc__", text(doc)));
}

ClassBuilder& ClassBuilder::def(const char* signature_line, const char* doc, BodyFn body,
                                std::source_location where) {
    Ref f = body_.function(signature_line, doc, body, where);
    check(PyDict_SetItem(ns_, attr(f, "__name__"_n), f));
    return *this;
}

ClassBuilder& ClassBuilder::property(const char* signature_line, const char* doc, BodyFn body,
                                     std::source_location where) {
    Ref f = body_.function(signature_line, doc, body, where);
    Ref prop = call(reinterpret_cast<PyObject*>(&PyProperty_Type), f);
    check(PyDict_SetItem(ns_, attr(f, "__name__"_n), prop));
    return *this;
}

ClassBuilder& ClassBuilder::set(const char* name, Ref value) {
    check(PyDict_SetItemString(ns_, name, value));
    return *this;
}

Ref ClassBuilder::make(PyObject* bases, PyObject* metaclass) {
    Ref empty;
    if (!bases) { empty = steal(PyTuple_New(0)); bases = empty; }
    if (!metaclass) metaclass = reinterpret_cast<PyObject*>(&PyType_Type);
    Ref cls = call(metaclass, text(name_), bases, ns_);
    body_.set(name_, borrow(cls));
    return cls;
}

}  // namespace vf
