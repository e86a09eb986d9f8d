/*
 * Holds each thread's count of handlers that raised during a poll.
 */
#include "interrupts.hpp"

namespace vf::detail {

__thread unsigned handler_raises __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace vf::detail
