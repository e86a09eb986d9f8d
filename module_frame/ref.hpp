// Owned references and the one error model of the frame.
//
// A C API call that fails has already set a Python exception. C++ code
// carries that fact out with `throw PyErrorSet{}`; the function boundary
// (or the module loader) catches it, adds the traceback entry and returns
// NULL. Nothing in between replaces, wraps or clears the Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vf {

struct PyErrorSet {};

[[noreturn]] inline void throw_error() { throw PyErrorSet{}; }

// Throws when a C API call reported failure through a negative status.
inline int check(int status) {
    if (status < 0) throw_error();
    return status;
}

// Move-only handle that owns one strong reference (or nothing).
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) { PyObject* old = p_; p_ = o.p_; o.p_ = nullptr; Py_XDECREF(old); }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference; throws when it is NULL (error set).
    static Ref steal(PyObject* p) {
        if (!p) throw_error();
        return Ref(p);
    }
    // Takes over a new reference that may be NULL without an error.
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return Ref(p); }

    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* release() noexcept { PyObject* p = p_; p_ = nullptr; return p; }
    // A new reference for the caller, the handle keeps its own.
    PyObject* new_ref() const noexcept { Py_XINCREF(p_); return p_; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

inline Ref steal(PyObject* p) { return Ref::steal(p); }
inline Ref borrow(PyObject* p) { return Ref::borrow(p); }

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

}  // namespace vf
