// Shared by ecocal and barfeed: "missing" as pandas counts a single value
// missing (pandas.isna of a scalar): None, NaN, pd.NA, NaT and their kin. A
// text is never missing, whatever it says ("NaN", "None").
//
// The test is pandas' own function as the module bound it at load, so the
// row-by-row steps and the whole-column paths use the very same one, and no
// name a caller rebinds changes what counts as missing.
#pragma once

#include "module_frame/frame.hpp"

namespace vf::missing {

using namespace vf::literals;

// pandas.isna of the loading module (one per module: each is its own library).
inline PyObject* g_isna = nullptr;

// Binds the test from the module's pandas; once per process, as the loader
// loads a module once.
inline void bind(const Ref& pd) { g_isna = attr(pd, "isna"_n).release(); }

// 1 when `v` is missing, 0 when not, -1 when the test failed (its error is
// pending and the body's failure noted).
inline int is_missing(PyObject* v) {
    if (v == Py_None) return 1;
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v)) return 0;
    if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        return d != d;
    }
    if (!g_isna) return 0;
    PyObject* answer = PyObject_CallOneArg(g_isna, v);
    if (!answer) return -1;
    // A scalar gives a bool; anything list-like gives an array, and is a value.
    const int missing = answer == Py_True;
    Py_DECREF(answer);
    return missing;
}

}  // namespace vf::missing
