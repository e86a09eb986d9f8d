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

namespace detail {
extern __thread bool cxx_ready __attribute__((tls_model("initial-exec")));
}  // namespace detail

// The C++ runtime makes a thread's exception-handling data on the thread's
// first throw, and aborts the process when memory is short then. The frame
// throws only on its rare path, but that path may be taken just because
// memory ran out; so the data is made on a thread's first call, while there
// is memory to spare (when there is none, a small reserve is given back for
// it; without that either, the next call tries again).
void prepare_cxx_runtime() noexcept;

// The thread state of the call, at hand for `failed()` while the call runs.
// The caller's is put back after it: a call can run in another interpreter
// on the same thread.
class CallScope {
public:
    CallScope() noexcept : saved_(detail::call_thread) {
        detail::call_thread = PyThreadState_Get();
        if (!detail::cxx_ready) prepare_cxx_runtime();
    }
    ~CallScope() { detail::call_thread = saved_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    PyThreadState* saved_;
};

// The failure's exception must be pending; a failure without one is the
// frame's own bug, reported as such.
void ensure_error_set() noexcept;

// Runs `work` (returning a Ref); a new reference, or NULL with the error set.
template <class Work>
PyObject* boundary(Work&& work) noexcept {
    CallScope scope;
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
    CallScope scope;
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
