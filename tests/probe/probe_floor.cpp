// A bare callable type with vectorcall that takes any arguments and returns
// None: what any custom callable type costs to call with them, with no
// binding, boundary or body. The package's functions must be such a type
// (builtin functions cannot carry __annotations__ or bind as methods), so
// this is the floor that the benchmarks hold noop(1) against.
#include "probe_floor.hpp"

namespace {

struct Floor {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};

PyObject* floor_vectorcall(PyObject*, PyObject* const*, size_t, PyObject*) noexcept { Py_RETURN_NONE; }

PyTypeObject FloorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

}  // namespace

void define_floor_probes(vf::Body& b) {
    if (!(FloorType.tp_flags & Py_TPFLAGS_READY)) {
        FloorType.tp_name = "velmor_frame_probe.Floor";
        FloorType.tp_basicsize = sizeof(Floor);
        FloorType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
        FloorType.tp_call = PyVectorcall_Call;
        FloorType.tp_vectorcall_offset = offsetof(Floor, vectorcall);
        if (PyType_Ready(&FloorType) < 0) vf::throw_error();
    }
    Floor* floor = PyObject_New(Floor, &FloorType);
    if (!floor) vf::throw_error();
    floor->vectorcall = floor_vectorcall;
    b.set("floor", vf::steal(reinterpret_cast<PyObject*>(floor)));
}
