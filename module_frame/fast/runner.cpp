#include "runner.hpp"

#include <cstdlib>
#include <cstring>

namespace vf::fast {

namespace detail {
bool enabled = true;
}  // namespace detail

namespace {
bool g_strict = [] {
    const char* v = std::getenv("VELMOR_FAST_PATHS_STRICT");
    return v && std::strcmp(v, "1") == 0;
}();
}  // namespace

bool strict() noexcept { return g_strict; }
void set_strict(bool on) noexcept { g_strict = on; }

void set_enabled(bool on) noexcept { detail::enabled = on; }

namespace {

// Raises AssertionError(message) from the exception pending, if any.
void raise_chained(const char* message, const char* where) noexcept {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_AssertionError, message, where);
    if (cause) {
        PyObject* exc = PyErr_GetRaisedException();
        PyException_SetContext(exc, Py_NewRef(cause));
        PyException_SetCause(exc, cause);
        PyErr_SetRaisedException(exc);
    }
}

// An exception of the Exception family other than MemoryError is pending:
// one the strict mode may comment on (an interrupt or MemoryError stays what
// it is).
bool ordinary_error() noexcept {
    PyObject* error = PyErr_Occurred();  // borrowed
    return error && !PyErr_GivenExceptionMatches(error, PyExc_MemoryError) &&
           PyErr_GivenExceptionMatches(error, PyExc_Exception);
}

// [(owner, name), ...] for what a Recording saw.
Ref pairs(const Lookups& seen) {
    Ref out = steal(PyList_New(0));
    for (const auto& [owner, name] : seen) {
        Ref pair = steal(PyTuple_Pack(2, owner.ptr(), name.ptr()));
        if (!out || !pair || !ok(PyList_Append(out.ptr(), pair.ptr()))) return Ref();
    }
    return out;
}

}  // namespace

void settle(const Guard& guard) noexcept {
    if (!strict() || !ordinary_error()) return;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* note = PyUnicode_FromFormat("raised inside the fast path of %s", guard.where());
    PyObject* added = note ? PyObject_CallMethod(exc, "add_note", "O", note) : nullptr;
    if (!added) PyErr_Clear();
    Py_XDECREF(added);
    Py_XDECREF(note);
    PyErr_SetRaisedException(exc);
}

bool declines_on(PyObject* cls) noexcept {
    PyObject* error = PyErr_Occurred();  // borrowed
    if (!error || !PyErr_GivenExceptionMatches(error, cls)) return false;
    PyErr_Clear();
    return true;
}

bool judged_same(Same same, PyObject* a, PyObject* b) noexcept {
    Ref judges = steal(PyImport_ImportModule("velmor_data._strict"));
    return judges && steal(PyObject_CallMethod(judges.ptr(), same.judge, "OO", a, b));
}

bool covered(const Guard& guard, const Lookups& seen) noexcept {
    // What the steps raised, if anything, is put aside while the lookups are
    // held against the guard, and put back when all is covered.
    PyObject* pending = PyErr_GetRaisedException();
    Ref judges = steal(PyImport_ImportModule("velmor_data._strict"));
    Ref links = judges ? guard.links() : Ref();
    Ref lookups = links ? pairs(seen) : Ref();
    if (lookups &&
        steal(PyObject_CallMethod(judges.ptr(), "check_covered", "sOO", guard.where(), links.ptr(), lookups.ptr()))) {
        PyErr_SetRaisedException(pending);
        return true;
    }
    if (pending) {
        PyObject* exc = PyErr_GetRaisedException();
        PyException_SetContext(exc, pending);
        PyErr_SetRaisedException(exc);
    }
    return false;
}

bool left_as_it_was(const Guard& guard, PyObject* input, PyObject* copy, Same same) noexcept {
    if (judged_same(same, input, copy)) return true;
    raise_chained("the fast path of %s declined after changing its input", guard.where());
    return false;
}

Ref agree(const Guard& guard, Ref fast_result, Ref steps_result, Same same) {
    if (!fast_result) return fast_result;
    if (!steps_result) {
        if (ordinary_error()) raise_chained("the fast path of %s gave a result where its steps raise", guard.where());
        return Ref();
    }
    if (judged_same(same, fast_result.ptr(), steps_result.ptr())) return fast_result;
    raise_chained("the fast path of %s differs from its steps", guard.where());
    return Ref();
}

}  // namespace vf::fast
