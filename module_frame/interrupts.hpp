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
#pragma once

#include "ref.hpp"

namespace vf {

class InterruptPoll {
public:
    bool raised() noexcept {
        if ((++rounds_ & (kEvery - 1)) != 0) return false;
        // A handler must not run over a pending exception: the loop is
        // ending with that one anyway.
        return !PyErr_Occurred() && PyErr_CheckSignals() != 0;
    }

private:
    static constexpr unsigned kEvery = 4096;  // a power of two
    unsigned rounds_ = 0;
};

}  // namespace vf
