// Shared by ecocal and barfeed: the pandas and NumPy functions their
// whole-column fast paths call, bound at load. How a fast path runs and
// declines is module_frame/fast_path.hpp's concern.
#pragma once

#include "module_frame/fast_path.hpp"
#include "module_frame/frame.hpp"
#include "module_frame/time_column.hpp"

namespace vf::fast {

using namespace vf::literals;

// What the fast paths call themselves, bound when the module loads: the real
// functions, not their names. The steps never look these up, so no guard
// watches them; a caller who patches one (pd.to_timedelta, pd.Series.tolist,
// numpy.tile...) changes nothing a fast path gives, just as it changes
// nothing the steps give. Methods are called as functions of the exact
// class the fast path checked its object against.
struct Internals {
    // pandas' classes, as the module's pd held them at load
    PyObject* series = nullptr;
    PyObject* frame = nullptr;
    PyObject* index = nullptr;
    PyObject* datetime_index = nullptr;
    // pandas functions and methods
    PyObject* to_timedelta = nullptr;
    PyObject* factorize = nullptr;
    PyObject* series_tolist = nullptr;
    PyObject* series_to_numpy = nullptr;
    PyObject* series_dropna = nullptr;
    PyObject* series_isna = nullptr;
    PyObject* series_take = nullptr;
    PyObject* frame_getitem = nullptr;
    PyObject* frame_duplicated = nullptr;
    PyObject* index_to_numpy = nullptr;
    PyObject* index_repeat = nullptr;
    PyObject* timedelta_as_unit = nullptr;
    PyObject* datetime_array_take = nullptr;
    PyObject* dt_tz_localize = nullptr;   // of Series.dt
    PyObject* dt_tz_convert = nullptr;
    // numpy functions
    PyObject* np_array = nullptr;
    PyObject* np_asarray = nullptr;
    PyObject* np_arange = nullptr;
    PyObject* np_empty = nullptr;
    PyObject* np_zeros = nullptr;
    PyObject* np_tile = nullptr;
    PyObject* np_where = nullptr;
    PyObject* np_unique = nullptr;
    PyObject* np_searchsorted = nullptr;
    PyObject* np_flatnonzero = nullptr;
};
// One per module (each is its own library), filled by bind_internals.
inline Internals g_internals;
// What the time column checks (module_frame/time_column.hpp) call.
inline SeriesCalls series_calls() {
    const Internals& in = g_internals;
    return {in.series, in.series_to_numpy, in.dt_tz_convert};
}

// At load, from the module's pandas; throws when one is missing (the load fails).
inline void bind_internals(const Ref& pd) {
    Internals& in = g_internals;
    auto keep = [](Ref r) { return r.get() ? r.release() : nullptr; };
    Ref np = steal(PyImport_ImportModule("numpy"));
    in.series = keep(attr(pd, "Series"_n));
    in.frame = keep(attr(pd, "DataFrame"_n));
    in.datetime_index = keep(attr(pd, "DatetimeIndex"_n));
    in.to_timedelta = keep(attr(pd, "to_timedelta"_n));
    in.factorize = keep(attr(pd, "factorize"_n));
    in.series_tolist = keep(attr(in.series, "tolist"_n));
    in.series_to_numpy = keep(attr(in.series, "to_numpy"_n));
    in.series_dropna = keep(attr(in.series, "dropna"_n));
    in.series_isna = keep(attr(in.series, "isna"_n));
    in.series_take = keep(attr(in.series, "take"_n));
    in.frame_getitem = keep(attr(in.frame, "__getitem__"_n));
    in.frame_duplicated = keep(attr(in.frame, "duplicated"_n));
    in.index = keep(attr(pd, "Index"_n));
    in.index_to_numpy = keep(attr(in.index, "to_numpy"_n));
    in.index_repeat = keep(attr(in.index, "repeat"_n));
    in.timedelta_as_unit = keep(attr(attr(pd, "TimedeltaIndex"_n), "as_unit"_n));
    in.datetime_array_take = keep(attr(attr(attr(pd, "arrays"_n), "DatetimeArray"_n), "take"_n));
    // The accessor class of a datetime column (Series.dt), from one made here.
    Ref accessor_class = steal(PyObject_Type(
        attr(call{in.series, steal(PyList_New(0)), kw("dtype"_n, "datetime64[ns]"_n)}, "dt"_n).get()));
    in.dt_tz_localize = keep(attr(accessor_class, "tz_localize"_n));
    in.dt_tz_convert = keep(attr(accessor_class, "tz_convert"_n));
    in.np_array = keep(attr(np, "array"_n));
    in.np_asarray = keep(attr(np, "asarray"_n));
    in.np_arange = keep(attr(np, "arange"_n));
    in.np_empty = keep(attr(np, "empty"_n));
    in.np_zeros = keep(attr(np, "zeros"_n));
    in.np_tile = keep(attr(np, "tile"_n));
    in.np_where = keep(attr(np, "where"_n));
    in.np_unique = keep(attr(np, "unique"_n));
    in.np_searchsorted = keep(attr(np, "searchsorted"_n));
    in.np_flatnonzero = keep(attr(np, "flatnonzero"_n));
}

// The 8-byte items of a one-dimensional, contiguous NumPy array, read or
// written in place through its buffer: int64 values (format 'l' or 'q'),
// float64 values ('d') or object pointers ('O'). Released with the handle;
// while it is held the array cannot be resized. An array that has no such
// buffer is one a fast path does not read: it declines on what the buffer
// protocol raises then (BufferError, and NumPy's ValueError for an array
// that is not contiguous or not writable); any other error stays pending.
class Slots {
public:
    enum Kind { int64s, float64s, pointers };
    Slots(const Ref& array, Kind kind, bool writable) {
        if (!array || failed()) return;
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (!ok(PyObject_GetBuffer(array.ptr(), &view_, flags))) {
            if (!declines_on(PyExc_BufferError)) declines_on(PyExc_ValueError);
            return;
        }
        held_ = true;
        const char* f = view_.format ? view_.format : "B";
        if (*f == '<' || *f == '=' || *f == '@' || *f == '|') ++f;
        const bool right = kind == int64s ? (f[0] == 'l' || f[0] == 'q') : f[0] == (kind == pointers ? 'O' : 'd');
        usable_ = right && f[1] == '\0' && view_.itemsize == 8 && view_.ndim == 1;
    }
    ~Slots() {
        if (held_) PyBuffer_Release(&view_);
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    bool usable() const noexcept { return usable_; }
    Py_ssize_t size() const noexcept { return usable_ ? view_.len / 8 : -1; }
    // Usable, with `n` items.
    bool holds(Py_ssize_t n) const noexcept { return usable_ && view_.len / 8 == n; }
    long long* values() const noexcept { return static_cast<long long*>(view_.buf); }
    double* reals() const noexcept { return static_cast<double*>(view_.buf); }
    PyObject** objects() const noexcept { return static_cast<PyObject**>(view_.buf); }
    // Puts a new reference into slot i of an object array (which holds None
    // or an object there: never an empty slot).
    void put(Py_ssize_t i, PyObject* owned) const noexcept {
        PyObject* old = objects()[i];
        objects()[i] = owned;
        Py_XDECREF(old);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    bool usable_ = false;
};

// Room for n zeroed items from CPython's allocator (a MemoryError when there
// is none), freed with the handle.
template <class T>
class Scratch {
public:
    explicit Scratch(Py_ssize_t n) : p_(static_cast<T*>(PyMem_Calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(T)))) {
        if (!p_) PyErr_NoMemory();
    }
    ~Scratch() { PyMem_Free(p_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T& operator[](Py_ssize_t i) const noexcept { return p_[i]; }
    T* data() const noexcept { return p_; }

private:
    T* p_;
};

}  // namespace vf::fast
