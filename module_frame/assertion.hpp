// assert test, message
//
//   assert_that([&] { return is_true_or_throw(x); }, [&] { return fstring({...}); });
//
// Skipped entirely (neither the test nor the message runs) when the
// interpreter runs optimised (python -O), as the statement is; whether it
// does is read from builtins.__debug__ once. A failed test raises the
// built-in AssertionError with the message.
#pragma once

#include "ref.hpp"

#include <utility>

namespace vf {

// builtins.__debug__, read once per process.
bool assertions_enabled();

template <class Test, class Message>
void assert_that(Test&& test, Message&& message) {
    if (failed() || !assertions_enabled() || std::forward<Test>(test)() || failed()) return;
    Ref text = std::forward<Message>(message)();
    if (text) PyErr_SetObject(PyExc_AssertionError, text.ptr());
}

}  // namespace vf
