#include "boundary.hpp"

#include <exception>
#include <new>
#include <stdexcept>

namespace vf {

namespace detail {
__thread bool body_failed __attribute__((tls_model("initial-exec"))) = false;
}  // namespace detail

void ensure_error_set() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a step failed without setting an exception");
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
