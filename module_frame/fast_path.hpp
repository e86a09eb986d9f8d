// Running a fast path: a stand-in for row-by-row steps that the package takes
// only while its Guard holds (everything the steps would look up is what it
// was at load) and only for inputs it proves it handles the same way.
//
//  - A fast path returns true once it has produced its result, or false to
//    decline; it declines before it changes anything a caller can see. The
//    steps then run as written.
//  - It declines only on its own checks. Where one of its checks is a step
//    that raises for an input it does not take (a conversion that
//    overflows), `declines_on` turns exactly that exception, raised by that
//    step, into a decline.
//  - Every other exception raised inside it is the caller's and propagates
//    unchanged: MemoryError, an interrupt, what a signal handler raised in
//    pandas code it called, a bug. The steps would not have hidden it either.
//    Under the tests' strict mode (VELMOR_FAST_PATHS_STRICT=1 when the
//    package loads) an ordinary one gains a note naming the fast path, and
//    the steps run after every fast path that took a call, their result
//    compared with the fast path's (`agree`).
#pragma once

#include "guard.hpp"
#include "record.hpp"
#include "ref.hpp"

namespace vf::fast {

namespace detail {
extern bool enabled;
}  // namespace detail

// The tests' strict mode, read from the environment when the package loads;
// the tests turn it off to see what users see.
bool strict() noexcept;
void set_strict(bool on) noexcept;
// Fast paths on or off for the whole package (tests compare with the steps).
inline bool enabled() noexcept { return detail::enabled; }
void set_enabled(bool on) noexcept;

// With an exception raised inside a fast path pending: adds the strict
// mode's note to it. The call fails with it either way.
void settle(const Guard& guard) noexcept;

// Inside a fast path, right after a step of its own checks: true when that
// step raised `cls` (an input the fast path does not take), which is then
// dropped so that the fast path can decline. Any other exception stays.
bool declines_on(PyObject* cls) noexcept;

template <class F>
bool attempt(Guard& guard, F&& fast_path) {
    if (failed() || !detail::enabled) return false;
    bool done = false;
    if (guard.holds()) {
        try {
            done = fast_path();
        } catch (const PyErrorSet&) {
        }
    }
    if (!failed()) return done;
    settle(guard);
    return true;
}

// Whether two results are the same; false with an exception pending that
// says how they differ (or that the comparison failed).
using Same = bool (*)(PyObject*, PyObject*);
// The same object, or equal by ==.
bool same_value(PyObject* a, PyObject* b) noexcept;

// Strict mode, after a fast path declined: true when `input` is still as
// `copy`, taken before the fast path ran, by `same`; else false with an
// AssertionError naming the fast path, chained to how they differ.
bool left_as_it_was(const Guard& guard, PyObject* input, PyObject* copy, Same same) noexcept;

// Strict mode, after a fast path gave `fast_result`: `steps_result` is what
// the steps give for the same call (null: they raised). The fast path's
// result when both agree, else null with an AssertionError naming the fast
// path, chained to how they differ.
Ref agree(const Guard& guard, Ref fast_result, Ref steps_result, Same same);

// Strict mode, after a fast path took a call: the steps' result (null when
// they raised), with every name and attribute they looked up recorded and
// held against the guard. A lookup the guard does not declare makes
// `covered` false, with an AssertionError pending that names it.
template <class Steps>
Ref checked_steps(const Guard& guard, Steps&& steps, bool& covered) {
    Ref theirs;
    {
        Recording recording;
        theirs = std::forward<Steps>(steps)();
        covered = guard.covers(recording.seen());
    }
    return covered && !failed() ? std::move(theirs) : Ref();
}

// The result of `fast(out)` when it takes the call, else of `steps()`. Under
// strict mode the steps run after the fast path as well, and their result
// must be the same by `same`.
template <class Fast, class Steps>
Ref either(Guard& guard, Fast&& fast, Steps&& steps, Same same = same_value) {
    Ref out;
    if (attempt(guard, [&] { return fast(out); })) {
        if (failed()) return Ref();
        if (strict() && out) {
            bool covered;
            Ref theirs = checked_steps(guard, steps, covered);
            if (!covered) return Ref();
            return agree(guard, std::move(out), std::move(theirs), same);
        }
        return out;
    }
    return steps();
}

}  // namespace vf::fast
