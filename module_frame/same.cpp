/*
 * Judges whether two Python objects, or two pandas DataFrames, are the same down to details that
 * == ignores. same_object settles one pair and recurses through same_items into lists and tuples.
 * same_frame lets pandas compare first, then turns the index labels and the cells into lists for
 * same_object, and same_frame_and_index adds the make-up of the index to that. The functions
 * report through the pending Python exception, so a caller must start with none pending.
 */
#include "same.hpp"

#include <datetime.h>

#include <cmath>

namespace vf::fast {

namespace {

// getattr(o, name) into `out`, null when o has no such attribute; false when
// the lookup raised anything else.
bool optional_attr(PyObject* o, const char* name, PyObject** out) noexcept {
    *out = PyObject_GetAttrString(o, name);
    // A null result means either a missing attribute or a lookup that went wrong. Only
    // AttributeError counts as missing and is cleared, so the return value tells the two apart.
    if (*out) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
}

// Always returns false, so that a caller can return its result directly. An exception that is
// already pending is kept, so the first cause is the one reported.
bool differ(PyObject* a, PyObject* b, const char* how) noexcept {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_AssertionError, "%R and %R differ in %s", a, b, how);
    return false;
}

// getattr(a, name) == getattr(b, name), both absent counting as the same.
bool same_attribute(PyObject* a, PyObject* b, const char* name) noexcept {
    PyObject* x = nullptr;
    PyObject* y = nullptr;
    if (!optional_attr(a, name, &x) || !optional_attr(b, name, &y)) {
        // A failed lookup leaves its own pointer null, so only x can hold a reference here.
        Py_XDECREF(x);
        return false;
    }
    // 1 is the same, 0 is different and -1 is an exception from ==. An attribute that only one
    // side has gives 0 without a comparison.
    int same = (!x && !y) ? 1 : (x && y) ? PyObject_RichCompareBool(x, y, Py_EQ) : 0;
    Py_XDECREF(x);
    Py_XDECREF(y);
    if (same < 0) return false;
    return same == 1 || differ(a, b, name);
}

// Both arguments must be lists or tuples, because the size and item macros read their storage
// unchecked.
bool same_items(PyObject* a, PyObject* b) noexcept {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(a);
    if (PySequence_Fast_GET_SIZE(b) != n) return differ(a, b, "length");
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Comparing items can run Python code: hold them across it.
        PyObject* x = Py_NewRef(PySequence_Fast_GET_ITEM(a, i));
        PyObject* y = Py_NewRef(PySequence_Fast_GET_ITEM(b, i));
        const bool same = same_object(x, y);
        Py_DECREF(x);
        Py_DECREF(y);
        if (!same) return false;
        // The comparison may have resized a list; without this test the next unchecked item read
        // could run past its end.
        if (PySequence_Fast_GET_SIZE(a) != n || PySequence_Fast_GET_SIZE(b) != n) return differ(a, b, "length");
    }
    return true;
}

}  // namespace

bool same_object(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    // With the types known to be equal, the branches below test only a and read b with the same
    // macros. This also separates 1 from True and 1.0, which == calls equal.
    if (Py_TYPE(a) != Py_TYPE(b)) return differ(a, b, "type");
    // The datetime check macros below go through this pointer, which is null until the import has
    // run in this translation unit.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return false;
    }
    // Identical objects have already returned, so two zones that get here are different objects,
    // even if they have the same name.
    if (PyTZInfo_Check(a)) return differ(a, b, "identity (a zone is the very object its steps give)");
    if (PyFloat_Check(a)) {
        const double x = PyFloat_AsDouble(a), y = PyFloat_AsDouble(b);
        if (PyErr_Occurred()) return false;
        // NaN is not equal to itself, so it is settled before the value test. The sign test then
        // tells 0.0 from -0.0, which compare equal.
        if (std::isnan(x) && std::isnan(y)) return true;
        if (x != y || std::signbit(x) != std::signbit(y)) return differ(a, b, "value");
        // numpy's float64 derives from float and lands here too. Two plain floats both lack a
        // dtype, which counts as the same.
        return same_attribute(a, b, "dtype");
    }
    // Subclasses, such as named tuples, go on to the dtype and == tests at the end.
    if ((PyList_CheckExact(a) || PyTuple_CheckExact(a))) return same_items(a, b);
    if (PyTime_Check(a)) {
        if (PyDateTime_TIME_GET_HOUR(a) != PyDateTime_TIME_GET_HOUR(b) ||
            PyDateTime_TIME_GET_MINUTE(a) != PyDateTime_TIME_GET_MINUTE(b) ||
            PyDateTime_TIME_GET_SECOND(a) != PyDateTime_TIME_GET_SECOND(b) ||
            PyDateTime_TIME_GET_MICROSECOND(a) != PyDateTime_TIME_GET_MICROSECOND(b))
            return differ(a, b, "value");
        if (PyDateTime_TIME_GET_FOLD(a) != PyDateTime_TIME_GET_FOLD(b)) return differ(a, b, "fold");
        // Compared as pointers: a time without a zone gives None here, so two naive times match.
        if (PyDateTime_TIME_GET_TZINFO(a) != PyDateTime_TIME_GET_TZINFO(b)) return differ(a, b, "tzinfo");
        return PyTime_CheckExact(a) || (same_attribute(a, b, "nanosecond") && same_attribute(a, b, "unit"));
    }
    if (PyDate_Check(a)) {
        if (PyDateTime_GET_YEAR(a) != PyDateTime_GET_YEAR(b) || PyDateTime_GET_MONTH(a) != PyDateTime_GET_MONTH(b) ||
            PyDateTime_GET_DAY(a) != PyDateTime_GET_DAY(b))
            return differ(a, b, "value");
        // datetime derives from date, so both kinds pass PyDate_Check, but only a datetime has a
        // time part to read.
        if (PyDateTime_Check(a)) {
            if (PyDateTime_DATE_GET_HOUR(a) != PyDateTime_DATE_GET_HOUR(b) ||
                PyDateTime_DATE_GET_MINUTE(a) != PyDateTime_DATE_GET_MINUTE(b) ||
                PyDateTime_DATE_GET_SECOND(a) != PyDateTime_DATE_GET_SECOND(b) ||
                PyDateTime_DATE_GET_MICROSECOND(a) != PyDateTime_DATE_GET_MICROSECOND(b))
                return differ(a, b, "value");
            if (PyDateTime_DATE_GET_FOLD(a) != PyDateTime_DATE_GET_FOLD(b)) return differ(a, b, "fold");
            if (PyDateTime_DATE_GET_TZINFO(a) != PyDateTime_DATE_GET_TZINFO(b)) return differ(a, b, "tzinfo");
        }
        if (PyDate_CheckExact(a) || PyDateTime_CheckExact(a)) return true;
        // A subclass (pandas' Timestamp) may carry more than the fields.
        if (!same_attribute(a, b, "nanosecond") || !same_attribute(a, b, "unit")) return false;
    } else if (PyDelta_Check(a) && !PyDelta_CheckExact(a)) {
        // A plain timedelta takes the branch below instead, finds no dtype on either side, and is
        // decided by ==.
        if (!same_attribute(a, b, "nanoseconds") || !same_attribute(a, b, "unit")) return false;
    } else if (!same_attribute(a, b, "dtype")) {  // numpy scalars: the unit of a datetime64, ...
        return false;
    }
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) return false;
    return eq == 1 || differ(a, b, "value");
}

namespace {

// obj.to_numpy(dtype=object).tolist()
Ref cells(PyObject* obj) noexcept {
    // Each step runs only if the one before gave an object, so the exception of a failed step
    // stays pending and no further Python call is made. A frame of 2 rows and 3 columns ends as 2
    // lists of 3 cells, a plain index as one flat list.
    Ref to_numpy = steal(PyObject_GetAttrString(obj, "to_numpy"));
    Ref kwargs = to_numpy ? steal(Py_BuildValue("{sO}", "dtype", reinterpret_cast<PyObject*>(&PyBaseObject_Type)))
                          : Ref();
    Ref empty = kwargs ? steal(PyTuple_New(0)) : Ref();
    Ref array = empty ? steal(PyObject_Call(to_numpy.ptr(), empty.ptr(), kwargs.ptr())) : Ref();
    return array ? steal(PyObject_CallMethod(array.ptr(), "tolist", nullptr)) : Ref();
}

bool same_cells(PyObject* a, PyObject* b) noexcept {
    Ref x = cells(a);
    Ref y = x ? cells(b) : Ref();
    return y && same_object(x.ptr(), y.ptr());
}

}  // namespace

bool same_frame(PyObject* a, PyObject* b) noexcept {
    Ref testing = steal(PyImport_ImportModule("pandas.testing"));
    Ref check = testing ? steal(PyObject_GetAttrString(testing.ptr(), "assert_frame_equal")) : Ref();
    Ref kwargs = check ? steal(Py_BuildValue("{sO}", "check_exact", Py_True)) : Ref();
    Ref args = kwargs ? steal(PyTuple_Pack(2, a, b)) : Ref();
    Ref checked = args ? steal(PyObject_Call(check.ptr(), args.ptr(), kwargs.ptr())) : Ref();
    if (!checked) return false;
    // Equal dtypes may hold different zone objects (the same zone by name).
    Ref dtypes_a = steal(PyObject_GetAttrString(a, "dtypes"));
    Ref list_a = dtypes_a ? steal(PySequence_List(dtypes_a.ptr())) : Ref();
    Ref dtypes_b = list_a ? steal(PyObject_GetAttrString(b, "dtypes")) : Ref();
    Ref list_b = dtypes_b ? steal(PySequence_List(dtypes_b.ptr())) : Ref();
    if (!list_b) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list_a.ptr());
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list_b.ptr()); ++i) {
        PyObject* tz_a = nullptr;
        PyObject* tz_b = nullptr;
        if (!optional_attr(PyList_GET_ITEM(list_a.ptr(), i), "tz", &tz_a) ||
            !optional_attr(PyList_GET_ITEM(list_b.ptr(), i), "tz", &tz_b)) {
            Py_XDECREF(tz_a);
            return false;
        }
        // Two null pointers, from dtypes without a tz, count as the same. The pointers are
        // compared while both references are still held, so neither address can have been reused.
        const bool same = tz_a == tz_b;
        Py_XDECREF(tz_a);
        Py_XDECREF(tz_b);
        if (!same) return differ(a, b, "the zone object of a column");
    }
    Ref index_a = steal(PyObject_GetAttrString(a, "index"));
    Ref index_b = index_a ? steal(PyObject_GetAttrString(b, "index")) : Ref();
    if (!index_b || !same_cells(index_a.ptr(), index_b.ptr())) return false;
    // The cells do not include the index labels, which is why the index was compared on its own
    // just before.
    return same_cells(a, b);
}

// Equal frames can have differently built indexes: the levels [a, b, c] and [a, b], both with row
// codes [0, 1], show the same labels a and b.
bool same_frame_and_index(PyObject* a, PyObject* b) noexcept {
    if (!same_frame(a, b)) return false;
    Ref testing = steal(PyImport_ImportModule("pandas.testing"));
    Ref check = testing ? steal(PyObject_GetAttrString(testing.ptr(), "assert_index_equal")) : Ref();
    PyObject* parts[] = {a, b};
    Ref levels[2], codes[2], columns[2];
    for (int k = 0; k < 2; ++k) {
        Ref index = steal(PyObject_GetAttrString(parts[k], "index"));
        if (!index) return false;
        levels[k] = steal(PyObject_GetAttrString(index.ptr(), "levels"));
        if (!levels[k]) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();  // not a MultiIndex: nothing more to compare
            return true;
        }
        codes[k] = steal(PyObject_GetAttrString(index.ptr(), "codes"));
        columns[k] = codes[k] ? steal(PyObject_GetAttrString(parts[k], "columns")) : Ref();
        if (!columns[k]) return false;
    }
    if (!check || !levels[1] || !codes[1] || !columns[1]) return false;
    Ref kwargs = steal(Py_BuildValue("{sOsO}", "exact", Py_True, "check_exact", Py_True));
    auto same_index = [&](PyObject* x, PyObject* y) {
        Ref args = steal(PyTuple_Pack(2, x, y));
        Ref checked = args && kwargs ? steal(PyObject_Call(check.ptr(), args.ptr(), kwargs.ptr())) : Ref();
        if (!checked) return false;
        Ref fx = steal(PyObject_GetAttrString(x, "freq"));
        if (!fx) PyErr_Clear();
        Ref fy = steal(PyObject_GetAttrString(y, "freq"));
        if (!fy) PyErr_Clear();
        // True when both sides lack freq or share one object. A freq on one side only gives 0 and
        // the message below, while -1 keeps the exception that == raised.
        if (fx.ptr() == fy.ptr()) return true;
        const int eq = fx && fy ? PyObject_RichCompareBool(fx.ptr(), fy.ptr(), Py_EQ) : 0;
        if (eq == 0) PyErr_Format(PyExc_AssertionError, "the levels %R and %R differ in freq", x, y);
        return eq == 1;
    };
    const Py_ssize_t n = PySequence_Length(levels[0].ptr());
    // A negative length is a failed call with its exception pending, which the message must not
    // replace.
    if (n < 0 || n != PySequence_Length(levels[1].ptr())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AssertionError, "the indexes differ in their number of levels");
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref x = steal(PySequence_GetItem(levels[0].ptr(), i));
        Ref y = x ? steal(PySequence_GetItem(levels[1].ptr(), i)) : Ref();
        if (!y || !same_index(x.ptr(), y.ptr())) return false;
        Ref cx = steal(PySequence_GetItem(codes[0].ptr(), i));
        Ref cy = cx ? steal(PySequence_GetItem(codes[1].ptr(), i)) : Ref();
        Ref dx = cy ? steal(PyObject_GetAttrString(cx.ptr(), "dtype")) : Ref();
        Ref dy = dx ? steal(PyObject_GetAttrString(cy.ptr(), "dtype")) : Ref();
        Ref equal = dy ? steal(PyObject_CallMethod(cx.ptr(), "__eq__", "O", cy.ptr())) : Ref();
        Ref all = equal ? steal(PyObject_CallMethod(equal.ptr(), "all", nullptr)) : Ref();
        if (!all) return false;
        const int same_dtype = PyObject_RichCompareBool(dx.ptr(), dy.ptr(), Py_EQ);
        const int same_codes = PyObject_IsTrue(all.ptr());
        if (same_dtype < 0 || same_codes < 0) return false;
        // The lengths are needed as well: numpy broadcasts an array of length 1, so [0] against
        // [0, 0, 0] compares as all equal.
        if (!same_dtype || !same_codes || PySequence_Length(cx.ptr()) != PySequence_Length(cy.ptr())) {
            PyErr_Format(PyExc_AssertionError, "the row codes of level %zd differ: %R and %R", i, cx.ptr(), cy.ptr());
            return false;
        }
    }
    return same_index(columns[0].ptr(), columns[1].ptr());
}

}  // namespace vf::fast
