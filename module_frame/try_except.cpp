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
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        return -1;
    }
    return PyErr_GivenExceptionMatches(error, cls);
}

Ref begin_handling(PyObject* error) {
    Ref previous = steal_maybe(PyErr_GetHandledException());
    PyErr_SetHandledException(error);
    return previous;
}

void end_handling(Ref previous) { PyErr_SetHandledException(previous.ptr()); }

}  // namespace vf::detail
