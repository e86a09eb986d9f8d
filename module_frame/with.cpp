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
    Ref result;
    if (!error) {
        result = steal(PyObject_CallFunctionObjArgs(exit, Py_None, Py_None, Py_None, nullptr));
        return false;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    Ref tb = steal(PyException_GetTraceback(error));
    result = steal(PyObject_CallFunctionObjArgs(exit, type, error, tb ? tb.ptr() : Py_None, nullptr));
    if (!result) return false;
    int truth = PyObject_IsTrue(result.ptr());
    return truth > 0;
}

}  // namespace vf::detail
