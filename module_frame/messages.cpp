#include "messages.hpp"

#include "calls.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace vf::messages {
namespace {

// Function names are made from the signature line: always valid UTF-8.
const char* utf8(PyObject* s) { return PyUnicode_AsUTF8(s); }

// The two hot messages are written here directly, as PyErr_Format would
// write them: "%.200s" keeps at most 200 bytes and decodes them as UTF-8
// with replacement. Parsing the format costs more than raising itself.
void append_cut(std::string& out, std::string_view text, std::size_t limit) {
    out.append(text.substr(0, std::min(text.size(), limit)));
}

void set_type_error(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;
    PyErr_SetObject(PyExc_TypeError, text);
    Py_DECREF(text);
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
    // "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
    const char* qualifier = exact ? "exactly" : (too_few ? "at least" : "at most");
    std::string m;
    m.reserve(96);
    append_cut(m, utf8(func_name), 200);
    m += "() takes ";
    m += qualifier;
    m += ' ';
    m += std::to_string(expected);
    m += expected == 1 ? " positional argument (" : " positional arguments (";
    m += std::to_string(given);
    m += " given)";
    set_type_error(m);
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
    // "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
    std::string m;
    m.reserve(96);
    m += "Argument '";
    append_cut(m, param, 200);
    m += "' has incorrect type (expected ";
    m += check_name(expected);
    m += ", got ";
    append_cut(m, Py_TYPE(value)->tp_name, 200);
    m += ')';
    set_type_error(m);
    PyTypeObject* base = builtin_type(expected);
    if (base && PyObject_TypeCheck(value, base) && PyErr_Occurred()) {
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
