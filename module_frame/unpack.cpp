/*
 * Unpacking answers from the length alone for an exact list or tuple, and otherwise pulls items
 * through an iterator and then asks for one more to prove the end. A shortage, a surplus or a
 * failure of iteration ends in false with an exception pending. Items already stored by the
 * iterator path stay in the output on failure, and the calling template clears them.
 */
#include "unpack.hpp"

#include "fast/record.hpp"

namespace vf {

namespace {
// Each raises its ValueError and gives false, the unpacking's result.
bool not_enough(std::size_t expected, Py_ssize_t got, Unpacking style) {
    if (style == Unpacking::Binding)
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    else
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                     static_cast<Py_ssize_t>(expected), got);
    return false;
}

bool too_many(std::size_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(expected));
    return false;
}
}  // namespace

bool unpack_into(PyObject* iterable, Ref* out, std::size_t n, Unpacking style) {
    const Py_ssize_t want = static_cast<Py_ssize_t>(n);
    // An exact list or tuple: its length decides, without an iterator.
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        const Py_ssize_t size = Py_SIZE(iterable);
        if (size < want) return not_enough(n, size, style);
        if (size > want) return too_many(n);
        PyObject** items = PySequence_Fast_ITEMS(iterable);
        for (std::size_t i = 0; i < n; ++i) out[i] = borrow(items[i]);
        return true;
    }
    const bool recorded = recording_now();
    if (recorded) detail::record_iteration(iterable);
    Ref it = steal(PyObject_GetIter(iterable));
    if (recorded && it) detail::record_dunder(detail::class_of(it.ptr()), Dunder::next);
    if (!it) {
        // Only a type with neither tp_iter nor the sequence protocol gets the reworded message, so
        // a TypeError raised inside an object's own __iter__ passes through unchanged.
        if (style == Unpacking::Interpreter && PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(iterable)->tp_iter &&
            !PySequence_Check(iterable)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(iterable)->tp_name);
        }
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = steal(PyIter_Next(it.ptr()));
        if (!out[i]) {
            // PyIter_Next gives null both at the end and on an error, so the count message is made
            // only when nothing is pending.
            if (!failed()) not_enough(n, static_cast<Py_ssize_t>(i), style);
            return false;
        }
    }
    Ref extra = steal(PyIter_Next(it.ptr()));
    if (extra) return too_many(n);
    return !failed();
}

}  // namespace vf
