// try / except, as the statement:
//
//   try_except([&] { ...statements... },
//              [&] { return attr(attr(c.global("botocore"_n), "exceptions"_n), "ClientError"_n); },
//              [&](PyObject* error) { ...handler... });
//
// The class expression is evaluated only once an exception is pending, with
// that exception being handled, so that a failure of the lookup itself
// carries it as __context__. A class that does not match re-raises the
// exception unchanged; inside the handler the exception is the one being
// handled (an exception raised there gets it as __context__). The caught
// class may be an exception class or a tuple of them.
#pragma once

#include "ref.hpp"

#include <utility>

namespace vf {

namespace detail {
// The pending exception, taken out; null when none is pending. A failure on
// the frame's rare path (a thrown PyErrorSet) counts as pending.
template <class Statements>
Ref run_caught(Statements&& statements) {
    try {
        std::forward<Statements>(statements)();
    } catch (const PyErrorSet&) {
    }
    return steal_maybe(PyErr_GetRaisedException());
}

// Whether `error` matches `cls`, as `except cls:` decides; -1 on failure
// (a class that is no exception class fails with the interpreter's message).
int exception_matches(PyObject* error, PyObject* cls);

// Makes `error` the exception being handled; returns the one it replaces.
Ref begin_handling(PyObject* error);
void end_handling(Ref previous);
}  // namespace detail

template <class Statements, class Class, class Handler>
void try_except(Statements&& statements, Class&& exception_class, Handler&& handler) {
    if (failed()) return;
    Ref error = detail::run_caught(std::forward<Statements>(statements));
    if (!error) return;
    clear_failure();  // the failure is in hand now
    Ref previous = detail::begin_handling(error.ptr());
    Ref cls = std::forward<Class>(exception_class)();
    int match = cls ? detail::exception_matches(error.ptr(), cls.ptr()) : -1;
    if (match > 0) {
        try {
            std::forward<Handler>(handler)(error.ptr());
        } catch (const PyErrorSet&) {
            note_failure();
        }
    }
    detail::end_handling(std::move(previous));
    if (match == 0) {
        // Not caught: the exception goes on unchanged.
        PyErr_SetRaisedException(error.release());
        note_failure();
    } else if (match < 0 || PyErr_Occurred()) {
        note_failure();
    }
}

}  // namespace vf
