#include "try_except.hpp"

namespace vf::detail {

int exception_matches(PyObject* error, PyObject* cls) {
    // The interpreter refuses to compare against anything but exception
    // classes (or tuples of them), with this text.
    bool valid = PyExceptionClass_Check(cls);
    if (PyTuple_Check(cls)) {
        valid = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls); ++i)
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(cls, i));
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        return -1;
    }
    return PyErr_GivenExceptionMatches(error, cls);
}

void settle_cleanup_step(PyObject* handled, const char* what, Ref earlier) noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised && PyErr_GivenExceptionMatches(raised, PyExc_Exception)) {
        PyObject* note = PyUnicode_FromFormat("%s raised %R", what, raised);
        PyObject* added = note ? PyObject_CallMethod(handled, "add_note", "O", note) : nullptr;
        if (!added) PyErr_Clear();  // no memory for the note: the failure itself still goes on
        Py_XDECREF(added);
        Py_XDECREF(note);
        Py_CLEAR(raised);
    }
    if (earlier) {  // the first interrupt goes on
        Py_XDECREF(raised);
        raised = earlier.release();
    }
    if (raised) PyErr_SetRaisedException(raised);
}

Ref begin_handling(PyObject* error) {
    Ref previous = steal(PyErr_GetHandledException());
    PyErr_SetHandledException(error);
    return previous;
}

void end_handling(Ref previous) { PyErr_SetHandledException(previous.ptr()); }

}  // namespace vf::detail
