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
#include "internals.hpp"
#include "../names.hpp"
#include "record.hpp"
#include "../ref.hpp"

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

// Every warning raised while it records, whatever the filters say (the
// filters are as they were again once it stops): `catch_warnings` (the
// class bound at load, or the running warnings module's when null) entered
// with record=True, action="always". It does not start with an exception
// pending, and starting can fail: check failed() after making one.
class WarningLog {
public:
    explicit WarningLog(PyObject* catch_warnings = nullptr) noexcept;
    ~WarningLog() { Ref done = stop(); }
    WarningLog(const WarningLog&) = delete;
    WarningLog& operator=(const WarningLog&) = delete;
    // The list of warnings.WarningMessage recorded, and the recording ended;
    // an exception pending before stays pending. Null when it never started,
    // or with an error pending when ending it failed.
    Ref stop() noexcept;

private:
    Ref manager_, log_;
};

// Inside a fast path, around a call of its own whose warnings depend on more
// than the values the fast path hands it (pandas' guess of a text format
// warns or not by the whole array): the result of `step()` when it raised no
// warning; else null with nothing pending (the fast path declines, and its
// steps raise their own warnings), or with what `step` raised pending.
// `catch_warnings` is the one bound at load; only this call pays for it.
template <class Step>
Ref unwarned(PyObject* catch_warnings, Step&& step) {
    WarningLog log(catch_warnings);
    if (failed()) return Ref();
    Ref result = std::forward<Step>(step)();
    Ref warned = log.stop();
    if (failed() || !warned) return Ref();
    return PyList_GET_SIZE(warned.ptr()) == 0 ? std::move(result) : Ref();
}

template <class F>
bool attempt(Guard& guard, F&& fast_path) {
    if (failed() || !detail::enabled) return false;
    bool done = false;
    if (guard.holds()) {
        try {
            done = fast_path();
        } catch (const PyErrorSet&) {}
    }
    if (!failed()) return done;
    settle(guard);
    return true;
}

// How strict mode tells two results apart: a judge of velmor_data._strict,
// by name, which says how they differ when they do.
struct Same {
    const char* judge;
};
inline constexpr Same same_value{"same_value"};    // the same object, or equal by ==
inline constexpr Same same_object{"same_object"};  // every field that tells values apart
inline constexpr Same same_frame{"same_frame"};    // every cell, dtype and zone
inline constexpr Same same_frame_and_index{"same_frame_and_index"};  // and the index's levels and codes
// True when the judge finds a and b the same; else false with its
// AssertionError (or the failure of the comparison) pending.
bool judged_same(Same same, PyObject* a, PyObject* b) noexcept;

// Strict mode, after a fast path declined: true when `input` is still as
// `copy`, taken before the fast path ran, by `same`; else false with an
// AssertionError naming the fast path, chained to how they differ.
bool left_as_it_was(const Guard& guard, PyObject* input, PyObject* copy, Same same) noexcept;

// Strict mode, after the steps ran under a Recording: true when the guard
// declares every name and module or class attribute they read; else false
// with an AssertionError naming the fast path and all it misses.
bool covered(const Guard& guard, const Lookups& seen) noexcept;

// Strict mode, after a fast path gave `fast_result` and raised the warnings
// `fast_warned`: the steps run for the same call, every name and attribute
// they look up held against the guard (`covered`), their warnings recorded.
// The fast path's result when the steps give the same by `same` and the same
// warnings, which are then raised again to the caller; else null with an
// AssertionError naming the fast path, chained to how they differ or to what
// the steps raised.
Ref agree(const Guard& guard, Ref fast_result, Ref steps_result, Same same);
// True when both lists of warnings.WarningMessage hold the same warnings
// (category, message, in order); else false with an AssertionError pending.
bool warned_alike(const Guard& guard, PyObject* fast_warned, PyObject* steps_warned) noexcept;
// Raises recorded warnings again, as they were raised (the same objects,
// attributed to the same lines), under the filters now in force: false with
// the error pending when one of them is an error by those filters.
bool warn_again(PyObject* warned) noexcept;
template <class Steps>
Ref confirmed(const Guard& guard, Ref fast_result, const Ref& fast_warned, Steps&& steps, Same same) {
    Ref theirs, steps_warned;
    bool lookups_covered;
    {
        Recording recording;
        WarningLog log;
        if (failed()) return Ref();
        theirs = std::forward<Steps>(steps)();
        steps_warned = log.stop();
        lookups_covered = covered(guard, recording.seen());
    }
    if (!lookups_covered || !steps_warned) return Ref();
    Ref ours = agree(guard, std::move(fast_result), failed() ? Ref() : std::move(theirs), same);
    if (!ours || !warned_alike(guard, fast_warned.ptr(), steps_warned.ptr()) || !warn_again(steps_warned.ptr()))
        return Ref();
    return ours;
}

// Strict mode, once a fast path has run under `log`: its warnings in
// `warned`, and true when it took the call (`taken`); those of a fast path
// that raised are raised again to the caller ahead of its error. False when
// it declined, with an AssertionError pending if it warned before (the
// caller would see its warnings and the steps' as well).
bool settled_warnings(const Guard& guard, WarningLog& log, bool taken, Ref& warned) noexcept;

// The result of `fast(out)` when it takes the call, else of `steps()`. Under
// strict mode the steps run after the fast path as well, and their result
// and warnings must be the same, by `same` for the result.
template <class Fast, class Steps>
Ref either(Guard& guard, Fast&& fast, Steps&& steps, Same same = same_value) {
    Ref out;
    if (__builtin_expect(strict() && enabled(), 0)) {
        if (failed()) return Ref();
        Ref warned;
        bool taken;
        {
            WarningLog log;
            if (failed()) return Ref();
            taken = attempt(guard, [&] { return fast(out); });
            if (!settled_warnings(guard, log, taken, warned)) return failed() ? Ref() : steps();
        }
        if (failed()) return Ref();
        return out ? confirmed(guard, std::move(out), warned, steps, same) : std::move(out);
    }
    if (attempt(guard, [&] { return fast(out); })) return failed() ? Ref() : std::move(out);
    return steps();
}

// A frame or Series whose flags are the defaults; false with an error
// pending when reading them failed. pandas' operations hand a frame's flags
// on to their results and check them there (duplicate labels refused), which
// a fast path does not: a guard whose fast path takes frames needs
// "flags_of allows_duplicate_labels_of".
bool default_flags(PyObject* frame) noexcept;

// The number of blocks a frame's columns are held in; -1 with an error
// pending when reading it failed. pandas warns that a frame is highly
// fragmented (PerformanceWarning) each time an insert of a column leaves it
// more than `kFragmentedAt` blocks: a fast path that spares its steps'
// inserts (reset_index) takes only frames that stay clear of that.
Py_ssize_t blocks_of(PyObject* frame) noexcept;
inline constexpr Py_ssize_t kFragmentedAt = 100;

// An exact object of `cls` that carries nothing of its own in place of what
// the guard declares for its class: an instance __dict__ entry named like a
// declared method (`frame.apply = ...`) shadows it for the steps; a frame or
// Series also has the default flags.
inline bool plain_object(const Guard& guard, PyObject* obj, PyObject* cls) {
    if (!obj || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(cls) || guard.shadowed(obj)) return false;
    return (cls != in.frame && cls != in.series) || default_flags(obj);
}

// A fast path that completes `frame` in place (sets columns the steps would
// set): the frame completed by `fast(frame)`, or by `steps(frame)` when the
// fast path declines. Under strict mode the steps also complete a copy taken
// beforehand, and both frames must be the same; a fast path that declines
// must leave the frame as that copy is.
template <class Fast, class Steps>
Ref complete(Guard& guard, Ref frame, Fast&& fast, Steps&& steps) {
    if (!frame || failed()) return Ref();
    Ref twin;
    if (strict() && enabled()) {
        twin = steal(PyObject_CallMethodNoArgs(frame.ptr(), Interned<"copy">::get()));
        if (!twin) PyErr_Clear();  // not a frame the fast path takes anyway
    }
    auto run_steps = [&](Ref f) {
        Ref done = steps(std::move(f));
        return failed() ? Ref() : std::move(done);
    };
    if (!twin) {
        if (attempt(guard, [&] { return fast(frame); })) return failed() ? Ref() : std::move(frame);
        return run_steps(std::move(frame));
    }
    Ref warned;
    bool taken;
    {
        WarningLog log;
        if (failed()) return Ref();
        taken = attempt(guard, [&] { return fast(frame); });
        if (!settled_warnings(guard, log, taken, warned) && failed()) return Ref();
    }
    if (taken) {
        if (failed()) return Ref();
        return confirmed(guard, std::move(frame), warned, [&] { return run_steps(std::move(twin)); }, same_frame);
    }
    if (!failed() && !left_as_it_was(guard, frame.ptr(), twin.ptr(), same_frame)) return Ref();
    return run_steps(std::move(frame));
}

// The C value of an exact int within long long, else false (an exact int
// converts without an error of its own; one already pending stays).
inline bool exact_long(PyObject* o, long long& out) {
    if (!o || !PyLong_CheckExact(o) || failed()) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0;
}

}  // namespace vf::fast
