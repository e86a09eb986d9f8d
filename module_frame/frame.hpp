// Everything a module file needs from the frame.
//
// Words: a body's steps are its algorithm, statement by statement, as the
// Python states it (a fast path stands in for them); the helpers that steps
// are written with (call, item, add, ...) are the frame's operations.
//
// The error channel
// -----------------
// The error model is CPython's own: a failed step leaves its Python exception
// pending, and nothing in between replaces, wraps or clears it.
//
//  - A helper that makes a value returns a `Ref` (ref.hpp), null when it
//    failed.
//  - Helpers are sticky: once a step of the running body has failed, or when
//    an input is a null `Ref`, they do nothing and return null. A body
//    therefore reads as the Python it stands for: after a failed step the
//    remaining steps are skipped, and the function boundary (boundary.hpp)
//    turns the pending exception into the call's result.
//  - "The body has failed" is the interpreter's own record: an exception is
//    pending in the thread state (`failed()`). The boundary keeps that thread
//    state at hand for the call, so asking costs two loads, not a call into
//    the interpreter. A per-thread flag of our own would be shared by every
//    greenlet of the thread: a call suspended in one greenlet would resume
//    with another one's failure. The pending exception is not shared that
//    way: Python code that runs while a call is failing (a finaliser, a
//    weakref callback) runs with that exception put aside, and so does any
//    greenlet it switches to.
//  - The rare path: a helper named `..._or_throw` needs a value that is not
//    there (the truth of a test that failed) and throws `PyErrorSet`, which
//    the same boundary catches. It costs a C++ unwind (microseconds), so it
//    is not for error paths callers hit. Load-time code (a module's `body`
//    and what it calls) also takes it through `get()`, `ok_or_throw()` and
//    `throw_error()`: a failure there ends the load.
//
// Writing a body: one spelling per situation
// ------------------------------------------
//  - A step's result used later: just use it.
//        Ref f = upper(freq);
//        Ref table = scope.global("YF_INTERVAL_MAP"_n);
//        return call_method{table, "get"_n, f};
//  - C++ reads the value itself (a raw pointer handed to the C API, a
//    length, a decision) or would do work the Python never reaches (a raw C
//    API call, a loop in C++, a side effect): check, then read.
//        if (!x) return Ref();   // or `return false` in a fast path
//        PyObject_Length(x.ptr());
//    `ptr()` is the one raw accessor of a body. A test `x.ptr() == Py_None`
//    is safe on a null handle (it is false) and needs no check when what
//    follows is steps.
//  - Fail here (the exception is already set): `return Ref();`.
//  - `raise E(msg)`: `return raise{E, msg};`.
//  - A result dropped, as an expression statement: `run(call_method{...});`;
//    statements without a value (`set_item`, `set_attr`, `append`) need no
//    `run`.
//  - `return x` / `return None` after steps: `return x;` / `return none();`.
//    The boundary goes by the pending exception, not by the handle, so a
//    value returned after a failed step is dropped and the failure is the
//    call's result. (A helper whose result C++ code reads returns `Ref()`
//    on failure instead.)
//  - A truth test around sticky steps: `if (is_true(x))`, false for a failed
//    x, so the branch is skipped with the failure kept. Where C++ needs the
//    decision itself: `is_true_or_throw`, `equals_or_throw`,
//    `compare_or_throw`, `contains_or_throw`, `is_instance_or_throw`; test
//    the operands first on paths an error can take.
//  - A direct C API call: a new reference as `steal(PyX(...))` (null is the
//    failure); a status or a length as `ok(PyX(...))`, false on failure.
//  - Module names at call time: `scope.global("name"_n)`; arguments built at
//    run time: `Args().pos(x).kw(...).pass_to(callable)`.
//  - Expressions the frame gives and a module does not rewrite: comparisons
//    as objects (`rich_compare{a, b, Py_LE}`), list displays
//    (`make_list{a, b}`), `append(list, x)`, `get_or_none(mapping, key)`,
//    arithmetic (`add`, `subtract`, `modulo` for %, `bit_and`, ...),
//    f-strings (`fstring`), ASCII case (ascii.hpp).
//  tests/test_sources.py refuses the other spellings in modules/.
#pragma once

#include "ascii.hpp"
#include "assertion.hpp"
#include "calls.hpp"
#include "fast/runner.hpp"
#include "format.hpp"
#include "function.hpp"
#include "fast/guard.hpp"
#include "fast/internals.hpp"
#include "interrupts.hpp"
#include "iterate.hpp"
#include "module.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "try_except.hpp"
#include "unpack.hpp"
#include "with.hpp"
