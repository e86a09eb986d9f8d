// The one place where C++ failures become the Python error. Every entry from
// CPython into the frame (a call, a module's create and exec steps, a getter)
// runs its work through `boundary`:
//  - a pending Python exception means the work failed, whatever it returned;
//  - a null result without one is the frame's own bug, reported as such;
//  - a C++ exception (the rare path of ref.hpp, an allocation failure, any
//    other) is caught here and never crosses into CPython.
#pragma once

#include "ref.hpp"

#include <utility>

namespace vf {

// Sets the Python error for the C++ exception being handled; call it only
// from a catch block.
void set_error_from_cpp_exception() noexcept;

// Runs `work` (returning a Ref); a new reference, or NULL with the error set.
template <class Work>
PyObject* boundary(Work&& work) noexcept {
    try {
        Ref r = std::forward<Work>(work)();
        if (failed()) return nullptr;  // the result, if any, is dropped
        if (!r) PyErr_SetString(PyExc_SystemError, "a result was expected and none was made");
        return r.release();
    } catch (...) {
        set_error_from_cpp_exception();
        return nullptr;
    }
}

// Runs `work` (returning nothing); 0, or -1 with the error set.
template <class Work>
int boundary_status(Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
        return failed() ? -1 : 0;
    } catch (...) {
        set_error_from_cpp_exception();
        return -1;
    }
}

}  // namespace vf
