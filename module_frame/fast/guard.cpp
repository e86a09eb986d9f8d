#include "guard.hpp"

#include "../calls.hpp"
#include "internals.hpp"
#include "runner.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace vf {

namespace {

std::mutex g_registry_lock;
std::vector<Guard*>& registry() {
    static std::vector<Guard*> guards;
    return guards;
}

}  // namespace

PyObject* builtins_of(PyObject* globals) noexcept {
    PyObject* builtins = PyDict_GetItemString(globals, "__builtins__");  // borrowed
    if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (!builtins || !PyDict_Check(builtins)) builtins = PyEval_GetBuiltins();
    return builtins;
}

// One link as the steps would resolve it now, given that its parent still is
// the recorded object. Borrowed; null when it does not resolve (an error stays
// pending only when a lookup raised).
PyObject* Guard::resolve(const Link& l) const noexcept {
    if (l.parent < 0) {
        PyObject* v = PyDict_GetItemWithError(l.globals, l.name);
        if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(l.builtins, l.name);
        return v;
    }
    PyObject* parent = links_[l.parent].value;
    if (Py_IS_TYPE(parent, &PyModule_Type)) return PyDict_GetItemWithError(PyModule_GetDict(parent), l.name);
    if (PyType_Check(parent)) return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(parent), l.name);
    return nullptr;
}

bool Guard::recheck() noexcept {
    if (broken_) return false;
    const std::uint64_t now = watch::epoch();  // before the lookups: a change during them shows next time
    for (const Link& l : links_) {
        if (resolve(l) != l.value) {
            stamp_ = 0;
            return false;
        }
    }
    bool trusted = watched_;
    for (PyTypeObject* t : types_) trusted = trusted && watch::reliable(t);
    stamp_ = trusted ? now : 0;
    return true;
}

void Guard::declare(PyObject* globals) {
    {
        std::lock_guard<std::mutex> lock(g_registry_lock);  // once, though a failed load may run again
        if (std::find(registry().begin(), registry().end(), this) == registry().end()) registry().push_back(this);
    }
    // A load that failed and runs again starts afresh: the namespaces of the
    // first are gone (what it recorded stays referenced, as at any load).
    links_.clear();
    modules_.clear();
    types_.clear();
    watched_ = true;
    broken_ = false;
    off_ = fast::missing_need(needs_);
    if (!off_.empty()) {
        broken_ = true;
        stamp_ = 0;
        return;
    }
    for (const char* path : declared_) {
        std::string_view rest(path);
        PyObject* space = globals;
        if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
            Ref module = steal(PyImport_GetModule(text(rest.substr(0, colon)).get()));
            if (!module && PyErr_Occurred()) throw_error();
            space = module && PyModule_Check(module.ptr()) ? PyModule_GetDict(module.ptr()) : nullptr;
            rest.remove_prefix(colon + 1);
        }
        record_path(space, rest);
        if (broken_) break;
    }
    stamp_ = 0;
}

// A path that does not resolve at load: the fast path is off for good, and
// under strict mode the load fails.
void Guard::unresolved(std::string_view path) {
    broken_ = true;
    off_ = std::string(path) + " does not resolve at load";
    if (!fast::strict()) return;
    PyErr_Format(PyExc_SystemError, "the fast path of %s guards %.*s, which does not resolve", where_.c_str(),
                 static_cast<int>(path.size()), path.data());
    throw_error();
}

// Records one path and the links on its way.
void Guard::record_path(PyObject* globals, std::string_view path) {
    std::string_view rest = path;
    if (!globals || !PyDict_Check(globals)) return unresolved(path);  // e.g. a module not loaded
    PyObject* builtins = builtins_of(globals);
    if (!watch::dict(globals) || !watch::dict(builtins)) watched_ = false;
    int parent = -1;
    std::string so_far;
    while (!rest.empty()) {
        const std::size_t dot = rest.find('.');
        const std::string part(rest.substr(0, dot));
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        so_far += (so_far.empty() ? "" : ".") + part;
        int found = -1;
        for (int i = 0; i < static_cast<int>(links_.size()); ++i)
            if (links_[i].path == so_far && links_[i].globals == globals && links_[i].parent == parent) found = i;
        if (found < 0) {
            PyObject* name = PyUnicode_InternFromString(part.c_str());
            if (!name) throw_error();
            Link link{parent, globals, builtins, name, nullptr, so_far};
            if (parent >= 0) {
                PyObject* owner = links_[parent].value;
                if (Py_IS_TYPE(owner, &PyModule_Type)) {
                    if (!watch::dict(PyModule_GetDict(owner))) watched_ = false;
                    if (std::find(modules_.begin(), modules_.end(), owner) == modules_.end()) modules_.push_back(owner);
                } else if (PyType_Check(owner)) {
                    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(owner);
                    if (!watch::type(t)) watched_ = false;
                    if (std::find(types_.begin(), types_.end(), t) == types_.end() && watch::mutable_type(t))
                        types_.push_back(t);
                }
            }
            PyObject* value = resolve(link);
            if (!value) {
                if (PyErr_Occurred()) throw_error();
                return unresolved(so_far);
            }
            link.value = Py_NewRef(value);  // kept for the life of the process
            links_.push_back(std::move(link));
            found = static_cast<int>(links_.size()) - 1;
        }
        parent = found;
    }
    if (parent >= 0) links_[parent].declared = true;
}

bool Guard::shadowed(PyObject* obj) const noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_dictoffset == 0) return false;  // no instance __dict__
    PyObject* own = nullptr;  // made on demand for a managed dict
    for (const Link& l : links_) {
        if (l.parent < 0 || links_[l.parent].value != reinterpret_cast<PyObject*>(type)) continue;
        if (!own && !(own = PyObject_GenericGetDict(obj, nullptr))) return true;
        const int found = PyDict_Contains(own, l.name);
        if (found != 0) {
            Py_DECREF(own);
            return true;
        }
    }
    Py_XDECREF(own);
    return false;
}

PyObject* Guard::loaded(const char* path) const {
    for (const Link& l : links_)
        if (l.path == path) return l.value;
    PyErr_Format(PyExc_SystemError, "the fast path of %s declares no %s", where_.c_str(), path);
    throw_error();
}

Ref Guard::links() const {
    Ref out = steal(PyList_New(0));
    for (const Link& l : links_) {
        Ref link = steal(Py_BuildValue("(iOOOsO)", l.parent, l.globals, l.name, l.value, l.path.c_str(),
                                       l.declared ? Py_True : Py_False));
        if (!out || !link || !ok(PyList_Append(out.ptr(), link.ptr()))) return Ref();
    }
    return out;
}

namespace {

// {where: what(guard)} over the guards of all loaded modules, without those
// for which it gives nothing.
template <class What>
Ref by_guard(What what) {
    Ref out = steal(PyDict_New());
    std::lock_guard<std::mutex> lock(g_registry_lock);
    for (Guard* g : registry()) {
        Ref value = out ? what(*g) : Ref();
        if (!value && !failed()) continue;
        if (!value || !ok(PyDict_SetItemString(out.ptr(), g->where(), value.ptr()))) return Ref();
    }
    return out;
}

}  // namespace

Ref declared_guards() {
    return by_guard([](const Guard& g) { return g.links(); });
}

Ref fast_paths_off() {
    return by_guard([](const Guard& g) { return g.off().empty() ? Ref() : text(g.off()); });
}

}  // namespace vf

// For velmor_data._strict.fast_paths_off(), through ctypes: a new reference,
// or null with the exception set.
extern "C" __attribute__((visibility("default"))) PyObject* velmor_fast_paths_off() noexcept {
    try {
        return vf::fast_paths_off().release();
    } catch (const vf::PyErrorSet&) {
        return nullptr;
    }
}
