#include "traceback.hpp"

#include <frameobject.h>

namespace vf {

void add_traceback(const char* func, const char* file, int line, PyObject* globals,
                   PyObject** frame_cache) {
    if (!PyErr_Occurred()) return;
    // A frame made earlier is used again while nothing else holds it (the
    // exceptions that showed it are gone): making one costs more than the
    // rest of raising.
    PyFrameObject* frame = nullptr;
    if (frame_cache && *frame_cache && Py_REFCNT(*frame_cache) == 1)
        frame = reinterpret_cast<PyFrameObject*>(Py_NewRef(*frame_cache));
    if (!frame) {
        // Making the code and frame objects must not see the pending exception.
        PyObject* exc = PyErr_GetRaisedException();
        PyCodeObject* code = PyCode_NewEmpty(file, func, line);
        PyObject* own_globals = nullptr;
        if (!globals) globals = own_globals = PyDict_New();
        if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        Py_XDECREF(code);
        Py_XDECREF(own_globals);
        if (frame && frame_cache) Py_XSETREF(*frame_cache, Py_NewRef(reinterpret_cast<PyObject*>(frame)));
    }
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace vf
