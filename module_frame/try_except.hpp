// try / except, as the statement:
//
//   try_except([&] { ...statements... },
//              [&] { return attr(attr(scope.global("botocore"_n), "exceptions"_n), "ClientError"_n); },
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
    } catch (const PyErrorSet&) {}
    return steal(PyErr_GetRaisedException());
}

// Whether `error` matches `cls`, as `except cls:` decides; -1 on failure
// (a class that is no exception class fails with the interpreter's message).
int exception_matches(PyObject* error, PyObject* cls);

void settle_cleanup_step(PyObject* handled, const char* what, Ref earlier) noexcept;

// Makes `error` the exception being handled; returns the one it replaces.
Ref begin_handling(PyObject* error);
void end_handling(Ref previous);
}  // namespace detail

template <class Statements, class Class, class Handler>
void try_except(Statements&& statements, Class&& exception_class, Handler&& handler) {
    if (failed()) return;
    Ref error = detail::run_caught(std::forward<Statements>(statements));
    if (!error) return;
    Ref previous = detail::begin_handling(error.ptr());
    Ref cls = std::forward<Class>(exception_class)();
    int match = cls ? detail::exception_matches(error.ptr(), cls.ptr()) : -1;
    if (match > 0) {
        try {
            std::forward<Handler>(handler)(error.ptr());
        } catch (const PyErrorSet&) {}
    }
    detail::end_handling(std::move(previous));
    if (match == 0) {
        // Not caught: the exception goes on unchanged.
        PyErr_SetRaisedException(error.release());
    }
}

// One step of a clean-up inside an except block (`handled` is the exception
// being handled). A clean-up is not a sequence of sticky steps: every step
// runs, whatever the steps before it raised, and the caller still gets the
// failure that got here. An error of the Exception family that the step
// raises is added to `handled` as a note, "<what> raised <repr>", so it is
// neither lost nor put in the failure's place; anything else (an interrupt)
// is kept pending and goes on instead of `handled` once the clean-up ends,
// as it would out of Python's except block.
//
//   [&](PyObject* error) {
//       cleanup_step(error, "closing it", [&] { run(call_method{f, "close"_n}); });
//       cleanup_step(error, "removing it", [&] { run(call{remove, path}); });
//       raise_object(error);
//   }
template <class Step>
void cleanup_step(PyObject* handled, const char* what, Step&& step) {
    Ref earlier = steal(PyErr_GetRaisedException());  // an interrupt of an earlier step
    try {
        std::forward<Step>(step)();
    } catch (const PyErrorSet&) {}
    detail::settle_cleanup_step(handled, what, std::move(earlier));
}

}  // namespace vf
