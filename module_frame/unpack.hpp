// a, b, c = iterable
//
//   auto [key, raw] = unpack<2>(result);                 // the interpreter's messages
//   auto [a, b, c] = unpack<3>(parts, Unpacking::Binding);  // the binding-style ones
//
// The interpreter's own messages are "not enough values to unpack (expected
// %d, got %d)", "too many values to unpack (expected %d)" and "cannot unpack
// non-iterable %.200s object". The binding style reads "need more than %zd
// value%.1s to unpack" and "too many values to unpack (expected %zd)", and a
// value that cannot be iterated fails with the TypeError of iteration. On
// failure every item is null and the ValueError or TypeError is pending.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>

namespace vf {

enum class Unpacking { Interpreter, Binding };

// Fills `out` with exactly `n` items; false on failure.
bool unpack_into(PyObject* iterable, Ref* out, std::size_t n, Unpacking style);

template <std::size_t N>
std::array<Ref, N> unpack(Obj iterable, Unpacking style = Unpacking::Interpreter) {
    std::array<Ref, N> items;
    if (!skip(iterable) && !unpack_into(iterable.p, items.data(), N, style))
        for (Ref& r : items) r = Ref();
    return items;
}

}  // namespace vf
