// Interned texts for names and constant strings, made once per process.
//
//   using namespace vf::literals;
//   PyObject* n = "pd"_n;        // interned str, borrowed, lives forever
//
// A module can only live in one interpreter per process (the loader refuses a
// second), so caching these objects in static storage is safe.
#pragma once

#include "ref.hpp"

#include <algorithm>
#include <cstddef>

namespace vf {

template <std::size_t N>
struct FixedString {
    char text[N]{};
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <FixedString S>
struct Interned {
    static PyObject* get() {
        static PyObject* obj = make();
        return obj;
    }
    static PyObject* make() {
        PyObject* o = PyUnicode_InternFromString(S.text);
        if (!o) throw_error();
        return o;  // immortal for our purposes: the reference is never dropped
    }
};

namespace literals {
// "name"_n : the interned str object (borrowed reference).
template <FixedString S>
PyObject* operator""_n() {
    return Interned<S>::get();
}
}  // namespace literals

}  // namespace vf
