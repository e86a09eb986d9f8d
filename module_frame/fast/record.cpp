/*
 * Collects the (owner, name) pairs that Python operations look up while a recording is active on
 * the current thread. The operation-specific functions turn operands into classes and dunders,
 * read type slots to decide which fallbacks to add, and end in one function that drops duplicates.
 * Most of them use the thread-local pointer without testing it, so callers must check it first, as
 * the header's inline wrappers do. Recordings nest: ending one restores the previous pointer and
 * merges its pairs outward.
 */
#include "record.hpp"

#include <cstring>
#include <iterator>

namespace vf {

namespace detail {
// Null means that no recording runs on this thread. The initial-exec model reads the variable at a
// fixed offset from the thread pointer, without a call into the TLS runtime.
__thread Lookups* recording __attribute__((tls_model("initial-exec"))) = nullptr;

// Compares by identity, so equal names match only when they are the same string object, as
// interned ones are. Holding the owner also keeps its address from being reused by a new class,
// which would pass for a duplicate.
void record(Lookups& into, PyObject* owner, PyObject* name) {
    for (const auto& [o, n] : into)
        if (o.ptr() == owner && n.ptr() == name) return;
    into.emplace_back(borrow(owner), borrow(name));
}

namespace {

// Indexed by the value of Dunder, so the order must follow the enum exactly.
constexpr const char* kDunders[] = {"__getitem__",
                                    "__setitem__",
                                    "__delitem__",
                                    "__class_getitem__",
                                    "__contains__",
                                    "__iter__",
                                    "__next__",
                                    "__len__",
                                    "__length_hint__",
                                    "__bool__",
                                    "__neg__",
                                    "__format__",
                                    "__str__",
                                    "__repr__",
                                    "__getattribute__",
                                    "__instancecheck__",
                                    "__call__",
                                    "__add__",
                                    "__radd__",
                                    "__sub__",
                                    "__rsub__",
                                    "__mul__",
                                    "__rmul__",
                                    "__mod__",
                                    "__rmod__",
                                    "__and__",
                                    "__rand__",
                                    "__or__",
                                    "__ror__",
                                    "__lt__",
                                    "__le__",
                                    "__eq__",
                                    "__ne__",
                                    "__gt__",
                                    "__ge__"};
// Checks the count only (ge is 34, so 35 names), not the order.
static_assert(std::size(kDunders) == static_cast<std::size_t>(Dunder::ge) + 1);

// The interned name, made on first use; null when it could not be made (the
// error is dropped: the recording misses it, the steps run on).
PyObject* name_of(Dunder d) {
    static PyObject* names[std::size(kDunders)] = {};
    PyObject*& name = names[static_cast<std::size_t>(d)];
    if (!name) {
        // The steps may have an exception in flight. It is set aside so that making the string, or
        // the PyErr_Clear after a failure, cannot disturb it.
        PyObject* pending = PyErr_GetRaisedException();
        name = PyUnicode_InternFromString(kDunders[static_cast<std::size_t>(d)]);
        if (!name) PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }
    return name;
}

// Indexed by the comparison opcode, Py_LT (0) to Py_GE (5): a < b becomes b > a, while == and !=
// are their own mirror.
constexpr Dunder kSwapped[] = {Dunder::gt, Dunder::ge, Dunder::eq, Dunder::ne, Dunder::lt, Dunder::le};

}  // namespace

// A dunder written in Python (pandas' __getitem__, __eq__, __iter__) runs
// with the object as `self` and reads its attributes through the class's
// __getattribute__, which a caller can replace as well.
void record_dunder(PyObject* owner, Dunder d) {
    PyObject* name = name_of(d);
    if (!name) return;
    record(*recording, owner, name);
    // Ends the recursion after one level, and keeps a non-class owner away from the MRO lookup
    // below.
    if (d == Dunder::getattribute || !PyType_Check(owner)) return;
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(owner), name);  // borrowed, runs no code
    if (found && PyFunction_Check(found)) record_dunder(owner, Dunder::getattribute);
}

void record_item(PyObject* obj, Dunder d) {
    PyTypeObject* type = Py_TYPE(obj);
    record_dunder(class_of(obj), d);
    // For list[int], the metaclass type has no subscript slot, so list's __class_getitem__ is
    // recorded too. An Enum class has one through its metaclass, and only that is recorded.
    if (d == Dunder::getitem && PyType_Check(obj) && !(type->tp_as_mapping && type->tp_as_mapping->mp_subscript))
        record_dunder(obj, Dunder::class_getitem);
}

void record_truth(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    record_dunder(class_of(obj), Dunder::bool_);
    if (!(type->tp_as_number && type->tp_as_number->nb_bool)) record_dunder(class_of(obj), Dunder::len);
}

void record_iteration(PyObject* obj) {
    record_dunder(class_of(obj), Dunder::iter);
    if (!Py_TYPE(obj)->tp_iter) record_dunder(class_of(obj), Dunder::getitem);
}

void record_list_of(PyObject* obj) {
    // Exact types only: a subclass may override __iter__ or __len__, so it is recorded in full.
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return;
    record_iteration(obj);
    PyTypeObject* type = Py_TYPE(obj);
    record_dunder(class_of(obj), Dunder::len);
    // len() accepts either slot, so the length hint matters only when both are empty.
    const bool has_len = (type->tp_as_sequence && type->tp_as_sequence->sq_length) ||
                         (type->tp_as_mapping && type->tp_as_mapping->mp_length);
    if (!has_len) record_dunder(class_of(obj), Dunder::length_hint);
}

void record_contains(PyObject* container) {
    PyTypeObject* type = Py_TYPE(container);
    record_dunder(class_of(container), Dunder::contains);
    if (!(type->tp_as_sequence && type->tp_as_sequence->sq_contains)) record_iteration(container);
}

// Module-level C functions carry their module as self, so the function's own name and that
// module's name together identify the built-in, even when it is called through an alias.
void record_builtin_read(PyObject* callable, PyObject* obj, PyObject* name) {
    if (!obj || !name || !PyCFunction_Check(callable) || !PyUnicode_Check(name)) return;
    PyObject* self = PyCFunction_GET_SELF(callable);
    const char* function = reinterpret_cast<PyCFunctionObject*>(callable)->m_ml->ml_name;
    if (!self || !PyModule_Check(self) ||
        (std::strcmp(function, "getattr") != 0 && std::strcmp(function, "hasattr") != 0))
        return;
    const char* module = PyModule_GetName(self);
    // PyModule_GetName raises when the module has no usable name; the error is dropped so that
    // recording leaves none behind.
    if (!module) return PyErr_Clear();
    if (std::strcmp(module, "builtins") == 0) record_attribute(obj, name);
}

void record_binary(PyObject* a, PyObject* b, Dunder d, Dunder reflected) {
    record_dunder(class_of(a), d);
    if (Py_TYPE(a) != Py_TYPE(b)) record_dunder(class_of(b), reflected);
}

void record_compare(PyObject* a, PyObject* b, int op) {
    // Other opcodes would index past kSwapped and leave the comparison block of the enum.
    if (op < Py_LT || op > Py_GE) return;
    // Relies on lt to ge following the opcode order. For Py_GT (4), lt + 4 is gt, and kSwapped[4]
    // gives lt for b's class.
    record_dunder(class_of(a), static_cast<Dunder>(static_cast<int>(Dunder::lt) + op));
    record_dunder(class_of(b), kSwapped[op]);
}

}  // namespace detail

// Restores the pointer first, so it no longer refers to the list about to be destroyed. Recordings
// must therefore end in reverse order of their start, on the same thread, as scoped objects do.
// Without an outer recording the pairs are simply released.
Recording::~Recording() {
    detail::recording = outer_;
    if (outer_)
        for (const auto& [o, n] : seen_) detail::record(*outer_, o.ptr(), n.ptr());
}

}  // namespace vf
