#include "messages.hpp"

#include "calls.hpp"

namespace vf::messages {
namespace {

const char* utf8(PyObject* s) {
    const char* p = PyUnicode_AsUTF8(s);
    if (!p) throw_error();
    return p;
}

PyTypeObject* builtin_type(Check c) {
    switch (c) {
        case Check::Str: return &PyUnicode_Type;
        case Check::List: return &PyList_Type;
        case Check::Dict: return &PyDict_Type;
        case Check::Int: return &PyLong_Type;
        case Check::Float: return &PyFloat_Type;
        default: return nullptr;
    }
}

constexpr const char* kSubclassNote =
    "Note: this argument check is stricter than its type hint and rejects "
    "subclasses of built-in types.";

}  // namespace

void positional_count(PyObject* func_name, bool exact, bool too_few, Py_ssize_t expected,
                      Py_ssize_t given) {
    const char* qualifier = exact ? "exactly" : (too_few ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 utf8(func_name), qualifier, expected, expected == 1 ? "" : "s", given);
    throw_error();
}

void multiple_values(PyObject* func_name, PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 utf8(func_name), keyword);
    throw_error();
}

void unexpected_keyword(PyObject* func_name, PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 utf8(func_name), keyword);
    throw_error();
}

void missing_keyword_only(PyObject* func_name, PyObject* param) {
    PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", utf8(func_name), param);
    throw_error();
}

void keywords_not_strings(PyObject* func_name) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", utf8(func_name));
    throw_error();
}

void incorrect_type(const char* param, Check expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, check_name(expected), Py_TYPE(value)->tp_name);
    PyTypeObject* base = builtin_type(expected);
    if (base && PyObject_TypeCheck(value, base)) {
        // Attach the note the way BaseException.add_note does.
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* note = PyUnicode_FromString(kSubclassNote);
        PyObject* r = note ? PyObject_CallMethod(exc, "add_note", "O", note) : nullptr;
        Py_XDECREF(note);
        if (!r) {  // the note failed: report that failure instead
            Py_DECREF(exc);
            throw_error();
        }
        Py_DECREF(r);
        PyErr_SetRaisedException(exc);
    }
    throw_error();
}

void unexpected_result(Check expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", check_name(expected),
                 Py_TYPE(value)->tp_name);
    throw_error();
}

}  // namespace vf::messages
