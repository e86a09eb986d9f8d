// The tests' strict mode proves each fast path's guard complete: while the
// steps of a fast path run after it, every module name they look up (the
// namespace, then the built-ins), every attribute they read (of a module or
// class, or of an instance through its class) and every operator or item
// access they apply (as the lookup of its dunder on the operand's class) is
// recorded, and the fast path's Guard must declare each one (fast::covered).
// Outside a recording each costs one thread-local load.
#pragma once

#include "../ref.hpp"

#include <utility>
#include <vector>

namespace vf {

// What the steps looked up, each once: (namespace dict, name) for a module
// name, (module or class, name) for an attribute or a dunder. Both are held:
// the class of a value the steps made may go with it.
using Lookups = std::vector<std::pair<Ref, Ref>>;

// The dunders an operation looks up on its operands' classes.
enum class Dunder : unsigned char {
    getitem,
    setitem,
    delitem,
    class_getitem,
    contains,
    iter,
    next,
    len,
    length_hint,
    bool_,
    neg,
    format,
    str,
    repr,
    getattribute,
    instancecheck,
    call,
    add,
    radd,
    sub,
    rsub,
    mul,
    rmul,
    mod,
    rmod,
    and_,
    rand,
    or_,
    ror,
    lt,
    le,
    eq,
    ne,
    gt,
    ge  // in the order of Py_LT ... Py_GE
};

namespace detail {
extern __thread Lookups* recording __attribute__((tls_model("initial-exec")));
void record(Lookups& into, PyObject* owner, PyObject* name);
// The recording's side of the operations below, taken only while one runs.
void record_dunder(PyObject* owner, Dunder d);
void record_item(PyObject* obj, Dunder d);
void record_truth(PyObject* obj);
void record_iteration(PyObject* obj);
void record_list_of(PyObject* obj);
void record_contains(PyObject* container);
void record_builtin_read(PyObject* callable, PyObject* obj, PyObject* name);
void record_binary(PyObject* a, PyObject* b, Dunder d, Dunder reflected);
void record_compare(PyObject* a, PyObject* b, int op);
inline PyObject* class_of(PyObject* obj) { return reinterpret_cast<PyObject*>(Py_TYPE(obj)); }
}  // namespace detail

// Whether a recording runs, for a helper that records more than one lookup
// and reads it once.
inline bool recording_now() noexcept { return __builtin_expect(detail::recording != nullptr, 0); }

// A module name looked up in `globals` (and its built-ins).
inline void record_name(PyObject* globals, PyObject* name) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record(*detail::recording, globals, name);
}
// obj.name, read by a step: of a module or class as it stands; of any other
// object as its class's attribute (a method, a property), which is what a
// caller patches (`pd.DataFrame.sort_values = ...`) to change it.
// The read itself goes through the class's __getattribute__ (tp_getattro),
// which a caller can replace as well.
inline void record_attribute(PyObject* obj, PyObject* name) {
    if (__builtin_expect(detail::recording != nullptr, 0)) {
        if (PyModule_Check(obj) || PyType_Check(obj)) return detail::record(*detail::recording, obj, name);
        detail::record(*detail::recording, detail::class_of(obj), name);
        detail::record_dunder(detail::class_of(obj), Dunder::getattribute);
    }
}

// Operators and item access, recorded as the interpreter looks them up: the
// dunder on the class of the object it applies to (type(obj).__getitem__ for
// obj[k], whatever obj is), which is what a caller patches to change it.
//
// obj[k] (getitem), obj[k] = v (setitem), del obj[k] (delitem); for a class
// without a metaclass __getitem__, obj[k] is obj.__class_getitem__.
inline void record_item(PyObject* obj, Dunder d) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record_item(obj, d);
}
// A unary slot: len(obj), -obj, format(obj, spec), str(obj), repr(obj),
// next(it), obj(...).
inline void record_unary(PyObject* obj, Dunder d) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record_dunder(detail::class_of(obj), d);
}
// bool(obj): __bool__, and __len__ for a class without __bool__.
inline void record_truth(PyObject* obj) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record_truth(obj);
}
// iter(obj): __iter__, and __getitem__ for a class without __iter__ (the
// old sequence protocol).
inline void record_iteration(PyObject* obj) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record_iteration(obj);
}
// list(obj) and the like: iteration, and the length hint a list takes first
// (__len__, else __length_hint__); an exact list or tuple is copied as it is.
inline void record_list_of(PyObject* obj) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record_list_of(obj);
}
// x in container: __contains__, else iteration.
inline void record_contains(PyObject* container) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record_contains(container);
}
// a <op> b for an arithmetic or bitwise operator: `d` on a's class, and the
// reflected dunder on b's class when that is another class. The interpreter
// tries that one first when b's class is a subclass, else when a's answers
// NotImplemented, which is known only once it has answered: it is recorded
// wherever the interpreter may try it. For one class it never does.
inline void record_binary(PyObject* a, PyObject* b, Dunder d, Dunder reflected) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record_binary(a, b, d, reflected);
}
// a <op> b for a comparison (Py_LT ... Py_GE): its dunder on a's class and
// the swapped one (__gt__ for <, __eq__ for ==) on b's class, which the
// interpreter tries when a's answers NotImplemented (or first, for a
// subclass), also for two objects of one class.
inline void record_compare(PyObject* a, PyObject* b, int op) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record_compare(a, b, op);
}
// isinstance(obj, cls): the metaclass's __instancecheck__, unless obj is
// exactly of cls (which the interpreter answers without asking).
inline void record_instance_check(PyObject* obj, PyObject* cls) {
    if (__builtin_expect(detail::recording != nullptr, 0) && detail::class_of(obj) != cls)
        detail::record_dunder(detail::class_of(cls), Dunder::instancecheck);
}

// Records while it lives; what it saw is added to the recording around it
// (the steps of a fast path may call a function whose own steps run).
class Recording {
public:
    Recording() noexcept : outer_(detail::recording) { detail::recording = &seen_; }
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    const Lookups& seen() const noexcept { return seen_; }

private:
    Lookups seen_;
    Lookups* outer_;
};

// callable(obj, name, ...): where callable is the built-in getattr or hasattr,
// the read of obj.name it makes, recorded as record_attribute records one.
inline void record_builtin_read(PyObject* callable, PyObject* obj, PyObject* name) {
    if (__builtin_expect(detail::recording != nullptr, 0)) detail::record_builtin_read(callable, obj, name);
}

}  // namespace vf
