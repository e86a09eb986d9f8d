// Ctrl-C inside long C++ loops.
//
// Python runs a signal's handler between bytecodes, so a loop written in
// Python stops within one round when the user presses Ctrl-C. A C++ loop that
// runs no Python code must ask for itself:
//
//   InterruptPoll poll;
//   for (...) {
//       if (poll.raised()) return Ref();
//       ...
//   }
//
// `raised()` asks the interpreter once every few thousand rounds and costs a
// counter otherwise. It is true when a handler raised (KeyboardInterrupt for
// Ctrl-C): the exception is pending and the body has failed. A handler is
// Python code, so no length or borrowed item read before a poll may be
// trusted after it: poll at the top of a round, before reading either.
//
// A handler may raise any exception (a SIGALRM handler a TimeoutError). Code
// that drops ordinary exceptions of its own steps, as a fast path does when
// it declines, compares `handler_raises()` before and after, so that what a
// handler raised always reaches the caller.
#pragma once

#include "ref.hpp"

namespace vf {

namespace detail {
extern __thread unsigned handler_raises __attribute__((tls_model("initial-exec")));
}  // namespace detail

// How often a handler raised in a poll on this thread (it wraps around).
inline unsigned handler_raises() noexcept { return detail::handler_raises; }

class InterruptPoll {
public:
    bool raised() noexcept {
        if ((++rounds_ & (kEvery - 1)) != 0) return false;
        // A handler must not run over a pending exception: the loop is
        // ending with that one anyway.
        if (PyErr_Occurred() || PyErr_CheckSignals() == 0) return false;
        ++detail::handler_raises;
        note_failure();
        return true;
    }

private:
    static constexpr unsigned kEvery = 4096;  // a power of two
    unsigned rounds_ = 0;
};

}  // namespace vf
