// Owned references, and the state that the error channel reads (the
// channel itself: frame.hpp's header).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The optional attribute lookup is public from 3.13 on; 3.12 has it, with the
// same contract, under its private name.
#if PY_VERSION_HEX < 0x030D0000
inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
    return _PyObject_LookupAttr(obj, name, result);
}
#endif

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vf {

struct PyErrorSet {};

// The failure is already set as the pending Python exception.
[[noreturn]] void throw_error();

namespace detail {
// The thread state of the running call, set by the boundary; null outside
// any call of the frame. A hot call leaves it `not_asked()` until its body
// first asks whether it has failed, so that a body that never asks costs no
// thread-state lookup.
extern __thread PyThreadState* call_thread __attribute__((tls_model("initial-exec")));
inline PyThreadState* not_asked() noexcept { return reinterpret_cast<PyThreadState*>(std::uintptr_t{1}); }
// failed() when the thread state is not at hand: fetched for the running
// call, or asked of the interpreter outside any call.
bool failed_asking() noexcept;
}  // namespace detail

// True once a step of the running body has failed (its exception is pending).
inline bool failed() noexcept {
    PyThreadState* t = detail::call_thread;
    if (__builtin_expect(reinterpret_cast<std::uintptr_t>(t) > 1, 1)) return t->current_exception != nullptr;
    return detail::failed_asking();
}
// A direct C API status: true on success; a negative one is a failed step.
inline bool ok(int status) noexcept { return status >= 0; }
// A C API length or index, as PyObject_Length gives it: -1 is the failure.
inline bool ok(Py_ssize_t length) noexcept { return length >= 0; }

// The load code's form of a C API status: a failure takes the rare path.
inline int ok_or_throw(int status) {
    if (status < 0) throw_error();
    return status;
}

// Move-only handle that owns one strong reference, or is null after a failure.
//
// There is no implicit conversion to a raw pointer: `ptr()` is the unchecked
// access (a body's, after its check), and `get()` throws on a null handle
// (load-time code, where a failure ends the load). Without the conversion,
// handing a handle to a C API call that steals a reference
// (`PyList_SET_ITEM(list, i, ref)`) does not compile; such a call takes
// `release()`.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) Py_XDECREF(std::exchange(p_, std::exchange(o.p_, nullptr)));  // the old one last
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference. NULL makes a null handle: a failed call
    // when its exception is pending, else "nothing" (an exhausted iterator).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed object (NULL stays null).
    static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    // The object; throws when the handle is null (load-time code only).
    PyObject* get() const {
        if (!p_) throw_error();
        return p_;
    }

    PyObject* ptr() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference over (for stealing C API calls).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

inline Ref steal(PyObject* p) noexcept { return Ref::steal(p); }
inline Ref borrow(PyObject* p) noexcept { return Ref::borrow(p); }

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }

// A borrowed argument of a frame helper: a raw object or a `Ref`, possibly
// null (a failed step), which makes the helper do nothing.
struct Obj {
    PyObject* p;
    Obj(PyObject* o) noexcept : p(o) {}
    Obj(const Ref& r) noexcept : p(r.ptr()) {}  // a temporary lives to the end of the call
    Obj(std::nullptr_t) = delete;
};

// True when a helper should not run: a failure is pending or an input is null.
inline bool skip(Obj a) noexcept { return !a.p || failed(); }
inline bool skip(Obj a, Obj b) noexcept { return !a.p || !b.p || failed(); }
inline bool skip(Obj a, Obj b, Obj c) noexcept { return !a.p || !b.p || !c.p || failed(); }

}  // namespace vf
