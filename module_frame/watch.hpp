// The package's change counter: one dict watcher and one type watcher for
// the whole package, bumping one epoch whenever a watched namespace or class
// changes. A cache stamped with the epoch stays valid while nothing it read
// has changed: checking it costs a load and a compare.
//
// Watcher slots are few per interpreter and shared with other libraries. When
// none is free, or in an interpreter other than the one that registered the
// package's watchers, `dict` and `type` say no and callers look things up
// every time instead (never an error).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vf::watch {

namespace detail {
// Starts at 1 and only grows: a stamp of 0 never matches.
extern std::atomic<std::uint64_t> epoch;
}  // namespace detail

inline std::uint64_t epoch() noexcept { return detail::epoch.load(std::memory_order_relaxed); }

// Watches a dict (a module namespace, the built-ins): true when its changes
// will bump the epoch. Never leaves an error pending.
bool dict(PyObject* d) noexcept;
// Watches a class: true when a change to it or to a class of its MRO will
// bump the epoch, as long as the class keeps a valid version tag (see
// `reliable`). Classes that cannot change (immutable all along their MRO)
// need no watching and are always true.
bool type(PyTypeObject* t) noexcept;
// Whether a class, or a class of its MRO, can change at all.
bool mutable_type(PyTypeObject* t) noexcept;
// A watched class notifies its next change only while it holds a valid
// version tag; the interpreter hands a new one out on the next lookup of a
// name in it, except when the class has used up its tags.
inline bool reliable(PyTypeObject* t) noexcept { return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG); }
// Whether the package's watchers are registered in the current interpreter.
bool active() noexcept;

}  // namespace vf::watch
