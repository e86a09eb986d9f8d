// for item in iterable: ...
//
//   for (Ref item : iterate(rows)) { ... }
//
// The items come from the iterable's own iterator, one at a time. The loop
// ends when the iterator is exhausted, when it fails (the exception stays
// pending for the statements after the loop) or when the loop's own
// statements failed. `break` works as in Python.
//
// As Python's loop, it stops for Ctrl-C between items even when neither the
// iterator nor the loop's statements run Python code (a list of texts).
#pragma once

#include "fast/record.hpp"
#include "interrupts.hpp"
#include "ref.hpp"

namespace vf {

class Iteration {
public:
    class Cursor {
    public:
        explicit Cursor(PyObject* it) : it_(it) { next(); }
        Cursor() = default;
        Ref operator*() { return std::move(current_); }
        Cursor& operator++() {
            next();
            return *this;
        }
        bool operator!=(const Cursor&) const { return static_cast<bool>(current_); }

    private:
        void next() { current_ = it_ && !failed() && !poll_.raised() ? steal(PyIter_Next(it_)) : Ref(); }
        PyObject* it_ = nullptr;
        Ref current_;
        InterruptPoll poll_;
    };

    explicit Iteration(Obj iterable) : it_(skip(iterable) ? Ref() : iterator_of(iterable.p)) {}
    Cursor begin() { return Cursor(it_.ptr()); }
    Cursor end() { return Cursor(); }

private:
    static Ref iterator_of(PyObject* iterable) {
        const bool recorded = recording_now();
        if (recorded) detail::record_iteration(iterable);
        Ref it = steal(PyObject_GetIter(iterable));
        if (recorded && it) detail::record_dunder(detail::class_of(it.ptr()), Dunder::next);
        return it;
    }
    Ref it_;
};

inline Iteration iterate(Obj iterable) { return Iteration(iterable); }

}  // namespace vf
