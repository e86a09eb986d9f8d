#include "module.hpp"

#include "boundary.hpp"
#include "traceback.hpp"
#include "unpack.hpp"

#include <cstring>

#include <string>
#include <string_view>

namespace vf {
namespace {

using namespace literals;

// Valid only for a definition embedded in a ModuleRecord: def is the first member, so both have
// the same address. Moving that field or passing another PyModuleDef would make the cast read
// unrelated memory.
ModuleRecord& record_of(PyModuleDef* def) { return *reinterpret_cast<ModuleRecord*>(def); }

long long current_interpreter_id() {
    return static_cast<long long>(PyInterpreterState_GetID(PyInterpreterState_Get()));
}

// Copies spec.<attr> to module.<name> when the spec has it.
void copy_spec_attr(PyObject* spec, PyObject* attr_name, PyObject* module, PyObject* name, bool skip_none) {
    PyObject* v;
    if (PyObject_GetOptionalAttr(spec, attr_name, &v) <= 0) return;  // missing, or the error stays pending
    Ref value = steal(v);
    if (skip_none && value.ptr() == Py_None) return;
    ok(PyObject_SetAttr(module, name, value.ptr()));
}

// The create step of multi-phase init.
PyObject* module_create(PyObject* spec, PyModuleDef* def) noexcept {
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
    return boundary([&] {
        Ref module = steal(PyModule_NewObject(attr(spec, "name"_n).get()));
        if (!module) return module;
        copy_spec_attr(spec, "loader"_n, module.ptr(), "__loader__"_n, false);
        copy_spec_attr(spec, "origin"_n, module.ptr(), "__file__"_n, false);
        copy_spec_attr(spec, "parent"_n, module.ptr(), "__package__"_n, false);
        copy_spec_attr(spec, "submodule_search_locations"_n, module.ptr(), "__path__"_n, true);
        return module;
    });
}

// The exec step: the module body, and the clean-up when it fails.
int module_exec(PyObject* module) noexcept {
    ModuleRecord& rec = record_of(PyModule_GetDef(module));
    if (rec.loaded) {
        if (rec.loaded == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     rec.def.m_name);
        return -1;
    }
    rec.loaded = Py_NewRef(module);
    int status = boundary_status([&] {
        if (!prepare_tracebacks()) throw_error();
        PyObject* globals = PyModule_GetDict(module);
        Ref builtins_module = steal(PyImport_ImportModule("builtins"));
        ok_or_throw(PyDict_SetItemString(globals, "__builtins__", builtins_module.get()));

        ok_or_throw(warn_on_version_mismatch(rec.import_path, Py_Version));

        // The built-in names the functions use must exist now.
        PyObject* builtins = PyModule_GetDict(builtins_module.get());
        for (const char* const* b = rec.builtins; b && *b; ++b)
            if (!lookup_global(builtins, builtins, text(*b).get())) throw_error();

        PyObject* modules = PyImport_GetModuleDict();
        Ref path = text(rec.import_path);
        PyObject* registered = PyDict_GetItemWithError(modules, path.get());
        if (!registered) {
            if (PyErr_Occurred()) throw_error();
            ok_or_throw(PyDict_SetItem(modules, path.get(), module));
        }

        if (rec.doc) ok_or_throw(PyObject_SetAttrString(module, "__doc__", text(rec.doc).get()));
        Body body(rec, module);
        rec.body(body);
    });
    if (status == 0) return 0;
    char where[256];  // not through C++ allocation: memory may be what ran out
    PyOS_snprintf(where, sizeof where, "init %s", rec.import_path);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, where);
    add_traceback(where, rec.traceback_file, 1, PyModule_GetDict(module), nullptr);
    Py_CLEAR(rec.loaded);  // a later import starts over
    return -1;
}

}  // namespace

int warn_on_version_mismatch(const char* import_path, unsigned long runtime_version) noexcept {
    if (runtime_version >> 16 == ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION)) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, import_path, "does not match", static_cast<int>(runtime_version >> 24),
                  static_cast<int>((runtime_version >> 16) & 0xff));
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// A null m_name marks a definition not filled yet, so later calls skip straight to the return. The
// record must have static lifetime, because CPython keeps pointers to the definition and its
// slots.
PyObject* module_init(ModuleRecord& rec) {
    if (!rec.def.m_name) {
        std::string_view path(rec.import_path);
        std::size_t dot = path.rfind('.');
        // Points into import_path rather than copying. In "velmor_data._clockwork" the dot is at
        // 11, so the name starts at 12 and reads "_clockwork"; a path without a dot is used whole.
        rec.def.m_name = rec.import_path + (dot == std::string_view::npos ? 0 : dot + 1);
        rec.def.m_doc = rec.doc;
        // Multi-phase init rejects a negative size. Zero asks for no per-module state, since the
        // state lives in the record.
        rec.def.m_size = 0;
        rec.slots[0] = {Py_mod_create, reinterpret_cast<void*>(module_create)};
        rec.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(module_exec)};
        // Lets the import system proceed in a subinterpreter as far as module_create, whose own id
        // check then decides.
        rec.slots[2] = {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED};
        rec.slots[3] = {0, nullptr};
        rec.def.m_slots = rec.slots;
    }
    // Returns the definition, not a module: this tells the import system to run the slots itself.
    return PyModuleDef_Init(&rec.def);
}

// --- Body -----------------------------------------------------------------

Body::Body(ModuleRecord& record, PyObject* module)
    : record_(record), module_(module), globals_(PyModule_GetDict(module)),
      module_name_(PyModule_GetNameObject(module)) {
    if (!module_name_) throw_error();
    // From here the pointer is borrowed, so it holds only while the module's __name__ entry is not
    // replaced.
    Py_DECREF(module_name_);  // the module keeps it alive
}

void Body::set(const char* name, const Ref& value) { ok_or_throw(PyDict_SetItemString(globals_, name, value.get())); }

Ref Body::get(const char* name) const {
    Ref n = text(name);
    Ref value = lookup_global(globals_, PyEval_GetBuiltins(), n.get());
    if (!value) throw_error();
    return value;
}

namespace {
// module.name, else the submodule `full` (by default "<module>.<name>")
// when it is registered already, as the import statements find it.
Ref attr_or_submodule(const Ref& module, PyObject* name, PyObject* full) {
    PyObject* value = PyObject_GetAttr(module.get(), name);
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    Ref sub = full ? borrow(full) : steal(PyUnicode_FromFormat("%U.%U", attr(module, "__name__"_n).get(), name));
    value = PyImport_GetModule(sub.get());
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
        throw_error();
    }
    return steal(value);
}
}  // namespace

Ref Body::import_module(const char* name, PyObject* fromlist, int level) {
    Ref n = text(name);
    // With no fromlist, importing "a.b" returns the top package a; with a non-empty one it returns
    // a.b itself. The globals are needed to resolve a relative level against the current package.
    Ref module = steal(PyImport_ImportModuleLevelObject(n.get(), globals_, nullptr, fromlist, level));
    if (!module) throw_error();
    return module;
}

void Body::import(const char* dotted) {
    Ref top = import_module(dotted, nullptr, 0);
    std::string_view d(dotted);
    set(std::string(d.substr(0, d.find('.'))).c_str(), top);
}

void Body::import_as(const char* dotted, const char* as) {
    Ref mod = import_module(dotted, nullptr, 0);
    // Walk down to the last component, as `import a.b as c` does.
    const std::string_view path(dotted);
    for (std::size_t dot = path.find('.'), end; dot != std::string_view::npos; dot = end) {
        end = path.find('.', dot + 1);
        const std::string_view part = path.substr(dot + 1, end == std::string_view::npos ? end : end - dot - 1);
        mod = attr_or_submodule(mod, text(part).get(), text(path.substr(0, end)).get());
    }
    set(as, mod);
}

void Body::import(std::initializer_list<const char*> modules) {
    for (const char* m : modules) {
        const char* as = std::strstr(m, " as ");
        if (as) import_as(std::string(m, as - m).c_str(), as + 4);
        else import(m);
    }
}

void Body::from_import(const char* module, std::initializer_list<const char*> names, int level) {
    Ref fromlist = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    PyObject* tuple = fromlist.get();  // checked before any item is made
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(text(n).get()));
    Ref mod = import_module(module, tuple, level);
    i = 0;
    for (const char* n : names) set(n, attr_or_submodule(mod, PyTuple_GET_ITEM(tuple, i++), nullptr));
}

void Body::show_warnings_from_environment() {
    Ref os = import_module("os", nullptr, 0);
    Ref value = call_method{attr(os, "environ"_n), "get"_n, "SHOW_WARNINGS"_n, "0"_n};
    set("SHOW_WARNINGS", boolean(equals_or_throw{value, "1"_n}));
}

void Body::guarded_import_failed(std::initializer_list<const char*> none_names, const char* message) {
    for (const char* n : none_names) set(n, none());
    if (is_true_or_throw(get("SHOW_WARNINGS"))) ok_or_throw(PyErr_WarnEx(PyExc_UserWarning, message, 1));
}

Ref Body::function(const Def& declaration) {
    Ref f = make_function(declaration, globals_, module_name_, record_.traceback_file);
    if (!f) throw_error();
    return f;
}

Ref Body::def(const Def& declaration) {
    Ref f = function(declaration);
    ok_or_throw(PyDict_SetItem(globals_, attr(f, "__name__"_n).get(), f.get()));
    return f;
}

ClassBuilder Body::cls(const char* name, const char* doc, std::initializer_list<PyObject*> bases, PyObject* metaclass) {
    return ClassBuilder(*this, name, doc, bases, metaclass);
}

// --- classes ----------------------------------------------------------------

ClassBuilder::ClassBuilder(Body& body, const char* name, const char* doc, std::initializer_list<PyObject*> bases,
                           PyObject* metaclass)
    : body_(body), name_(name) {
    // As the class statement: types.resolve_bases, then types.prepare_class
    // (the most derived metaclass, and the namespace of its __prepare__).
    Ref list = steal(PyList_New(0));
    for (PyObject* base : bases) ok_or_throw(PyList_Append(list.get(), base));
    Ref given = steal(PyList_AsTuple(list.get()));
    Ref types = steal(PyImport_ImportModule("types"));
    bases_ = call{attr(types, "resolve_bases"_n), given};
    Ref kwds = steal(PyDict_New());
    if (metaclass) ok_or_throw(PyDict_SetItem(kwds.get(), "metaclass"_n, metaclass));
    auto [meta, ns, rest] = unpack<3>(call{attr(types, "prepare_class"_n), text(name), bases_, kwds});
    if (!meta) throw_error();
    metaclass_ = std::move(meta);
    ns_ = std::move(ns);
    kwds_ = std::move(rest);
    if (given.get() != bases_.get())  // as types.new_class: when resolving changed them
        ok_or_throw(PyObject_SetItem(ns_.get(), "__orig_bases__"_n, given.get()));
    ok_or_throw(PyObject_SetItem(ns_.get(), "__module__"_n, steal(PyModule_GetNameObject(body.module())).get()));
    ok_or_throw(PyObject_SetItem(ns_.get(), "__qualname__"_n, text(name).get()));
    if (doc) ok_or_throw(PyObject_SetItem(ns_.get(), "__doc__"_n, text(doc).get()));
}

ClassBuilder& ClassBuilder::def(const Def& declaration, std::initializer_list<PyObject*> decorators) {
    Ref f = body_.function(declaration);
    Ref name = attr(f, "__name__"_n);
    // Decorators written above a def apply from the bottom up: pass them
    // innermost first.
    Ref value = std::move(f);
    for (PyObject* decorator : decorators) value = call{decorator, value};
    ok_or_throw(PyObject_SetItem(ns_.get(), name.get(), value.get()));
    return *this;
}

ClassBuilder& ClassBuilder::property(const Def& declaration) {
    return def(declaration, {reinterpret_cast<PyObject*>(&PyProperty_Type)});
}

ClassBuilder& ClassBuilder::set(const char* name, const Ref& value) {
    ok_or_throw(PyObject_SetItem(ns_.get(), text(name).get(), value.get()));
    return *this;
}

Ref ClassBuilder::make() {
    Args args;
    args.pos(text(name_)).pos(bases_).pos(ns_).star_star(kwds_);
    Ref cls = args.pass_to(metaclass_);
    body_.set(name_, cls);
    return cls;
}

}  // namespace vf
