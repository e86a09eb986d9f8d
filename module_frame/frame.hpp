// Everything a module file needs from the frame.
//
// Writing a body: the error channel, one way per situation
// --------------------------------------------------------
// A failed step leaves its Python exception pending (ref.hpp); every helper
// after it does nothing and gives a null `Ref`, and the boundary turns the
// pending exception into the call's result. So a body is its steps, in
// order, and checks nothing:
//
//  - A step's result used later: just use it.
//        Ref f = upper(freq);
//        Ref table = mod.global("YF_INTERVAL_MAP"_n);
//        return call_method{table, "get"_n, f};
//    Spell out `if (!x) return Ref();` only where the steps after it would
//    do C++ work the Python never reaches (a raw C API call, a loop in C++,
//    a side effect), or where C++ reads the value itself (`x.ptr()` handed
//    to the C API, a length, a decision of `truthy`/`compare`...). A test
//    `x.ptr() == Py_None` is safe on a null handle (it is false) and needs
//    no check when what follows is steps. `get()` throws on a null `Ref`:
//    the rare path, correct but slow, so not for error paths callers hit.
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
//  - A truth test around sticky steps: `if (is_true(x))`, which is false for
//    a failed x, so the branch is skipped with the failure kept. Where C++
//    needs the decision itself, `truthy`, `equals`, `compare`, `contains`,
//    `is_instance` throw on a failure (the rare path); test the step's
//    result first on paths an error can take.
//  - A direct C API call: a new reference as `steal(PyX(...))` (null is the
//    failure); a status as `ok(PyX(...))` (a negative one is the failure),
//    or `check(PyX(...))` where C++ needs the outcome.
//  - Expressions the frame gives and a module does not rewrite: comparisons
//    as objects (`rich_compare{a, b, Py_LE}`), list displays
//    (`make_list{a, b}`), `append(list, x)`, `get_or_none(mapping, key)`,
//    arithmetic (`add`, `subtract`, `modulo` for %, `bit_and`, ...),
//    f-strings (`fstring`), ASCII case (ascii.hpp).
#pragma once

#include "ascii.hpp"
#include "assertion.hpp"
#include "calls.hpp"
#include "fast_path.hpp"
#include "format.hpp"
#include "function.hpp"
#include "guard.hpp"
#include "interrupts.hpp"
#include "iterate.hpp"
#include "module.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "same.hpp"
#include "try_except.hpp"
#include "unpack.hpp"
#include "with.hpp"
