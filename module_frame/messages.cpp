#include "messages.hpp"

#include "calls.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vf::messages {
namespace {

// Function names are made from the signature line: always valid UTF-8.
const char* utf8(PyObject* s) { return PyUnicode_AsUTF8(s); }

// The two hot messages are written here directly, as PyErr_Format would
// write them: "%.200s" keeps at most 200 bytes and decodes them as UTF-8
// with replacement. Parsing the format costs more than raising itself.
// They are written on the stack: a failed call must not need the C++ heap
// (out of memory it would throw where nothing catches), and the longest
// message fits with room to spare.
class Message {
public:
    Message& cut(const char* text, std::size_t limit) {
        std::size_t n = 0;
        while (n < limit && text[n]) ++n;
        return put(text, n);
    }
    Message& operator<<(const char* text) { return cut(text, sizeof buf_); }
    Message& operator<<(char c) { return put(&c, 1); }
    Message& operator<<(Py_ssize_t number) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
        return put(digits, ec == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
    }
    // Sets it as the pending TypeError; false when even that failed (a
    // MemoryError is pending then).
    bool raise_type_error() const {
        PyObject* text = PyUnicode_DecodeUTF8(buf_, static_cast<Py_ssize_t>(len_), "replace");
        if (!text) return false;
        PyErr_SetObject(PyExc_TypeError, text);
        Py_DECREF(text);
        return true;
    }

private:
    Message& put(const char* text, std::size_t n) {
        n = std::min(n, sizeof buf_ - len_);
        std::memcpy(buf_ + len_, text, n);
        len_ += n;
        return *this;
    }
    char buf_[640];
    std::size_t len_ = 0;
};

constexpr const char* kSubclassNote =
    "Note: this argument check is stricter than its type hint and rejects "
    "subclasses of built-in types.";

}  // namespace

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

void positional_count(PyObject* func_name, bool exact, bool too_few, Py_ssize_t expected, Py_ssize_t given) {
    const char* qualifier = exact ? "exactly" : (too_few ? "at least" : "at most");
    const char* name = utf8(func_name);
    if (!name) return;
    Message m;
    m.cut(name, 200) << "() takes " << qualifier << ' ' << expected
                     << (expected == 1 ? " positional argument (" : " positional arguments (") << given << " given)";
    m.raise_type_error();
}

void keyword_error(const char* form, PyObject* func_name, PyObject* name) {
    if (const char* function = utf8(func_name)) PyErr_Format(PyExc_TypeError, form, function, name);
}

void incorrect_type(const char* param, Check expected, PyObject* value) {
    Message m;
    m << "Argument '";
    m.cut(param, 200) << "' has incorrect type (expected " << check_name(expected) << ", got ";
    m.cut(Py_TYPE(value)->tp_name, 200) << ')';
    if (!m.raise_type_error()) return;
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
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", check_name(expected), Py_TYPE(value)->tp_name);
}

}  // namespace vf::messages
