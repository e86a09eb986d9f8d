// Buffers a fast path reads and writes in place: NumPy arrays' items
// (Slots), scratch memory from CPython's allocator (Scratch), and a list made
// row by row (appended_rows).
#pragma once

#include "../interrupts.hpp"
#include "runner.hpp"

#include <cstdint>
#include <cstring>

namespace vf::fast {

// The items of a one-dimensional, contiguous NumPy array, read or written
// in place through its buffer: int64 values (format 'l' or 'q'), float64
// values ('d'), object pointers ('O') or integers of any width (1, 2, 4 or 8
// bytes, signed or not: `with_ints` reads them as signed). Released with the handle;
// while it is held the array cannot be resized. An array that has no such
// buffer is one a fast path does not read: it declines on what the buffer
// protocol raises then (BufferError, and NumPy's ValueError for an array
// that is not contiguous or not writable); any other error stays pending.
class Slots {
public:
    enum Kind { int64s, float64s, pointers, integers };
    Slots(Obj array, Kind kind, bool writable) {
        if (!array.p || failed()) return;
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (!ok(PyObject_GetBuffer(array.p, &view_, flags))) {
            if (!declines_on(PyExc_BufferError)) declines_on(PyExc_ValueError);
            return;
        }
        held_ = true;
        const char* f = view_.format ? view_.format : "B";
        if (*f == '<' || *f == '=' || *f == '@' || *f == '|') ++f;
        const Py_ssize_t w = view_.itemsize;
        const bool right = kind == integers ? std::strchr("bBhHiIlLqQ", f[0]) && (w == 1 || w == 2 || w == 4 || w == 8)
                           : kind == int64s ? (f[0] == 'l' || f[0] == 'q') && w == 8
                                            : f[0] == (kind == pointers ? 'O' : 'd') && w == 8;
        usable_ = right && f[0] && f[1] == '\0' && view_.ndim == 1;
    }
    ~Slots() {
        if (held_) PyBuffer_Release(&view_);
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    bool usable() const noexcept { return usable_; }
    Py_ssize_t size() const noexcept { return usable_ ? view_.len / view_.itemsize : -1; }
    Py_ssize_t itemsize() const noexcept { return view_.itemsize; }
    void* data() const noexcept { return view_.buf; }
    // Usable, with `n` items.
    bool holds(Py_ssize_t n) const noexcept { return usable_ && view_.len / view_.itemsize == n; }
    // f(pointer to the items as signed integers of their width); false when unusable.
    template <class F>
    bool with_ints(F&& f) const {
        if (!usable_) return false;
        switch (view_.itemsize) {
            case 1: return f(static_cast<const std::int8_t*>(view_.buf));
            case 2: return f(static_cast<const std::int16_t*>(view_.buf));
            case 4: return f(static_cast<const std::int32_t*>(view_.buf));
            default: return f(static_cast<const std::int64_t*>(view_.buf));
        }
    }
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

// The list [row(0), ..., row(rows - 1)], filled by appending: a Ctrl-C
// handler may run between rows, and must never meet a list with empty slots.
// Null when a row gives null or an interrupt is raised meanwhile.
template <class Row>
Ref appended_rows(Py_ssize_t rows, Row&& row) {
    Ref out = steal(PyList_New(0));
    InterruptPoll poll;
    for (Py_ssize_t i = 0; out && i < rows; ++i) {
        Ref v = poll.raised() ? Ref() : row(i);
        if (!v || !ok(PyList_Append(out.ptr(), v.ptr()))) return Ref();
    }
    return out;
}

}  // namespace vf::fast
