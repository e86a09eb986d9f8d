/*
 * Reads `__debug__` from the current builtins, taking a missing entry as assertions enabled.
 */
#include "assertion.hpp"

namespace vf {

bool assertions_enabled() {
    static const bool enabled = [] {
        PyObject* value = PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__");
        return value == nullptr || value == Py_True;
    }();
    return enabled;
}

}  // namespace vf
