#include "watch.hpp"

#include <mutex>

namespace vf::watch {

namespace detail {
std::atomic<std::uint64_t> epoch{1};
}  // namespace detail

namespace {

// The interpreter that registered the watchers (its id: ids are never
// reused), and the watcher ids there; -1 where none could be had.
std::mutex g_start;
bool g_started = false;
long long g_owner = -1;
int g_dict_watcher = -1;
int g_type_watcher = -1;

// Called for every change of every watched dict and class: a counter bump,
// nothing that can fail or run Python code. Writers hold the owner's GIL.
void bump() noexcept {
    detail::epoch.store(detail::epoch.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    bump();
    return 0;
}
int on_type_change(PyTypeObject*) noexcept {
    bump();
    return 0;
}

long long current_interpreter() noexcept {
    return static_cast<long long>(PyInterpreterState_GetID(PyInterpreterState_Get()));
}

// A watcher call with the pending exception put aside. Its failure (no free
// slot, an object that cannot be watched) is no error: callers then look
// things up every time.
template <class Step>
int aside(Step&& step) noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    const int status = step();
    if (status < 0) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return status;
}

// True in the interpreter that owns the package's watchers; the first
// interpreter to ask registers them.
bool owner() noexcept {
    const long long here = current_interpreter();
    std::lock_guard<std::mutex> lock(g_start);
    if (g_started) return g_owner == here;
    g_started = true;
    g_owner = here;
    g_dict_watcher = aside([] { return PyDict_AddWatcher(on_dict_change); });
    g_type_watcher = aside([] { return PyType_AddWatcher(on_type_change); });
    return true;
}

}  // namespace

bool active() noexcept { return owner() && g_dict_watcher >= 0; }

bool dict(PyObject* d) noexcept {
    if (!PyDict_Check(d) || !owner() || g_dict_watcher < 0) return false;
    return aside([&] { return PyDict_Watch(g_dict_watcher, d); }) == 0;
}

bool mutable_type(PyTypeObject* t) noexcept {
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base) || !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base), Py_TPFLAGS_IMMUTABLETYPE))
            return true;
    }
    return false;
}

bool type(PyTypeObject* t) noexcept {
    if (!mutable_type(t)) return true;
    if (!owner() || g_type_watcher < 0) return false;
    return aside([&] { return PyType_Watch(g_type_watcher, reinterpret_cast<PyObject*>(t)); }) == 0;
}

}  // namespace vf::watch
