#include "format.hpp"

#include "fast/record.hpp"

namespace vf {

namespace {
Ref render(const Piece& p) {
    Ref value = borrow(p.obj);
    const bool recorded = recording_now();
    if (p.conversion == 'r') {
        if (recorded) detail::record_dunder(detail::class_of(p.obj), Dunder::repr);
        value = steal(PyObject_Repr(p.obj));
    } else if (p.conversion == 's') {
        if (recorded) detail::record_dunder(detail::class_of(p.obj), Dunder::str);
        value = steal(PyObject_Str(p.obj));
    }
    if (!value) return value;
    if (!p.spec && PyUnicode_CheckExact(value.ptr())) return value;  // f"{x}" of an exact str
    Ref spec = p.spec ? steal(PyUnicode_FromString(p.spec)) : Ref();
    if (p.spec && !spec) return spec;
    if (recorded) detail::record_dunder(detail::class_of(value.ptr()), Dunder::format);
    return steal(PyObject_Format(value.ptr(), spec.ptr()));
}
}  // namespace

Ref detail::join_pieces(const Piece* pieces, std::size_t n, PyObject** parts, Ref* owned) {
    for (std::size_t i = 0; i < n; ++i)
        if (!pieces[i].obj) return Ref();
    if (failed()) return Ref();
    // Fields are rendered left to right, as the interpreter evaluates them.
    for (std::size_t i = 0; i < n; ++i) {
        owned[i] = render(pieces[i]);
        if (!owned[i]) return Ref();
        parts[i] = owned[i].ptr();
    }
    Ref empty = steal(PyUnicode_New(0, 0));
    if (!empty) return empty;
    return steal(_PyUnicode_JoinArray(empty.ptr(), parts, static_cast<Py_ssize_t>(n)));
}

}  // namespace vf
