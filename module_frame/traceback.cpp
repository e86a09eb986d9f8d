#include "traceback.hpp"

#include <frameobject.h>

namespace vf {

void add_traceback(const char* func, const char* file, int line, PyObject* globals,
                   PyObject** code_cache) {
    if (!PyErr_Occurred()) return;
    // Making the code and frame objects must not see the pending exception.
    PyObject* exc = PyErr_GetRaisedException();
    PyCodeObject* code = code_cache && *code_cache
                             ? reinterpret_cast<PyCodeObject*>(Py_NewRef(*code_cache))
                             : PyCode_NewEmpty(file, func, line);
    PyObject* own_globals = nullptr;
    if (!globals) globals = own_globals = PyDict_New();
    PyFrameObject* frame = nullptr;
    if (code && globals) {
        if (code_cache && !*code_cache) *code_cache = Py_NewRef(reinterpret_cast<PyObject*>(code));
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    Py_XDECREF(code);
    Py_XDECREF(own_globals);
}

}  // namespace vf
