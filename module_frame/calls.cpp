#include "calls.hpp"

namespace vf {

Ref attr_or_none(PyObject* obj, PyObject* name) {
    PyObject* r = PyObject_GetAttr(obj, name);
    if (r) return steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    return none();
}

Ref concat(std::initializer_list<PyObject*> parts) {
    Ref list = steal(PyList_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (PyObject* p : parts) PyList_SET_ITEM(list.get(), i++, Py_NewRef(p));
    Ref empty = text("");
    return steal(PyUnicode_Join(empty, list));
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error();
}

void raise(PyObject* type, PyObject* message) {
    // As `raise type(message)`: the instance is made first, so a message that
    // is a tuple stays one argument.
    Ref exc = call(type, message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc);
    throw_error();
}

void raise_from(PyObject* type, PyObject* message, PyObject* cause) {
    Ref exc = call(type, message);
    // As `raise X from e` inside `except`: both the cause and the context.
    PyException_SetContext(exc, Py_NewRef(cause));
    PyException_SetCause(exc, Py_NewRef(cause));
    PyErr_SetRaisedException(exc.release());
    throw_error();
}

}  // namespace vf
