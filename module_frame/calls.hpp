// Calling into Python from C++, with positional and keyword arguments exactly
// as written at the call site:
//
//   Ref r = call(pd_rename, df, kw("columns"_n, mapping));
//   Ref r = call_method(df, "rename"_n, kw("columns"_n, mapping));
//
// Every helper throws PyErrorSet when Python raised; the exception stays set.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace vf {

// A keyword argument: interned name and borrowed value.
struct Kw {
    PyObject* name;
    PyObject* value;
};
inline Kw kw(PyObject* name, PyObject* value) { return Kw{name, value}; }

namespace detail {
inline PyObject* as_obj(PyObject* o) { return o; }
inline PyObject* as_obj(const Ref& r) { return r.get(); }
template <class T>
inline constexpr bool is_kw = std::is_same_v<std::remove_cvref_t<T>, Kw>;

// Lays out [slot, self?, positionals..., keyword values...] and the names.
template <std::size_t Total, std::size_t NKw>
struct Stack {
    PyObject* slots[Total + 2];
    PyObject* names[NKw ? NKw : 1];
    std::size_t pos, kpos, ki = 0;
    Stack(std::size_t first, std::size_t npos) : pos(first), kpos(first + npos) {}
    template <class A>
    void put(const A& a) {
        if constexpr (is_kw<A>) { slots[kpos++] = a.value; names[ki++] = a.name; }
        else slots[pos++] = as_obj(a);
    }
    Ref kwnames() const {
        if constexpr (NKw == 0) {
            return Ref();
        } else {
            Ref t = steal(PyTuple_New(NKw));
            for (std::size_t i = 0; i < NKw; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(names[i]));
            return t;
        }
    }
};
}  // namespace detail

// callable(*positional, **keywords)
template <class... A>
Ref call(PyObject* callable, const A&... args) {
    constexpr std::size_t total = sizeof...(A);
    constexpr std::size_t nkw = (std::size_t{0} + ... + (detail::is_kw<A> ? 1 : 0));
    detail::Stack<total, nkw> st(1, total - nkw);
    (st.put(args), ...);
    Ref names = st.kwnames();
    return steal(PyObject_Vectorcall(callable, st.slots + 1,
                                     (total - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

// obj.name(*positional, **keywords)
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, const A&... args) {
    constexpr std::size_t total = sizeof...(A);
    constexpr std::size_t nkw = (std::size_t{0} + ... + (detail::is_kw<A> ? 1 : 0));
    detail::Stack<total, nkw> st(2, total - nkw);
    st.slots[1] = obj;
    (st.put(args), ...);
    Ref names = st.kwnames();
    return steal(PyObject_VectorcallMethod(name, st.slots + 1,
                                           (total - nkw + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           names.get()));
}

// Attribute and item access.
inline Ref attr(PyObject* obj, PyObject* name) { return steal(PyObject_GetAttr(obj, name)); }
inline void set_attr(PyObject* obj, PyObject* name, PyObject* value) {
    check(PyObject_SetAttr(obj, name, value));
}
// getattr(obj, name, None)
Ref attr_or_none(PyObject* obj, PyObject* name);
inline Ref item(PyObject* obj, PyObject* key) { return steal(PyObject_GetItem(obj, key)); }
inline void set_item(PyObject* obj, PyObject* key, PyObject* value) {
    check(PyObject_SetItem(obj, key, value));
}

// Truth value, as `if x:`.
inline bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }
// a == b, as Python compares.
inline bool equals(PyObject* a, PyObject* b) {
    return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0;
}
inline bool contains(PyObject* container, PyObject* item) {
    return check(PySequence_Contains(container, item)) != 0;
}

// str(x), repr(x)
inline Ref str_of(PyObject* o) { return steal(PyObject_Str(o)); }
// One replacement field of an f-string, f"{x}": an exact str is itself,
// anything else format(x, "").
inline Ref format_of(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return borrow(o);
    return steal(PyObject_Format(o, nullptr));
}
inline Ref repr_of(PyObject* o) { return steal(PyObject_Repr(o)); }

// New Python values from C++ ones.
inline Ref text(std::string_view s) {
    return steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref integer(long long v) { return steal(PyLong_FromLongLong(v)); }
inline Ref real(double v) { return steal(PyFloat_FromDouble(v)); }

// "".join of texts, for messages built from parts.
Ref concat(std::initializer_list<PyObject*> parts);

// Raising: set the exception, then throw.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, PyObject* message);
// raise type(message) from cause  (cause: the exception being handled)
[[noreturn]] void raise_from(PyObject* type, PyObject* message, PyObject* cause);

}  // namespace vf
