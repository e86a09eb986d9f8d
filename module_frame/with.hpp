// with manager as value: ...
//
//   with(open_bar, [&](PyObject* bar) { ...statements... });
//
// As the statement: __enter__ and __exit__ are looked up on the manager's
// type; the statements run with the value __enter__ gave; __exit__ always
// runs, with (None, None, None) after success and with the pending
// exception's (type, value, traceback) after a failure, while that exception
// is being handled; a true result of __exit__ suppresses it.
#pragma once

#include "ref.hpp"
#include "try_except.hpp"

#include <utility>

namespace vf {

namespace detail {
// __enter__ / __exit__ of the manager's type, bound to it; false (TypeError
// pending) when the manager does not support the protocol.
bool context_methods(PyObject* manager, Ref& enter, Ref& exit);
// exit(None, None, None), or with the error; true when the error was
// suppressed.
bool call_exit(PyObject* exit, PyObject* error);
}  // namespace detail

template <class Statements>
void with(Obj manager, Statements&& statements) {
    if (skip(manager)) return;
    Ref enter, exit;
    if (!detail::context_methods(manager.p, enter, exit)) return;
    Ref value = steal(PyObject_CallNoArgs(enter.ptr()));
    if (!value) return;
    Ref error = detail::run_caught([&] { std::forward<Statements>(statements)(value.ptr()); });
    if (!error) {
        detail::call_exit(exit.ptr(), nullptr);
        return;
    }
    Ref previous = detail::begin_handling(error.ptr());
    bool suppressed = detail::call_exit(exit.ptr(), error.ptr());
    detail::end_handling(std::move(previous));
    if (!suppressed && !PyErr_Occurred()) PyErr_SetRaisedException(error.release());
}

}  // namespace vf
