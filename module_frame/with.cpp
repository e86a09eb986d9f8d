#include "with.hpp"

#include "names.hpp"

namespace vf::detail {

using namespace literals;

bool context_methods(PyObject* manager, Ref& enter, Ref& exit) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager));
    PyObject* found;
    if (!ok(_PyObject_LookupAttr(type, "__enter__"_n, &found))) return false;
    enter = steal_maybe(found);
    if (!ok(_PyObject_LookupAttr(type, "__exit__"_n, &found))) return false;
    exit = steal_maybe(found);
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager)->tp_name);
        note_failure();
        return false;
    }
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager)->tp_name);
        note_failure();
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
    Ref tb = steal_maybe(PyException_GetTraceback(error));
    result = steal(PyObject_CallFunctionObjArgs(exit, manager, type, error, tb ? tb.ptr() : Py_None, nullptr));
    if (!result) return false;
    int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) note_failure();
    return truth > 0;
}

}  // namespace vf::detail
