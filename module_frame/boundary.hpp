// The one place where C++ failures become the Python error (the error
// channel is described in frame.hpp).
#pragma once

#include "ref.hpp"

#include <utility>

namespace vf {

// Sets the Python error for the C++ exception being handled; call it only
// from a catch block.
void set_error_from_cpp_exception() noexcept;

// The C++ runtime makes a thread's exception-handling data on the thread's
// first throw, and aborts the process when memory is short then. The frame
// throws only on its rare path, but that path may be taken just because
// memory ran out; so the data is made on a thread's first call, while there
// is memory to spare (when there is none, a small reserve is given back for
// it; without that either, the next call tries again).
void prepare_cxx_runtime() noexcept;

namespace detail {
extern __thread bool cxx_ready __attribute__((tls_model("initial-exec")));
// The failed end of `boundary`: drops the result, if any, and makes sure the
// error is set. Out of line: the hot path only tests for it.
[[gnu::cold]] PyObject* failed_work(PyObject* result) noexcept;
inline PyObject* raw(Ref&& r) noexcept { return r.release(); }
inline PyObject* raw(PyObject* r) noexcept { return r; }
}  // namespace detail

// Runs `work` (giving a `Ref` or a new reference); the new reference, or
// NULL with the error set. Every entry from CPython into the frame goes
// through here: a function call, a module's create and exec steps, a getter.
//
// The thread state is fetched only when the work first asks whether it has
// failed (see failed()): work that never asks ran no step that could leave
// an exception pending beside its result. The caller's record is put back
// after it: a call can run in another interpreter on the same thread, and a
// call suspended in a greenlet may resume after another greenlet's call put
// back its own caller's value (possibly null); the thread's state is the
// same for every greenlet, so only null needs asking again.
template <class Work>
[[gnu::always_inline]] inline PyObject* boundary(Work&& work) noexcept {
    PyThreadState* const saved = detail::call_thread;
    detail::call_thread = detail::not_asked();
    if (__builtin_expect(!detail::cxx_ready, 0)) prepare_cxx_runtime();
    PyObject* r;
    try {
        r = detail::raw(std::forward<Work>(work)());
    } catch (...) {
        set_error_from_cpp_exception();
        r = nullptr;
    }
    PyThreadState* const ts = detail::call_thread;
    detail::call_thread = saved;
    if (__builtin_expect(r != nullptr, 1) &&
        (ts == detail::not_asked() || !(ts ? ts->current_exception : PyErr_Occurred())))
        return r;
    return detail::failed_work(r);
}

// Runs `work` (returning nothing); 0, or -1 with the error set. Nothing
// tells a failure but the pending exception, so it is asked for.
template <class Work>
int boundary_status(Work&& work) noexcept {
    PyObject* r = boundary([&] {
        std::forward<Work>(work)();
        return failed() ? nullptr : Py_NewRef(Py_None);
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

}  // namespace vf
