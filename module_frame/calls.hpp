// Calling into Python from C++, with positional and keyword arguments exactly
// as written at the call site:
//
//   Ref r = call(pd_rename, df, kw("columns"_n, mapping));
//   Ref r = call_method(df, "rename"_n, kw("columns"_n, mapping));
//
// Every helper here is sticky (see ref.hpp): with a failure pending or a null
// input it does nothing and returns null; when Python raises, it returns null
// with the exception pending. Helpers that must give a C++ value (a truth
// value) take the rare path instead: they throw PyErrorSet.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vf {

// A keyword argument: interned name and borrowed value.
struct Kw {
    PyObject* name;
    PyObject* value;
};
inline Kw kw(PyObject* name, Obj value) { return Kw{name, value.p}; }

namespace detail {
inline PyObject* as_obj(PyObject* o) { return o; }
inline PyObject* as_obj(const Ref& r) { return r.ptr(); }
inline PyObject* as_obj(Obj o) { return o.p; }
template <class T>
inline constexpr bool is_kw = std::is_same_v<std::remove_cvref_t<T>, Kw>;

// Lays out [slot, self?, positionals..., keyword values...] and the names.
template <std::size_t Total, std::size_t NKw>
struct Stack {
    PyObject* slots[Total + 2];
    PyObject* names[NKw ? NKw : 1];
    std::size_t pos, kpos, ki = 0;
    bool null_input = false;
    Stack(std::size_t first, std::size_t npos) : pos(first), kpos(first + npos) {}
    template <class A>
    void put(const A& a) {
        PyObject* o;
        if constexpr (is_kw<A>) { o = a.value; slots[kpos++] = o; names[ki++] = a.name; }
        else { o = as_obj(a); slots[pos++] = o; }
        null_input = null_input || o == nullptr;
    }
    // The names tuple, or null without keywords; `ok` is false if it failed.
    Ref kwnames(bool& made) const {
        made = true;
        if constexpr (NKw == 0) {
            return Ref();
        } else {
            Ref t = steal(PyTuple_New(NKw));
            if (!t) { made = false; return t; }
            for (std::size_t i = 0; i < NKw; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(names[i]));
            return t;
        }
    }
};
}  // namespace detail

// callable(*positional, **keywords)
template <class... A>
Ref call(Obj callable, const A&... args) {
    constexpr std::size_t total = sizeof...(A);
    constexpr std::size_t nkw = (std::size_t{0} + ... + (detail::is_kw<A> ? 1 : 0));
    detail::Stack<total, nkw> st(1, total - nkw);
    (st.put(args), ...);
    if (st.null_input || skip(callable)) return Ref();
    bool made;
    Ref names = st.kwnames(made);
    if (!made) return Ref();
    return steal(PyObject_Vectorcall(callable.p, st.slots + 1,
                                     (total - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// obj.name(*positional, **keywords)
template <class... A>
Ref call_method(Obj obj, PyObject* name, const A&... args) {
    constexpr std::size_t total = sizeof...(A);
    constexpr std::size_t nkw = (std::size_t{0} + ... + (detail::is_kw<A> ? 1 : 0));
    detail::Stack<total, nkw> st(2, total - nkw);
    st.slots[1] = obj.p;
    (st.put(args), ...);
    if (st.null_input || skip(obj)) return Ref();
    bool made;
    Ref names = st.kwnames(made);
    if (!made) return Ref();
    return steal(PyObject_VectorcallMethod(name, st.slots + 1,
                                           (total - nkw + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           names.ptr()));
}

// Arguments gathered at run time: f(*args, name=value, **mapping), with
// keywords added only when a condition holds. The same checks as the call
// statement: a keyword given twice fails with the interpreter's message.
class Args {
public:
    Args();
    Args& pos(Obj value);
    // Every item of an iterable, as f(*items).
    Args& star(Obj iterable);
    Args& kw(PyObject* name, Obj value);
    Args& kw_if(bool condition, PyObject* name, Obj value) {
        return condition ? kw(name, value) : *this;
    }
    // Every item of a mapping, as f(**mapping).
    Args& star_star(Obj mapping);
    Ref call(Obj callable);

private:
    Ref positional_;  // list
    // In call order: (name, value), or (null, mapping) for **mapping.
    std::vector<std::pair<Ref, Ref>> keywords_;
};

// Attribute and item access.
inline Ref attr(Obj obj, PyObject* name) {
    if (skip(obj)) return Ref();
    return steal(PyObject_GetAttr(obj.p, name));
}
// getattr(obj, name, default)
Ref attr_or(Obj obj, PyObject* name, Obj fallback);
// getattr(obj, name, None)
inline Ref attr_or_none(Obj obj, PyObject* name) { return attr_or(obj, name, Py_None); }
inline Ref item(Obj obj, Obj key) {
    if (skip(obj, key)) return Ref();
    return steal(PyObject_GetItem(obj.p, key.p));
}
// Statements without a value: they report success, and a failure stays
// pending for the sticky helpers after them.
inline bool set_attr(Obj obj, PyObject* name, Obj value) {
    return !skip(obj, value) && ok(PyObject_SetAttr(obj.p, name, value.p));
}
inline bool set_item(Obj obj, Obj key, Obj value) {
    return !skip(obj, key, value) && ok(PyObject_SetItem(obj.p, key.p, value.p));
}
inline bool del_item(Obj obj, Obj key) {
    return !skip(obj, key) && ok(PyObject_DelItem(obj.p, key.p));
}
// An expression statement: the value is dropped, a failure stays pending.
inline bool run(const Ref& r) { return static_cast<bool>(r); }

// Truth value, as `if x:`. A C++ decision needs the value: the rare path
// when there is none.
inline bool truthy(Obj o) {
    if (skip(o)) throw_error();
    if (o.p == Py_True) return true;
    if (o.p == Py_False || o.p == Py_None) return false;
    return check(PyObject_IsTrue(o.p)) != 0;
}
// a == b / a < b ..., as Python compares.
inline bool compare(Obj a, Obj b, int op) {
    if (skip(a, b)) throw_error();
    return check(PyObject_RichCompareBool(a.p, b.p, op)) != 0;
}
inline bool equals(Obj a, Obj b) { return compare(a, b, Py_EQ); }
inline bool contains(Obj container, Obj element) {
    if (skip(container, element)) throw_error();
    return check(PySequence_Contains(container.p, element.p)) != 0;
}
inline bool is_instance(Obj o, Obj cls) {
    if (skip(o, cls)) throw_error();
    return check(PyObject_IsInstance(o.p, cls.p)) != 0;
}

// str(x), repr(x)
inline Ref str_of(Obj o) {
    if (skip(o)) return Ref();
    return steal(PyObject_Str(o.p));
}
inline Ref repr_of(Obj o) {
    if (skip(o)) return Ref();
    return steal(PyObject_Repr(o.p));
}
// Arithmetic, as the operators.
inline Ref add(Obj a, Obj b) { return skip(a, b) ? Ref() : steal(PyNumber_Add(a.p, b.p)); }
inline Ref subtract(Obj a, Obj b) { return skip(a, b) ? Ref() : steal(PyNumber_Subtract(a.p, b.p)); }
inline Ref multiply(Obj a, Obj b) { return skip(a, b) ? Ref() : steal(PyNumber_Multiply(a.p, b.p)); }
inline Ref bit_or(Obj a, Obj b) { return skip(a, b) ? Ref() : steal(PyNumber_Or(a.p, b.p)); }

// New Python values from C++ ones.
inline Ref text(std::string_view s) {
    return steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref integer(long long v) { return steal(PyLong_FromLongLong(v)); }
inline Ref real(double v) { return steal(PyFloat_FromDouble(v)); }

// list(x), sorted(x), set(x), tuple(x)
inline Ref list_of(Obj o) { return skip(o) ? Ref() : steal(PySequence_List(o.p)); }
Ref sorted_list(Obj o);
inline Ref set_of(Obj o) { return skip(o) ? Ref() : steal(PySet_New(o.p)); }

// Raising. Each returns a null Ref, so that a body reads `return raise(...)`
// where Python reads `raise ...`; with a failure already pending nothing
// changes (the statement is never reached in Python).
//
// raise type(message)   -- `type` may be any object, as in Python: whatever
// the call gives is raised, and an object that is no exception fails with
// the interpreter's TypeError.
Ref raise(Obj type, const char* message);
Ref raise(Obj type, Obj message);
// raise exc    (an exception instance or class, or anything: as the statement)
Ref raise_object(Obj exc);
// raise type(message) from cause   (cause: the exception being handled)
Ref raise_from(Obj type, Obj message, Obj cause);

}  // namespace vf
