// The one Python type for every function and method of the package.
//
// A body receives its parameters bound, converted and checked, in
// declaration order (*args as a tuple, **kwargs as a dict), and returns a new
// reference. Module names are looked up at call time through `global`.
#pragma once

#include "ref.hpp"
#include "signature.hpp"

namespace vf {

struct Function;

class Call {
public:
    Call(Function* fn, PyObject* const* args) : fn_(fn), args_(args) {}
    PyObject* operator[](std::size_t i) const { return args_[i]; }
    // A bool parameter after conversion.
    bool flag(std::size_t i) const { return args_[i] == Py_True; }
    // A double (or non-None float) parameter after conversion.
    double number(std::size_t i) const { return PyFloat_AS_DOUBLE(args_[i]); }
    // Module namespace, then built-ins, else NameError.
    Ref global(PyObject* name) const;
    PyObject* globals() const;
    Function* function() const { return fn_; }

private:
    Function* fn_;
    PyObject* const* args_;
};

using BodyFn = Ref (*)(Call&);

// Largest parameter count of a declared function.
inline constexpr int kMaxParams = 16;

// Makes a function object from its signature line. Defaults are evaluated now,
// in `globals`. `doc` may be null or empty (no documentation text).
Ref make_function(const char* signature_line, const char* doc, BodyFn body, PyObject* globals,
                  PyObject* module_name, const char* traceback_file, int line);

// The module-level lookup shared by bodies and the loader:
// globals, then builtins, else NameError "name '%U' is not defined".
Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name);

// Ready the function type (once per module library).
void ready_function_type();

}  // namespace vf
