#include "calls.hpp"

namespace vf {

// PyErrorSet carries no detail, so the Python exception must already be pending; without one,
// boundary reports a SystemError.
void throw_error() { throw PyErrorSet{}; }

Ref detail::attr_or_now(Obj obj, PyObject* name, Obj fallback) {
    if (skip(obj, fallback)) return Ref();
    record_attribute(obj.p, name);
    PyObject* r;
    if (!ok(PyObject_GetOptionalAttr(obj.p, name, &r))) return Ref();
    return r ? steal(r) : borrow(fallback.p);
}

// PyObject_RichCompareBool, step by step, so that the truth of what the
// comparison gives is recorded too: an object equals itself without asking.
int detail::recorded_compare_bool(PyObject* a, PyObject* b, int op) {
    if (a == b) {
        if (op == Py_EQ) return 1;
        if (op == Py_NE) return 0;
    }
    record_compare(a, b, op);
    PyObject* result = PyObject_RichCompare(a, b, op);
    if (!result) return -1;
    int truth;
    if (PyBool_Check(result)) {
        truth = result == Py_True;
    } else {
        record_truth(result);
        truth = PyObject_IsTrue(result);
    }
    Py_DECREF(result);
    return truth;
}

// --- Args -------------------------------------------------------------------

Args::Args() : positional_(steal(PyList_New(0))) {}

Args& Args::pos(Obj value) {
    if (!skip(positional_, value)) ok(PyList_Append(positional_.ptr(), value.p));
    return *this;
}

Args& Args::star(Obj iterable) {
    if (skip(positional_, iterable)) return *this;
    record_list_of(iterable.p);
    Ref items = steal(PySequence_List(iterable.p));
    if (items) {
        Py_ssize_t end = PyList_GET_SIZE(positional_.ptr());
        ok(PyList_SetSlice(positional_.ptr(), end, end, items.ptr()));
    }
    return *this;
}

Args& Args::kw(PyObject* name, Obj value) {
    if (!skip(value)) keywords_.push_back({borrow(name), borrow(value.p)});
    return *this;
}

Args& Args::star_star(Obj mapping) {
    if (!skip(mapping)) keywords_.push_back({Ref(), borrow(mapping.p)});
    return *this;
}

namespace {
// One keyword into the call's dict, as the call statement merges them.
bool merge_keyword(PyObject* kwargs, PyObject* callable, PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
    }
    int had = PyDict_Contains(kwargs, name);
    if (had < 0) return false;
    if (had) {
        Ref where = steal(_PyObject_FunctionStr(callable));
        if (where) PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", where.ptr(), name);
        return false;
    }
    return PyDict_SetItem(kwargs, name, value) == 0;
}

bool merge_mapping(PyObject* kwargs, PyObject* callable, PyObject* mapping) {
    if (recording_now() && !PyDict_CheckExact(mapping)) {  // its keys() and its items
        record_attribute(mapping, Interned<"keys">::get());
        record_item(mapping, Dunder::getitem);
    }
    Ref keys = steal(PyMapping_Keys(mapping));
    if (!keys) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            Ref where = steal(_PyObject_FunctionStr(callable));
            if (where)
                PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", where.ptr(),
                             Py_TYPE(mapping)->tp_name);
        }
        return false;
    }
    Ref it = steal(PyObject_GetIter(keys.ptr()));
    if (!it) return false;
    while (Ref key = steal(PyIter_Next(it.ptr()))) {
        Ref value = steal(PyObject_GetItem(mapping, key.ptr()));
        if (!value || !merge_keyword(kwargs, callable, key.ptr(), value.ptr())) return false;
    }
    return !PyErr_Occurred();
}
}  // namespace

Ref Args::pass_to(Obj callable) {
    if (skip(callable, positional_)) return Ref();
    Ref kwargs;
    if (!keywords_.empty()) {
        kwargs = steal(PyDict_New());
        if (!kwargs) return Ref();
        for (const auto& [name, value] : keywords_) {
            bool merged = name ? merge_keyword(kwargs.ptr(), callable.p, name.ptr(), value.ptr())
                               : merge_mapping(kwargs.ptr(), callable.p, value.ptr());
            if (!merged) return Ref();
        }
    }
    Ref args = steal(PyList_AsTuple(positional_.ptr()));
    if (!args) return Ref();
    record_unary(callable.p, Dunder::call);
    return steal(PyObject_Call(callable.p, args.ptr(), kwargs.ptr()));
}

// --- raising ------------------------------------------------------------------

Ref raise_object(Obj exc) {
    if (skip(exc)) return Ref();
    // As the raise statement: an exception instance is raised as it is, an
    // exception class is called with no arguments, anything else is refused.
    if (PyExceptionInstance_Check(exc.p)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.p)), exc.p);
        return Ref();
    }
    if (PyExceptionClass_Check(exc.p)) {
        Ref instance = steal(PyObject_CallNoArgs(exc.p));
        if (!instance) return Ref();
        if (!PyExceptionInstance_Check(instance.ptr())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", exc.p,
                         Py_TYPE(instance.ptr())->tp_name);
            return Ref();
        }
        PyErr_SetObject(exc.p, instance.ptr());
        return Ref();
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return Ref();
}

Ref detail::raise_now(Obj type, Obj message) {
    // `raise type(message)`: the instance is made first, so a message that is
    // a tuple stays one argument, and any callable is called as Python would.
    return raise_object(call{type, message});
}

Ref detail::raise_text_now(Obj type, const char* message) {
    if (skip(type)) return Ref();
    return raise_now(type, text(message));
}

Ref detail::raise_from_now(Obj type, Obj message, Obj cause) {
    if (skip(type, message, cause)) return Ref();
    Ref exc = call{type, message};
    if (!exc) return Ref();
    if (!PyExceptionInstance_Check(exc.ptr())) return raise_object(exc);
    // As `raise X from e` inside `except`: both the cause and the context.
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.p));
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.p));
    PyErr_SetRaisedException(exc.release());
    return Ref();
}

}  // namespace vf
