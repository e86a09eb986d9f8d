#include "traceback.hpp"

#include <frameobject.h>

namespace vf {
namespace {

// Made at load: an error path must not have to make a name (memory may be
// what ran out).
PyObject* g_f_trace = nullptr;

// A frame that shows nothing of an earlier error: no locals (a debugger's
// post-mortem may have written some) and no trace function. Never leaves an
// error of its own pending.
bool pristine(PyObject* frame) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* locals = PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame));
    bool clean = locals && PyDict_CheckExact(locals) && PyDict_GET_SIZE(locals) == 0;
    Py_XDECREF(locals);
    if (clean) {
        PyObject* trace = g_f_trace ? PyObject_GetAttr(frame, g_f_trace) : nullptr;
        clean = trace == Py_None;
        Py_XDECREF(trace);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return clean;
}

}  // namespace

bool prepare_tracebacks() noexcept {
    if (!g_f_trace) g_f_trace = PyUnicode_InternFromString("f_trace");  // kept for the process
    return g_f_trace != nullptr;
}

void add_traceback(const char* func, const char* file, int line, PyObject* globals, PyObject** frame_cache) noexcept {
    if (!PyErr_Occurred()) return;
    // A frame made earlier is used again while nothing else holds it (the
    // exceptions that showed it are gone): making one costs more than the
    // rest of raising.
    PyFrameObject* frame = nullptr;
    if (frame_cache && *frame_cache && Py_REFCNT(*frame_cache) == 1 && pristine(*frame_cache))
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
