// Traceback entries for exceptions leaving a function or a module's loading.
#pragma once

#include "ref.hpp"

namespace vf {

// Makes what the entries need, while a module loads: false with the error
// set when it cannot.
bool prepare_tracebacks() noexcept;

// Adds an entry named `func` in `file` at `line` to the pending exception.
// `frame_cache` (may be null) keeps the frame object for later entries.
// Never fails: if the entry cannot be made, the exception stays as it was.
void add_traceback(const char* func, const char* file, int line, PyObject* globals, PyObject** frame_cache) noexcept;

}  // namespace vf
