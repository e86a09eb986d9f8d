// The judges of the tests' strict mode: whether a fast path's result is the
// one its steps give, as a caller could tell them apart. `==` is not enough:
// it ignores `fold` (the repeated hour of a fall-back), compares zoned values
// by instant whatever their zone, numpy values whatever their unit, None and
// NaN as the same missing value, and floats within a tolerance in pandas'
// frame comparison. Both judges are fast::Same: false with an AssertionError
// pending that says how the values differ.
#pragma once

#include "ref.hpp"

namespace vf::fast {

// The same object, or values of the very same type that agree in every field
// that can tell them apart: a time's or datetime's fields and `fold` and the
// identity of its tzinfo; a pandas Timestamp's or Timedelta's nanoseconds and
// unit; a numpy scalar's dtype; a float's bits (NaN is NaN); a zone only as
// the very same object; lists and tuples item by item; else ==.
bool same_object(PyObject* a, PyObject* b) noexcept;

// Two DataFrames: pandas.testing.assert_frame_equal with exact values, then
// every cell and index label by same_object, and a zoned column's zone as
// the very same object.
bool same_frame(PyObject* a, PyObject* b) noexcept;

// same_frame, and how the index is made: a MultiIndex's levels (class, dtype,
// values, freq) and row codes (dtype too), and the columns' class, dtype and
// name; the levels are observable (df.index.levels) though equal frames may
// differ in them.
bool same_frame_and_index(PyObject* a, PyObject* b) noexcept;

}  // namespace vf::fast
