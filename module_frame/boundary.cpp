#include "boundary.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

namespace vf {

namespace detail {
__thread PyThreadState* call_thread __attribute__((tls_model("initial-exec"))) = nullptr;
__thread bool cxx_ready __attribute__((tls_model("initial-exec"))) = false;

bool failed_asking() noexcept {
    if (!call_thread) return PyErr_Occurred() != nullptr;  // outside any call
    call_thread = PyThreadState_Get();                     // the running call's, from now on
    return call_thread->current_exception != nullptr;
}
}  // namespace detail

namespace {
// Address space set aside for a thread whose first call comes when memory is
// already exhausted: given back just before that thread's data is made, and
// set aside again by the next thread that finds memory to spare. Atomic:
// interpreters with a GIL of their own may start threads at the same time.
std::atomic<void*> g_reserve{nullptr};
constexpr std::size_t kSpare = 256 * 1024;
}  // namespace

void prepare_cxx_runtime() noexcept {
    if (void* spare = std::malloc(kSpare)) {
        std::free(spare);
    } else if (void* reserve = g_reserve.exchange(nullptr)) {
        std::free(reserve);
    } else {
        return;  // no room now: the next call tries again
    }
    (void)std::uncaught_exceptions();  // makes this thread's data
    detail::cxx_ready = true;
    if (!g_reserve.load(std::memory_order_relaxed)) {
        void* fresh = std::malloc(kSpare);
        void* none = nullptr;
        if (fresh && !g_reserve.compare_exchange_strong(none, fresh)) std::free(fresh);
    }
}

namespace {
// A failure without its exception is the frame's own bug, reported as such.
void ensure_error_set() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a step failed without setting an exception");
}
}  // namespace

PyObject* detail::failed_work(PyObject* result) noexcept {
    Py_XDECREF(result);  // a pending exception stands; the result is dropped
    ensure_error_set();
    return nullptr;
}

void set_error_from_cpp_exception() noexcept {
    try {
        throw;
    } catch (const PyErrorSet&) {
        ensure_error_set();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace vf
