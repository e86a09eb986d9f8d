// f-strings: literal pieces and replacement fields, joined.
//
//   fstring({"Unknown dataset `"_n, name, "`. Known: "_n, str_of(known)})
//       f"Unknown dataset `{name}`. Known: {known!s}"
//   fstring({"x="_n, field(x, "{:.2f}")})  ...
//
// Every piece that is not a literal is a field `{x}`: an exact str is itself,
// anything else is format(x, ""). A field with a conversion or a format spec
// is written with `field(x, spec)`, `repr_field(x)` or `str_field(x)`.
#pragma once

#include "calls.hpp"

#include <cstddef>

namespace vf {

struct Piece {
    PyObject* obj;
    const char* spec = nullptr;  // format spec of the field, or none
    char conversion = 0;         // 'r', 's' or none
    Piece(PyObject* o) : obj(o) {}
    Piece(const Ref& r) : obj(r.ptr()) {}
    Piece(Obj o) : obj(o.p) {}
    Piece(PyObject* o, const char* s, char c) : obj(o), spec(s), conversion(c) {}
};

inline Piece field(Obj x, const char* spec) { return Piece(x.p, spec, 0); }
inline Piece repr_field(Obj x) { return Piece(x.p, nullptr, 'r'); }
inline Piece str_field(Obj x) { return Piece(x.p, nullptr, 's'); }

namespace detail {
// Renders the n pieces into `owned` and `parts` (n slots each) and joins them.
Ref join_pieces(const Piece* pieces, std::size_t n, PyObject** parts, Ref* owned);
}  // namespace detail

// The joined text; null (with the failure pending) when a field fails.
template <std::size_t N>
Ref fstring(const Piece (&pieces)[N]) {
    PyObject* parts[N];
    Ref owned[N];
    return detail::join_pieces(pieces, N, parts, owned);
}

}  // namespace vf
