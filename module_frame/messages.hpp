// The message forms of argument binding and typed checks. Each raiser sets a
// TypeError with the exact text as the pending exception.
#pragma once

#include "ref.hpp"
#include "signature.hpp"

namespace vf::messages {

// The built-in type a check names (str, list, dict, int, float), else null.
PyTypeObject* builtin_type(Check c);

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void positional_count(PyObject* func_name, bool exact, bool too_few, Py_ssize_t expected, Py_ssize_t given);
// The keyword forms, raised by keyword_error(form, func_name, keyword or
// parameter); each takes the function's name, then that name if any.
inline constexpr char kMultipleValues[] = "%s() got multiple values for keyword argument '%U'";
inline constexpr char kUnexpectedKeyword[] = "%s() got an unexpected keyword argument '%U'";
inline constexpr char kMissingKeywordOnly[] = "%s() needs keyword-only argument %U";
inline constexpr char kKeywordsNotStrings[] = "%.200s() keywords must be strings";
void keyword_error(const char* form, PyObject* func_name, PyObject* name = nullptr);
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", plus a
// note when the value's type is a subclass of the expected one.
void incorrect_type(const char* param, Check expected, PyObject* value);
// "Expected %s, got %.200s"
void unexpected_result(Check expected, PyObject* value);

}  // namespace vf::messages
