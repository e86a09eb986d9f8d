#include "messages.hpp"

#include "calls.hpp"

namespace vf::messages {
namespace {

// Function names are made from the signature line: always valid UTF-8.
const char* utf8(PyObject* s) { return PyUnicode_AsUTF8(s); }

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
}

void multiple_values(PyObject* func_name, PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 utf8(func_name), keyword);
}

void unexpected_keyword(PyObject* func_name, PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 utf8(func_name), keyword);
}

void missing_keyword_only(PyObject* func_name, PyObject* param) {
    PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", utf8(func_name), param);
}

void keywords_not_strings(PyObject* func_name) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", utf8(func_name));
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
            return;
        }
        Py_DECREF(r);
        PyErr_SetRaisedException(exc);
    }
}

void unexpected_result(Check expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", check_name(expected),
                 Py_TYPE(value)->tp_name);
}

}  // namespace vf::messages
