/*
 * Holds the process-wide switches for fast paths, the recording of warnings and the strict-mode
 * checks that compare a fast path with its steps. The templates `either` and `complete` drive it:
 * a WarningLog surrounds the fast path, settled_warnings ends that recording, and covered, agree,
 * warned_alike and warn_again then judge the steps' run. The comparisons themselves are Python
 * functions of velmor_data._strict, and a failure travels as the pending exception beside a false
 * or null return. Python code must not be called with an exception pending, so several functions
 * set the pending one aside first, then restore or chain it.
 */
#include "runner.hpp"

#include <cstdlib>
#include <cstring>

namespace vf::fast {

namespace detail {
// Has external linkage, unlike g_strict, because the inline enabled() and the attempt template in
// the header read it directly.
bool enabled = true;
}  // namespace detail

namespace {
// Evaluated once, during static initialization: only the exact text "1" turns strict mode on, so
// "true" or an unset variable leaves it off, and later changes to the environment have no effect.
bool g_strict = [] {
    const char* v = std::getenv("VELMOR_FAST_PATHS_STRICT");
    return v && std::strcmp(v, "1") == 0;
}();
}  // namespace

bool strict() noexcept { return g_strict; }
void set_strict(bool on) noexcept { g_strict = on; }

void set_enabled(bool on) noexcept { detail::enabled = on; }

namespace {

// Raises AssertionError(message) from the exception pending, if any.
void raise_chained(const char* message, const char* where) noexcept {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_AssertionError, message, where);
    if (cause) {
        PyObject* exc = PyErr_GetRaisedException();
        // SetContext and SetCause each steal a reference and `cause` owns just one, hence the
        // extra Py_NewRef.
        PyException_SetContext(exc, Py_NewRef(cause));
        PyException_SetCause(exc, cause);
        PyErr_SetRaisedException(exc);
    }
}

// An exception of the Exception family other than MemoryError is pending:
// one the strict mode may comment on (an interrupt or MemoryError stays what
// it is).
bool ordinary_error() noexcept {
    PyObject* error = PyErr_Occurred();  // borrowed
    // MemoryError derives from Exception, so it needs its own test; KeyboardInterrupt does not,
    // and the second test already leaves it out.
    return error && !PyErr_GivenExceptionMatches(error, PyExc_MemoryError) &&
           PyErr_GivenExceptionMatches(error, PyExc_Exception);
}

// [(owner, name), ...] for what a Recording saw.
Ref pairs(const Lookups& seen) {
    Ref out = steal(PyList_New(0));
    for (const auto& [owner, name] : seen) {
        Ref pair = steal(PyTuple_Pack(2, owner.ptr(), name.ptr()));
        // `out` is tested here as well, so a failed PyList_New is never appended to; with nothing
        // seen, the loop is skipped and an empty list is returned.
        if (!out || !pair || !ok(PyList_Append(out.ptr(), pair.ptr()))) return Ref();
    }
    return out;
}

}  // namespace

WarningLog::WarningLog(PyObject* catch_warnings) noexcept {
    if (failed()) return;
    Ref cls = borrow(catch_warnings);
    if (!cls) {
        Ref module = steal(PyImport_ImportModule("warnings"));
        cls = module ? steal(PyObject_GetAttrString(module.ptr(), "catch_warnings")) : Ref();
    }
    Ref args = steal(PyTuple_New(0));
    Ref options = steal(Py_BuildValue("{sOss}", "record", Py_True, "action", "always"));
    Ref manager = cls && args && options ? steal(PyObject_Call(cls.ptr(), args.ptr(), options.ptr())) : Ref();
    Ref log = manager ? steal(PyObject_CallMethod(manager.ptr(), "__enter__", nullptr)) : Ref();
    if (!log) return;
    // Set only after __enter__ succeeded, so stop() calls __exit__ exactly when there is something
    // to leave.
    manager_ = std::move(manager);
    if (!PyList_Check(log.ptr())) {
        Ref ended = stop();
        PyErr_SetString(PyExc_TypeError, "catch_warnings(record=True) gave no list");
        return;
    }
    log_ = std::move(log);
}

Ref WarningLog::stop() noexcept {
    if (!manager_) return Ref();
    // Emptying manager_ first makes __exit__ run at most once: the destructor's stop() after an
    // explicit one finds nothing to do.
    Ref manager = std::move(manager_);
    PyObject* pending = PyErr_GetRaisedException();
    Ref ended = steal(PyObject_CallMethod(manager.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (pending) {
        if (!ended) PyErr_Clear();  // the error already pending is the one the call fails with
        PyErr_SetRaisedException(pending);
    } else if (!ended) {
        return Ref();
    }
    return std::move(log_);
}

namespace {

// Calls velmor_data._strict.<judge>(*args): true when it returns.
template <class... Args>
bool strict_check(const char* judge, const char* format, Args... args) noexcept {
    Ref judges = steal(PyImport_ImportModule("velmor_data._strict"));
    // The result is dropped: a judge reports a difference by raising, so whatever it returns, even
    // None, counts as true.
    return judges && steal(PyObject_CallMethod(judges.ptr(), judge, format, args...));
}

}  // namespace

bool warned_alike(const Guard& guard, PyObject* fast_warned, PyObject* steps_warned) noexcept {
    return strict_check("same_warnings", "sOO", guard.where(), fast_warned, steps_warned);
}

bool warn_again(PyObject* warned) noexcept {
    return PyList_GET_SIZE(warned) == 0 || strict_check("warn_again", "O", warned);
}

bool settled_warnings(const Guard& guard, WarningLog& log, bool taken, Ref& warned) noexcept {
    warned = log.stop();
    // When ending the recording failed, returning `taken` lets the caller's failed() check see the
    // error on either path.
    if (!warned) return taken;  // with the error pending
    if (taken) {
        PyObject* raised = PyErr_GetRaisedException();
        if (!raised) return true;  // compared with the steps' warnings next
        // The fast path's own error: its warnings reach the caller before it.
        if (warn_again(warned.ptr())) {
            // The recording has ended, so the warnings went through the caller's own filters; none
            // became an error, and the fast path's exception is pending again.
            PyErr_SetRaisedException(raised);
        } else {
            PyObject* exc = PyErr_GetRaisedException();
            // A filter turned a warning into an error: that error now leads, with the fast path's
            // own kept as its context.
            PyException_SetContext(exc, raised);
            PyErr_SetRaisedException(exc);
        }
        return true;
    }
    if (PyList_GET_SIZE(warned.ptr()) != 0) strict_check("declined_quietly", "sO", guard.where(), warned.ptr());
    return false;
}

bool default_flags(PyObject* frame) noexcept {
    Ref flags = steal(PyObject_CallOneArg(in.flags_of, frame));
    Ref allowed = flags ? steal(PyObject_CallOneArg(in.allows_duplicate_labels_of, flags.ptr())) : Ref();
    // If either call failed, `allowed` is null and differs from Py_True, so the answer is false
    // with the error still pending.
    return allowed.ptr() == Py_True;
}

Py_ssize_t blocks_of(PyObject* frame) noexcept {
    Ref manager = steal(PyObject_GetAttrString(frame, "_mgr"));
    Ref blocks = manager ? steal(PyObject_GetAttrString(manager.ptr(), "blocks")) : Ref();
    return blocks ? PyObject_Length(blocks.ptr()) : -1;
}

void settle(const Guard& guard) noexcept {
    if (!strict() || !ordinary_error()) return;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* note = PyUnicode_FromFormat("raised inside the fast path of %s", guard.where());
    PyObject* added = note ? PyObject_CallMethod(exc, "add_note", "O", note) : nullptr;
    // A note that cannot be made or added is given up, so the caller still gets the original
    // exception.
    if (!added) PyErr_Clear();
    Py_XDECREF(added);
    Py_XDECREF(note);
    PyErr_SetRaisedException(exc);
}

bool declines_on(PyObject* cls) noexcept {
    PyObject* error = PyErr_Occurred();  // borrowed
    if (!error || !PyErr_GivenExceptionMatches(error, cls)) return false;
    PyErr_Clear();
    return true;
}

bool judged_same(Same same, PyObject* a, PyObject* b) noexcept {
    Ref judges = steal(PyImport_ImportModule("velmor_data._strict"));
    return judges && steal(PyObject_CallMethod(judges.ptr(), same.judge, "OO", a, b));
}

bool covered(const Guard& guard, const Lookups& seen) noexcept {
    // What the steps raised, if anything, is put aside while the lookups are
    // held against the guard, and put back when all is covered.
    PyObject* pending = PyErr_GetRaisedException();
    Ref judges = steal(PyImport_ImportModule("velmor_data._strict"));
    Ref links = judges ? guard.links() : Ref();
    Ref lookups = links ? pairs(seen) : Ref();
    if (lookups &&
        steal(PyObject_CallMethod(judges.ptr(), "check_covered", "sOO", guard.where(), links.ptr(), lookups.ptr()))) {
        // Restores what the steps raised; with null, when they raised nothing, this leaves no
        // exception pending.
        PyErr_SetRaisedException(pending);
        return true;
    }
    if (pending) {
        PyObject* exc = PyErr_GetRaisedException();
        // The steps' own error becomes the context of the coverage failure, so both show in the
        // traceback.
        PyException_SetContext(exc, pending);
        PyErr_SetRaisedException(exc);
    }
    return false;
}

bool left_as_it_was(const Guard& guard, PyObject* input, PyObject* copy, Same same) noexcept {
    if (judged_same(same, input, copy)) return true;
    raise_chained("the fast path of %s declined after changing its input", guard.where());
    return false;
}

Ref agree(const Guard& guard, Ref fast_result, Ref steps_result, Same same) {
    if (!fast_result) return fast_result;
    if (!steps_result) {
        // An interrupt or MemoryError from the steps says nothing about a disagreement, so it
        // stays pending as it is.
        if (ordinary_error()) raise_chained("the fast path of %s gave a result where its steps raise", guard.where());
        return Ref();
    }
    // On agreement the fast path's own object is returned and the steps' result is released.
    if (judged_same(same, fast_result.ptr(), steps_result.ptr())) return fast_result;
    raise_chained("the fast path of %s differs from its steps", guard.where());
    return Ref();
}

}  // namespace vf::fast
