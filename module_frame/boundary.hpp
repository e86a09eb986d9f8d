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

// The failure flag of the caller's body, kept aside while a call runs (a
// call can start while the caller is failing: a finaliser run by a decref).
class FailureScope {
public:
    FailureScope() noexcept : saved_(detail::body_failed) { detail::body_failed = false; }
    ~FailureScope() { detail::body_failed = saved_; }
    FailureScope(const FailureScope&) = delete;
    FailureScope& operator=(const FailureScope&) = delete;

private:
    bool saved_;
};

// The failure's exception must be pending; a failure without one is the
// frame's own bug, reported as such.
void ensure_error_set() noexcept;

// Runs `work` (returning a Ref); a new reference, or NULL with the error set.
template <class Work>
PyObject* boundary(Work&& work) noexcept {
    FailureScope scope;
    try {
        Ref r = std::forward<Work>(work)();
        if (r && !failed()) return r.release();
        ensure_error_set();  // the result, if any, is dropped
        return nullptr;
    } catch (...) {
        set_error_from_cpp_exception();
        return nullptr;
    }
}

// Runs `work` (returning nothing); 0, or -1 with the error set.
template <class Work>
int boundary_status(Work&& work) noexcept {
    FailureScope scope;
    try {
        std::forward<Work>(work)();
        if (!failed() && !PyErr_Occurred()) return 0;
        ensure_error_set();
        return -1;
    } catch (...) {
        set_error_from_cpp_exception();
        return -1;
    }
}

}  // namespace vf
