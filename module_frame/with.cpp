#include "with.hpp"

#include "names.hpp"

namespace vf::detail {

using namespace literals;

namespace {
// A special method as the interpreter finds it: on the type, bound to the
// object through its descriptor (a function becomes a bound method, a
// staticmethod stays plain). Null with nothing pending when the type lacks it.
Ref special_method(PyObject* obj, PyObject* name) {
    PyObject* found = _PyType_Lookup(Py_TYPE(obj), name);  // borrowed
    if (!found) return Ref();
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return borrow(found);
    return steal(get(found, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}
}  // namespace

bool context_methods(PyObject* manager, Ref& enter, Ref& exit) {
    enter = special_method(manager, "__enter__"_n);
    if (failed()) return false;
    exit = special_method(manager, "__exit__"_n);
    if (failed()) return false;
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

bool call_exit(PyObject* exit, PyObject* error) {
    PyObject* type = error ? reinterpret_cast<PyObject*>(Py_TYPE(error)) : Py_None;
    Ref tb = error ? steal(PyException_GetTraceback(error)) : Ref();
    Ref result = steal(
        PyObject_CallFunctionObjArgs(exit, type, error ? error : Py_None, tb ? tb.ptr() : Py_None, nullptr));
    return error && result && PyObject_IsTrue(result.ptr()) > 0;  // after success, the result is dropped
}

}  // namespace vf::detail
