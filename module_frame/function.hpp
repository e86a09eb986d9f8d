// The one Python type for every function and method of the package, and the
// declarations that make them.
//
// A function is declared beside its body, by the signature line that opens
// its __doc__, its documentation text and the body's own parameter list:
//
//   VF_DEF(normalize_daily_index,
//          "normalize_daily_index(df: pd.DataFrame, str date_level: str = 'DATE') -> pd.DataFrame",
//          "Ensure daily index level is naive calendar dates (no timezone).",
//          (PyObject* df, PyObject* date_level)) {
//       Ref pd = scope.global("pd"_n);
//       ...
//   }
//
// The body receives its parameters bound, converted and checked, by name, in
// declaration order (*args as a tuple, **kwargs as a dict), each as a
// borrowed object; a `bool` parameter may be taken as a C++ bool and a
// `double` one as a C++ double instead. When the module defines the function, the names
// and kinds of the body's parameters are held against the signature line; a
// mismatch fails the module's loading. `scope` gives module names at call time.
#pragma once

#include "ref.hpp"
#include "signature.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vf {

struct Function;

// What a running body reaches beyond its parameters: the module names it
// looks up (`scope.global("pd"_n)`).
class Scope {
public:
    explicit Scope(Function* fn) noexcept : fn_(fn) {}
    // A module name at the moment of use: the module namespace, then the
    // built-ins, else NameError. Null with the error pending when missing.
    Ref global(PyObject* name) const;

private:
    Function* fn_;
};
// Runs a body on bound arguments: a new reference, or null (see failed()).
using Thunk = PyObject* (*)(Scope&, PyObject* const*);

// How a body takes one parameter.
enum class CxxParam : std::uint8_t { Object, Bool, Double };

template <class T>
struct ParamAs;
template <>
struct ParamAs<PyObject*> {
    static constexpr CxxParam kind = CxxParam::Object;
    static PyObject* from(PyObject* o) noexcept { return o; }
};
template <>
struct ParamAs<bool> {
    static constexpr CxxParam kind = CxxParam::Bool;
    static bool from(PyObject* o) noexcept { return o == Py_True; }
};
template <>
struct ParamAs<double> {
    static constexpr CxxParam kind = CxxParam::Double;
    static double from(PyObject* o) noexcept { return PyFloat_AS_DOUBLE(o); }
};

template <class F>
struct BodyTraits;
template <class... P>
struct BodyTraits<Ref (*)(Scope&, P...)> {
    static constexpr int arity = sizeof...(P);
    static constexpr CxxParam kinds[sizeof...(P) + 1] = {ParamAs<P>::kind..., CxxParam::Object};
    template <auto F, std::size_t... I>
    static Ref invoke(Scope& c, PyObject* const* args, std::index_sequence<I...>) {
        return F(c, ParamAs<P>::from(args[I])...);
    }
};

template <auto F>
PyObject* thunk(Scope& c, PyObject* const* args) {
    using T = BodyTraits<decltype(F)>;
    return T::template invoke<F>(c, args, std::make_index_sequence<T::arity>{}).release();
}

// One declared function: everything the module body needs to define it.
struct Def {
    const char* signature;  // the signature line
    const char* doc;        // documentation text, or null
    const char* params;     // the body's parameter list as written
    Thunk thunk;
    const CxxParam* kinds;  // the body's parameter kinds
    int arity;
    int line;               // for traceback entries
    bool documented;        // false: __doc__ is None (a lambda)
    // Typed parameters (str, list, dict) that take None as well although
    // their line gives neither Optional[...] nor a None default; names
    // separated by blanks, or null.
    const char* none_too = nullptr;
};

template <auto F>
constexpr Def declare(const char* signature, const char* doc, const char* params, int line, bool documented = true,
                      const char* none_too = nullptr) {
    using T = BodyTraits<decltype(F)>;
    return Def{signature, doc, params, &thunk<F>, T::kinds, T::arity, line, documented, none_too};
}

// Largest parameter count of a declared function.
inline constexpr int kMaxParams = 16;

// Makes a function object. Defaults are evaluated now, in `globals`. Fails
// (null, SystemError) when the body's parameters disagree with the line.
Ref make_function(const Def& def, PyObject* globals, PyObject* module_name, const char* traceback_file);

// The module-level lookup shared by bodies and the loader:
// globals, then builtins, else NameError "name '%U' is not defined".
Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name);

// The package's function type (one for every module).
PyTypeObject* function_type();

}  // namespace vf

#define VF_BODY_PARAMS_(...) ([[maybe_unused]] ::vf::Scope & scope __VA_OPT__(, ) __VA_ARGS__)

// Declares NAME (a vf::Def) with what follows PARAMS as declare's last
// arguments, and opens its body.
#define VF_DEF_(NAME, SIGNATURE, DOC, PARAMS, ...)                                               \
    ::vf::Ref NAME##_body VF_BODY_PARAMS_ PARAMS;                                                \
    constexpr ::vf::Def NAME = ::vf::declare<&NAME##_body>(SIGNATURE, DOC, #PARAMS,              \
                                                           __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    ::vf::Ref NAME##_body VF_BODY_PARAMS_ PARAMS

// Declares NAME (a vf::Def) and opens its body. PARAMS is the body's
// parameter list in parentheses, one per parameter of the signature line.
#define VF_DEF(NAME, SIGNATURE, DOC, PARAMS) VF_DEF_(NAME, SIGNATURE, DOC, PARAMS)

// As VF_DEF, where the typed parameters named in NONE_TOO (blank-separated)
// take None as well, without an Optional[...] annotation or a None default.
#define VF_DEF_NONE_TOO(NAME, SIGNATURE, DOC, NONE_TOO, PARAMS) VF_DEF_(NAME, SIGNATURE, DOC, PARAMS, true, NONE_TOO)

// A lambda: __name__ "<lambda>", no __doc__. SIGNATURE reads
// "Class.<lambda>(x)" inside a class, "<lambda>(x)" at module level.
#define VF_LAMBDA(NAME, SIGNATURE, PARAMS) VF_DEF_(NAME, SIGNATURE, nullptr, PARAMS, false)
