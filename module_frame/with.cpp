#include "with.hpp"

#include "names.hpp"

namespace vf::detail {

using namespace literals;

bool context_methods(PyObject* manager, Ref& enter, Ref& exit) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager));
    PyObject* found;
    if (_PyObject_LookupAttr(type, "__enter__"_n, &found) < 0) return false;
    enter = steal(found);
    if (_PyObject_LookupAttr(type, "__exit__"_n, &found) < 0) return false;
    exit = steal(found);
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager)->tp_name);
        return false;
    }
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager)->tp_name);
        return false;
    }
    return true;
}

bool call_exit(PyObject* exit, PyObject* manager, PyObject* error) {
    Ref result;
    if (!error) {
        result = steal(PyObject_CallFunctionObjArgs(exit, manager, Py_None, Py_None, Py_None, nullptr));
        return false;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    Ref tb = steal(PyException_GetTraceback(error));
    result = steal(PyObject_CallFunctionObjArgs(exit, manager, type, error, tb ? tb.ptr() : Py_None, nullptr));
    if (!result) return false;
    int truth = PyObject_IsTrue(result.ptr());
    return truth > 0;
}

}  // namespace vf::detail
