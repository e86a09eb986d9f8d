// Calling into Python from C++, with positional and keyword arguments exactly
// as written at the call site:
//
//   Ref r = call{pd_rename, df, kw("columns"_n, mapping)};
//   Ref r = call_method{df, "rename"_n, kw("columns"_n, mapping)};
//
// Every helper here is sticky, and only those named `..._or_throw` take the
// rare path instead (frame.hpp).
#pragma once

#include "names.hpp"
#include "fast/record.hpp"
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
        if constexpr (is_kw<A>) {
            o = a.value;
            slots[kpos++] = o;
            names[ki++] = a.name;
        } else {
            o = as_obj(a);
            slots[pos++] = o;
        }
        null_input = null_input || o == nullptr;
    }
    // The names tuple; null without keywords, or when it could not be made.
    Ref kwnames() const {
        if constexpr (NKw == 0) return Ref();
        Ref t = steal(PyTuple_New(NKw));
        for (std::size_t i = 0; t && i < NKw; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(names[i]));
        return t;
    }
};

inline Ref list_now(std::initializer_list<Obj> items) {
    for (Obj o : items)
        if (skip(o)) return Ref();
    Ref list = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return list;
    Py_ssize_t i = 0;
    for (Obj o : items) PyList_SET_ITEM(list.ptr(), i++, Py_NewRef(o.p));
    return list;
}

// callable(*positional, **keywords); with `Method`, callable.name(...).
template <bool Method, class... A>
Ref call_now(Obj callable, PyObject* name, const A&... args) {
    constexpr std::size_t total = sizeof...(A), self = Method ? 1 : 0;
    constexpr std::size_t nkw = (std::size_t{0} + ... + (is_kw<A> ? 1 : 0));
    Stack<total, nkw> st(1 + self, total - nkw);
    if constexpr (Method) st.slots[1] = callable.p;
    (st.put(args), ...);
    if (st.null_input || skip(callable)) return Ref();
    if constexpr (Method) record_attribute(callable.p, name);
    else record_unary(callable.p, Dunder::call);
    if constexpr (!Method && total - nkw >= 2) record_builtin_read(callable.p, st.slots[1], st.slots[2]);
    Ref names = st.kwnames();
    if (nkw && !names) return Ref();
    const std::size_t nargs = (total - nkw + self) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    if constexpr (Method) return steal(PyObject_VectorcallMethod(name, st.slots + 1, nargs, names.ptr()));
    else return steal(PyObject_Vectorcall(callable.p, st.slots + 1, nargs, names.ptr()));
}
}  // namespace detail

// The operations whose operands are themselves operations are written as
// classes, used with braces at the call site:
//
//   Ref r = call{attr(pd, "merge"_n), item{df, "A"_n}, item{df, "B"_n}};
//
// Inside braces C++ evaluates the operands left to right, as Python does, so
// the first failing operand is the one reported and side effects come in
// source order; with parentheses C++ leaves that order open. Each is a `Ref`
// (or a truth value for the tests), made when it is constructed.

// callable(*positional, **keywords)
template <class... A>
struct call : Ref {
    call(Obj callable, const A&... args) : Ref(detail::call_now<false>(callable, nullptr, args...)) {}
};
template <class... A>
call(Obj, const A&...) -> call<A...>;

// obj.name(*positional, **keywords)
template <class... A>
struct call_method : Ref {
    call_method(Obj obj, PyObject* name, const A&... args) : Ref(detail::call_now<true>(obj, name, args...)) {}
};
template <class... A>
call_method(Obj, PyObject*, const A&...) -> call_method<A...>;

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
    Args& kw_if(bool condition, PyObject* name, Obj value) { return condition ? kw(name, value) : *this; }
    // Every item of a mapping, as f(**mapping).
    Args& star_star(Obj mapping);
    // callable(*args)
    Ref pass_to(Obj callable);

private:
    Ref positional_;  // list
    // In call order: (name, value), or (null, mapping) for **mapping.
    std::vector<std::pair<Ref, Ref>> keywords_;
};

// Attribute and item access.
inline Ref attr(Obj obj, PyObject* name) {
    if (skip(obj)) return Ref();
    record_attribute(obj.p, name);
    return steal(PyObject_GetAttr(obj.p, name));
}
namespace detail {
Ref attr_or_now(Obj obj, PyObject* name, Obj fallback);
}  // namespace detail
// getattr(obj, name, default)
struct attr_or : Ref {
    attr_or(Obj obj, PyObject* name, Obj fallback) : Ref(detail::attr_or_now(obj, name, fallback)) {}
};
// getattr(obj, name, None)
inline Ref attr_or_none(Obj obj, PyObject* name) { return detail::attr_or_now(obj, name, Py_None); }
// mapping.get(key): an exact dict is read directly, anything else through
// its own `get`.
inline Ref get_or_none(Obj mapping, Obj key) {
    if (skip(mapping, key)) return Ref();
    if (!PyDict_CheckExact(mapping.p)) return detail::call_now<true>(mapping, Interned<"get">::get(), key);
    PyObject* v = PyDict_GetItemWithError(mapping.p, key.p);
    if (v) return borrow(v);
    return failed() ? Ref() : none();
}
// obj[key]
struct item : Ref {
    item(Obj obj, Obj key)
        : Ref(skip(obj, key) ? Ref() : (record_item(obj.p, Dunder::getitem), steal(PyObject_GetItem(obj.p, key.p)))) {}
};

// A C++ truth value. Statements without a value give it, true when done (a
// failure stays pending for the sticky helpers after them), and so do the
// decisions of the `..._or_throw` tests.
struct Truth {
    bool value;
    operator bool() const { return value; }
};
// obj.name = value
struct set_attr : Truth {
    set_attr(Obj obj, PyObject* name, Obj value)
        : Truth{!skip(obj, value) && ok(PyObject_SetAttr(obj.p, name, value.p))} {}
};
// obj[key] = value
struct set_item : Truth {
    set_item(Obj obj, Obj key, Obj value)
        : Truth{!skip(obj, key, value) &&
                (record_item(obj.p, Dunder::setitem), ok(PyObject_SetItem(obj.p, key.p, value.p)))} {}
};
// del obj[key]
struct del_item : Truth {
    del_item(Obj obj, Obj key)
        : Truth{!skip(obj, key) && (record_item(obj.p, Dunder::delitem), ok(PyObject_DelItem(obj.p, key.p)))} {}
};
// An expression statement: the value is dropped, a failure stays pending.
inline bool run(const Ref& r) { return static_cast<bool>(r); }

// list.append(value): in C++ for an exact list, else the object's own method.
inline bool append(Obj list, Obj value) {
    if (skip(list, value)) return false;
    if (PyList_CheckExact(list.p)) return ok(PyList_Append(list.p, value.p));
    return run(detail::call_now<true>(list, Interned<"append">::get(), value));
}

// Truth tests (frame.hpp): `is_true` is sticky, the `..._or_throw` ones give
// the C++ decision.
namespace detail {
// The truth of x: 1, 0, or -1 on failure; True, False and None need no call.
inline int truth(PyObject* x) noexcept {
    if (x == Py_True) return 1;
    if (x == Py_False || x == Py_None) return 0;
    vf::record_truth(x);
    return PyObject_IsTrue(x);
}
// The C API tests, each recorded as the interpreter looks it up.
int recorded_compare_bool(PyObject* a, PyObject* b, int op);
struct CompareBool {
    static int test(PyObject* a, PyObject* b, int op) {
        if (__builtin_expect(detail::recording != nullptr, 0)) return recorded_compare_bool(a, b, op);
        return PyObject_RichCompareBool(a, b, op);
    }
};
struct Contains {
    static int test(PyObject* container, PyObject* element) {
        vf::record_contains(container);
        return PySequence_Contains(container, element);
    }
};
struct IsInstance {
    static int test(PyObject* obj, PyObject* cls) {
        vf::record_instance_check(obj, cls);
        return PyObject_IsInstance(obj, cls);
    }
};
// The C++ decision of a C API test of a and b (1, 0, or -1 on failure).
template <class Test>
struct Decision : Truth {
    template <class... More>
    Decision(Obj a, Obj b, More... more)
        : Truth{skip(a, b) ? (throw_error(), false) : ok_or_throw(Test::test(a.p, b.p, more...)) != 0} {}
};
}  // namespace detail
// `if x:`
inline bool is_true(Obj o) noexcept { return !skip(o) && detail::truth(o.p) > 0; }
inline bool is_true_or_throw(Obj o) {
    if (skip(o)) throw_error();
    return ok_or_throw(detail::truth(o.p)) != 0;
}
// a == b / a < b ..., as Python compares (`rich_compare` gives the object).
using compare_or_throw = detail::Decision<detail::CompareBool>;
struct equals_or_throw : compare_or_throw {
    equals_or_throw(Obj a, Obj b) : compare_or_throw(a, b, Py_EQ) {}
};
// element in container
using contains_or_throw = detail::Decision<detail::Contains>;
// isinstance(o, cls)
using is_instance_or_throw = detail::Decision<detail::IsInstance>;

// str(x)
inline Ref str_of(Obj o) {
    if (skip(o)) return Ref();
    record_unary(o.p, Dunder::str);
    return steal(PyObject_Str(o.p));
}
// len(x), or -1 with the failure pending
inline Py_ssize_t length(Obj o) {
    if (skip(o)) return -1;
    record_unary(o.p, Dunder::len);
    return PyObject_Length(o.p);
}
// -x
struct negative : Ref {
    negative(Obj o) : Ref(skip(o) ? Ref() : (record_unary(o.p, Dunder::neg), steal(PyNumber_Negative(o.p)))) {}
};
// Arithmetic, as the operators: add{a, b} for `a + b`, ...
template <PyObject* (*Operator)(PyObject*, PyObject*), Dunder D, Dunder Reflected>
struct binary_operation : Ref {
    binary_operation(Obj a, Obj b)
        : Ref(skip(a, b) ? Ref() : (record_binary(a.p, b.p, D, Reflected), steal(Operator(a.p, b.p)))) {}
};
using add = binary_operation<PyNumber_Add, Dunder::add, Dunder::radd>;
using subtract = binary_operation<PyNumber_Subtract, Dunder::sub, Dunder::rsub>;
using multiply = binary_operation<PyNumber_Multiply, Dunder::mul, Dunder::rmul>;
using modulo = binary_operation<PyNumber_Remainder, Dunder::mod, Dunder::rmod>;
using bit_and = binary_operation<PyNumber_And, Dunder::and_, Dunder::rand>;
using bit_or = binary_operation<PyNumber_Or, Dunder::or_, Dunder::ror>;
// a <op> b as an expression: the object the comparison gives (a mask for a
// pandas Series), e.g. rich_compare{a, b, Py_LE} for `a <= b`. Sticky;
// `compare_or_throw` gives the C++ truth instead.
struct rich_compare : Ref {
    rich_compare(Obj a, Obj b, int op)
        : Ref(skip(a, b) ? Ref() : (record_compare(a.p, b.p, op), steal(PyObject_RichCompare(a.p, b.p, op)))) {}
};

// New Python values from C++ ones.
inline Ref text(std::string_view s) {
    return steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref integer(long long v) { return steal(PyLong_FromLongLong(v)); }
inline Ref real(double v) { return steal(PyFloat_FromDouble(v)); }

// list(x), sorted(x), set(x), tuple(x)
inline Ref list_of(Obj o) { return skip(o) ? Ref() : (record_list_of(o.p), steal(PySequence_List(o.p))); }
// [a, b, ...], a list display; the items are made left to right inside the
// braces, and a failed one makes the whole list fail:
//
//   Ref pair = make_list{"ACTUAL"_n, call_method{df, "first"_n}};
struct make_list : Ref {
    make_list(std::initializer_list<Obj> items) : Ref(detail::list_now(items)) {}
};
inline Ref set_of(Obj o) { return skip(o) ? Ref() : (record_iteration(o.p), steal(PySet_New(o.p))); }

// Raising. Each returns a null Ref, so that a body reads `return raise{...}`
// where Python reads `raise ...`; with a failure already pending nothing
// changes (the statement is never reached in Python).
//
// raise exc    (an exception instance or class, or anything: as the statement)
Ref raise_object(Obj exc);
namespace detail {
Ref raise_now(Obj type, Obj message);
Ref raise_text_now(Obj type, const char* message);
Ref raise_from_now(Obj type, Obj message, Obj cause);
}  // namespace detail
// raise type(message)   -- `type` may be any object, as in Python: whatever
// the call gives is raised, and an object that is no exception fails with
// the interpreter's TypeError.
struct raise : Ref {
    raise(Obj type, const char* message) : Ref(detail::raise_text_now(type, message)) {}
    raise(Obj type, Obj message) : Ref(detail::raise_now(type, message)) {}
};
// raise type(message) from cause   (cause: the exception being handled)
struct raise_from : Ref {
    raise_from(Obj type, Obj message, Obj cause) : Ref(detail::raise_from_now(type, message, cause)) {}
};

}  // namespace vf
