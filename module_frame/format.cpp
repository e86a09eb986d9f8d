/*
 * Builds f-string text: fstring refuses null pieces, renders the rest in order and joins them on
 * an empty separator. render applies a conversion before the spec, and uses format_of when there
 * is no spec. A failed step returns a null Ref.
 */
#include "format.hpp"

namespace vf {

Ref format_of(Obj x) {
    if (skip(x)) return Ref();
    // A str subclass may define its own __format__, so it takes the slower call below.
    if (PyUnicode_CheckExact(x.p)) return borrow(x.p);
    return steal(PyObject_Format(x.p, nullptr));
}

namespace {
Ref render(const Piece& p) {
    Ref value = borrow(p.obj);
    if (p.conversion == 'r') value = steal(PyObject_Repr(p.obj));
    else if (p.conversion == 's') value = steal(PyObject_Str(p.obj));
    if (!value) return value;
    if (!p.spec) return format_of(value);
    Ref spec = steal(PyUnicode_FromString(p.spec));
    if (!spec) return spec;
    return steal(PyObject_Format(value.ptr(), spec.ptr()));
}
}  // namespace

Ref fstring(std::initializer_list<Piece> pieces) {
    // Checked up front, so that no field's Python code runs when a later piece is null.
    for (const Piece& p : pieces)
        if (!p.obj) return Ref();
    if (failed()) return Ref();
    // Fields are rendered left to right, as the interpreter evaluates them.
    constexpr std::size_t kInline = 16;
    PyObject* parts[kInline];
    // Keeps the rendered strings alive until the join, since parts only borrows them.
    Ref owned[kInline];
    // 16 pieces still fit the arrays; 17 go through a list, which holds the references itself.
    if (pieces.size() > kInline) {
        Ref list = steal(PyList_New(0));
        if (!list) return list;
        for (const Piece& p : pieces) {
            Ref r = render(p);
            if (!r || !ok(PyList_Append(list.ptr(), r.ptr()))) return Ref();
        }
        Ref empty = steal(PyUnicode_New(0, 0));
        return empty ? steal(PyUnicode_Join(empty.ptr(), list.ptr())) : Ref();
    }
    std::size_t n = 0;
    for (const Piece& p : pieces) {
        owned[n] = render(p);
        if (!owned[n]) return Ref();
        parts[n] = owned[n].ptr();
        ++n;
    }
    Ref empty = steal(PyUnicode_New(0, 0));
    if (!empty) return empty;
    return steal(_PyUnicode_JoinArray(empty.ptr(), parts, static_cast<Py_ssize_t>(n)));
}

}  // namespace vf
