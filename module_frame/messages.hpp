// One raiser per message form of argument binding and typed checks. Each sets
// a TypeError with the exact text as the pending exception.
#pragma once

#include "ref.hpp"
#include "signature.hpp"

namespace vf::messages {

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void positional_count(PyObject* func_name, bool exact, bool too_few,
                                   Py_ssize_t expected, Py_ssize_t given);
// "%s() got multiple values for keyword argument '%U'"
void multiple_values(PyObject* func_name, PyObject* keyword);
// "%s() got an unexpected keyword argument '%U'"
void unexpected_keyword(PyObject* func_name, PyObject* keyword);
// "%s() needs keyword-only argument %U"
void missing_keyword_only(PyObject* func_name, PyObject* param);
// "%.200s() keywords must be strings"
void keywords_not_strings(PyObject* func_name);
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", plus a
// note when the value's type is a subclass of the expected one.
void incorrect_type(const char* param, Check expected, PyObject* value);
// "Expected %s, got %.200s"
void unexpected_result(Check expected, PyObject* value);

}  // namespace vf::messages
