#include "boundary.hpp"

#include <exception>
#include <new>
#include <stdexcept>

namespace vf {

void set_error_from_cpp_exception() noexcept {
    try {
        throw;
    } catch (const PyErrorSet&) {
        if (!failed()) PyErr_SetString(PyExc_SystemError, "a failure was reported without an exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace vf
