// One probe function per statement helper of the frame, each the C++ twin of
// a few lines of Python (written above it), so the tests can hold the two
// side by side.
#include "probe_statements.hpp"

using namespace vf;
using namespace vf::literals;

namespace {

// def try_lookup(action, class_name, log):
//     try:
//         log.append(action())
//     except <the module name class_name> as e:   # looked up only after the error
//         log.append(("caught", e))
//         return "handled"
//     return "done"
VF_DEF(try_lookup, "try_lookup(action, class_name, list log)", nullptr,
       (PyObject* action, PyObject* class_name, PyObject* log)) {
    Ref outcome = text("done");
    try_except([&] { call_method{log, "append"_n, call{action}}; }, [&] { return scope.global(class_name); },
               [&](PyObject* error) {
                   call_method{log, "append"_n, steal(PyTuple_Pack(2, "caught"_n, error))};
                   outcome = text("handled");
               });
    return outcome;
}

// def try_reraise(action):
//     try:
//         return action()
//     except KeyError as e:
//         raise ValueError("converted") from e
VF_DEF(try_reraise, "try_reraise(action)", nullptr, (PyObject* action)) {
    Ref result;
    try_except([&] { result = call{action}; }, [&] { return scope.global("KeyError"_n); },
               [&](PyObject* error) { raise_from{scope.global("ValueError"_n), text("converted"), error}; });
    return result;
}

// def with_probe(manager, action):
//     with manager as value:
//         return action(value)
VF_DEF(with_probe, "with_probe(manager, action)", nullptr, (PyObject* manager, PyObject* action)) {
    Ref result = none();  // a suppressed error falls through to the end
    with(manager, [&](PyObject* value) {
        if (Ref r = call{action, value}) result = std::move(r);
    });
    return result;
}

// def iterate_probe(iterable, stop=None):
//     out = []
//     for item in iterable:
//         if item == stop:
//             break
//         out.append(item)
//     return out
VF_DEF(iterate_probe, "iterate_probe(iterable, stop=None)", nullptr, (PyObject* iterable, PyObject* stop)) {
    Ref out = steal(PyList_New(0));
    for (Ref element : iterate(iterable)) {
        if (equals_or_throw{element, stop}) break;
        call_method{out, "append"_n, element};
    }
    return out;
}

// def unpack_pair(value):
//     a, b = value
//     return (b, a)
VF_DEF(unpack_pair, "unpack_pair(value)", nullptr, (PyObject* value)) {
    auto [a, b] = unpack<2>(value);
    if (!a) return Ref();
    return steal(PyTuple_Pack(2, b.get(), a.get()));
}

// a, b, c = value, with the binding-style messages
VF_DEF(unpack_three, "unpack_three(value)", nullptr, (PyObject* value)) {
    auto [a, b, c] = unpack<3>(value, Unpacking::Binding);
    if (!a) return Ref();
    return steal(PyTuple_Pack(3, a.get(), b.get(), c.get()));
}

// def call_with(f, args, flag, extra):
//     kwargs = {"x": 1} if flag else {}
//     return f(*args, **kwargs, **extra)
VF_DEF(call_with, "call_with(f, args, bool flag: bool, extra)", nullptr,
       (PyObject* f, PyObject* args, bool flag, PyObject* extra)) {
    return Args().star(args).kw_if(flag, "x"_n, integer(1)).star_star(extra).pass_to(f);
}

// def fstring_probe(x):
//     return f"<{x}|{x!r}|{x!s}|{x:>6}>"
VF_DEF(fstring_probe, "fstring_probe(x)", nullptr, (PyObject* x)) {
    return fstring({"<"_n, x, "|"_n, repr_field(x), "|"_n, str_field(x), "|"_n, field(x, ">6"), ">"_n});
}

// def fstring_long(x, y, z):
//     return f"{x}-{y}-{z}-{x}-{y}-{z}-{x}-{y}-{z}"
VF_DEF(fstring_long, "fstring_long(x, y, z)", nullptr, (PyObject* x, PyObject* y, PyObject* z)) {
    return fstring({x, "-"_n, y, "-"_n, z, "-"_n, x, "-"_n, y, "-"_n, z, "-"_n, x, "-"_n, y, "-"_n, z});
}

// def getattr_probe(obj, name):
//     return getattr(obj, name, "missing")
VF_DEF(getattr_probe, "getattr_probe(obj, name)", nullptr, (PyObject* obj, PyObject* name)) {
    return attr_or{obj, name, "missing"_n};
}

// def assert_probe(x):
//     assert x, f"bad {x!r}"
//     return x
VF_DEF(assert_probe, "assert_probe(x)", nullptr, (PyObject* x)) {
    assert_that([&] { return is_true_or_throw(x); }, [&] { return fstring({"bad "_n, repr_field(x)}); });
    return borrow(x);
}

// class Shape(ABC):
//     @abstractmethod
//     def area(self): ...
// class Square(Shape):
//     sides = 4
//     scale = lambda side: side * side
//     def __init__(self, side): self.side = side
//     def area(self): return type(self).scale(self.side)
VF_DEF(shape_area, "Shape.area(self)", nullptr, ([[maybe_unused]] PyObject* self)) { return none(); }
VF_LAMBDA(square_scale, "Square.<lambda>(side)", (PyObject* side)) { return multiply{side, side}; }
VF_DEF(square_init, "Square.__init__(self, side)", nullptr, (PyObject* self, PyObject* side)) {
    set_attr{self, "side"_n, side};
    return none();
}
VF_DEF(square_area, "Square.area(self)", nullptr, (PyObject* self)) {
    return call{attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), "scale"_n), attr(self, "side"_n)};
}

// def operands(f, d):
//     return f(d["a"], d["b"])
VF_DEF(operands, "operands(f, d)", nullptr, (PyObject* f, PyObject* d)) {
    return call{f, item{d, "a"_n}, item{d, "b"_n}};
}

// def append_to(items, x):
//     items.append(x)
//     return items
VF_DEF(append_to, "append_to(items, x)", nullptr, (PyObject* items, PyObject* x)) {
    append(items, x);
    return borrow(items);
}

// def mapping_get(mapping, key):
//     return mapping.get(key)
VF_DEF(mapping_get, "mapping_get(mapping, key)", nullptr, (PyObject* mapping, PyObject* key)) {
    return get_or_none(mapping, key);
}

// def pair(a, f):
//     return [a, f()]
VF_DEF(pair, "pair(a, f)", nullptr, (PyObject* a, PyObject* f)) { return make_list{a, call{f}}; }

// def at_most(a, b):
//     return a <= b
VF_DEF(at_most, "at_most(a, b)", nullptr, (PyObject* a, PyObject* b)) { return rich_compare{a, b, Py_LE}; }

// def branch(x, log):
//     if x:
//         log.append("then")
//     return "done"
VF_DEF(branch, "branch(x, log)", nullptr, (PyObject* x, PyObject* log)) {
    if (is_true(x)) append(log, "then"_n);
    return text("done");
}

}  // namespace

void define_statement_probes(Body& b) {
    for (const Def* d : {&try_lookup, &try_reraise, &with_probe, &iterate_probe, &unpack_pair, &unpack_three,
                         &call_with, &fstring_probe, &fstring_long, &getattr_probe, &assert_probe, &operands,
                         &append_to, &mapping_get, &pair, &at_most, &branch})
        b.def(*d);

    b.from_import("abc", {"ABC", "abstractmethod"});
    Ref abc_base = b.get("ABC");
    Ref abstract = b.get("abstractmethod");
    Ref shape = b.cls("Shape", nullptr, {abc_base.get()}).def(shape_area, {abstract.get()}).make();
    b.cls("Square", "A square.", {shape.get()})
        .set("sides", integer(4))
        .set("scale", b.function(square_scale))
        .def(square_init)
        .def(square_area)
        .make();
}
