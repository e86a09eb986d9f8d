/*
 * Turns f-string pieces into one Python string. `join_pieces` refuses null pieces and a pending
 * failure, then has `render` convert and format each piece in turn. The caller's `owned` slots
 * keep the rendered texts alive while `join_parts` reads them through the raw pointers in `parts`.
 */
#include "format.hpp"

#include "fast/record.hpp"

#include <algorithm>
#include <cstring>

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
    // A str subclass goes on to the format call, since it may override `__format__`.
    if (!p.spec && PyUnicode_CheckExact(value.ptr())) return value;  // f"{x}" of an exact str
    Ref spec = p.spec ? steal(PyUnicode_FromString(p.spec)) : Ref();
    if (p.spec && !spec) return spec;
    if (recorded) detail::record_dunder(detail::class_of(value.ptr()), Dunder::format);
    return steal(PyObject_Format(value.ptr(), spec.ptr()));
}

// The rendered fields side by side, as the interpreter's own join of an array
// does it (which 3.13 keeps internal): one allocation, one copy per field.
Ref join_parts(PyObject** parts, std::size_t n) {
    // A lone str subclass, which `__format__` may return, is copied below so that the result is an
    // exact str.
    if (n == 1 && PyUnicode_CheckExact(parts[0])) return borrow(parts[0]);
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Py_ssize_t part = PyUnicode_GET_LENGTH(parts[i]);
        // Tested before adding, because signed overflow would be undefined.
        if (part > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return Ref();
        }
        length += part;
        // The widest part sets the storage: "ab" (127) and "€" (65535) give two bytes per
        // character, so "ab" is widened and "€" is copied to byte offset 2 * 2 = 4.
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(parts[i]));
    }
    Ref joined = steal(PyUnicode_New(length, maxchar));
    if (!joined) return joined;
    const int kind = PyUnicode_KIND(joined.ptr());
    char* data = static_cast<char*>(PyUnicode_DATA(joined.ptr()));
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Py_ssize_t part = PyUnicode_GET_LENGTH(parts[i]);
        if (PyUnicode_KIND(parts[i]) == kind)
            std::memcpy(data + at * kind, PyUnicode_DATA(parts[i]), static_cast<std::size_t>(part) * kind);
        else if (PyUnicode_CopyCharacters(joined.ptr(), at, parts[i], 0, part) < 0)  // a narrower part, widened
            return Ref();
        at += part;
    }
    return joined;
}
}  // namespace

Ref detail::join_pieces(const Piece* pieces, std::size_t n, PyObject** parts, Ref* owned) {
    // Checked for all pieces before rendering, so no field's Python code runs when a later piece
    // is null.
    for (std::size_t i = 0; i < n; ++i)
        if (!pieces[i].obj) return Ref();
    if (failed()) return Ref();
    // Fields are rendered left to right, as the interpreter evaluates them.
    for (std::size_t i = 0; i < n; ++i) {
        owned[i] = render(pieces[i]);
        if (!owned[i]) return Ref();
        parts[i] = owned[i].ptr();
    }
    return join_parts(parts, n);
}

}  // namespace vf
