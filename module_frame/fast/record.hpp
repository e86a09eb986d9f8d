// The tests' strict mode proves each fast path's guard complete: while the
// steps of a fast path run after it, every module name they look up (the
// namespace, then the built-ins) and every attribute they read (of a module
// or class, or of an instance through its class) is recorded, and the fast
// path's Guard must declare each one (fast::covered). Outside a recording
// this costs one thread-local load.
#pragma once

#include "../ref.hpp"

#include <utility>
#include <vector>

namespace vf {

// What the steps looked up, each once: (namespace dict, name) for a module
// name, (module or class, name) for an attribute. The first of each pair is
// borrowed: namespaces, modules and classes outlive the steps that read them.
using Lookups = std::vector<std::pair<PyObject*, Ref>>;

namespace detail {
extern __thread Lookups* recording __attribute__((tls_model("initial-exec")));
void record(Lookups& into, PyObject* owner, PyObject* name);
}  // namespace detail

// A module name looked up in `globals` (and its built-ins).
inline void record_name(PyObject* globals, PyObject* name) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record(*detail::recording, globals, name);
}
// obj.name, read by a step: of a module or class as it stands; of any other
// object as its class's attribute (a method, a property), which is what a
// caller patches (`pd.DataFrame.sort_values = ...`) to change it.
inline void record_attribute(PyObject* obj, PyObject* name) {
    if (__builtin_expect(detail::recording != nullptr, 0))
        detail::record(*detail::recording,
                       PyModule_Check(obj) || PyType_Check(obj) ? obj : reinterpret_cast<PyObject*>(Py_TYPE(obj)),
                       name);
}

// Records while it lives; what it saw is added to the recording around it
// (the steps of a fast path may call a function whose own steps run).
class Recording {
public:
    Recording() noexcept : outer_(detail::recording) { detail::recording = &seen_; }
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    const Lookups& seen() const noexcept { return seen_; }

private:
    Lookups seen_;
    Lookups* outer_;
};

}  // namespace vf
