// Test-only module: one function of every binding shape the frame supports,
// so the frame's rules can be tested apart from any shipped module.
#include "module_frame/frame.hpp"

#include <cstdlib>

using namespace vf;
using namespace vf::literals;

namespace {

Ref noop(Call&) { return none(); }
Ref first(Call& c) { return borrow(c[0]); }

// Everything bound, as a tuple in declaration order.
template <int N>
Ref bound(Call& c) {
    Ref t = steal(PyTuple_New(N));
    for (int i = 0; i < N; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(c[i]));
    return t;
}

Ref read_const(Call& c) { return c.global("CONST"_n); }
Ref call_sibling(Call& c) { return call(c.global("first"_n), c[0]); }
Ref read_missing(Call& c) { return c.global("missing_mod"_n); }
Ref fail(Call& c) { raise(PyExc_ValueError, c[0]); }

Ref widget_init(Call& c) {
    set_attr(c[0], "size"_n, c[1]);
    return none();
}
Ref widget_area(Call& c) {
    Ref size = attr(c[0], "size"_n);
    return steal(PyNumber_Multiply(size, size));
}

void body(Body& b) {
    b.from_import("typing", {"Any", "Dict", "List", "Optional", "Union"});
    b.import("os");
    b.set("SHOW_WARNINGS", boolean([] {
              const char* v = std::getenv("SHOW_WARNINGS");
              return v && std::string_view(v) == "1";
          }()));
    b.guard(PyExc_ModuleNotFoundError, {"missing_mod"}, "'velmor_probe_missing' is not installed.",
            [&] { b.import_as("velmor_probe_missing", "missing_mod"); });
    if (const char* dep = std::getenv("VELMOR_PROBE_DEP"); dep && *dep == '1')
        b.from_import("velmor_probe_dep", {"VALUE"});
    b.set("CONST", text("first"));

    b.def("noop(a)", nullptr, noop);
    b.def("first(a, b=None)", "Return the first argument.", first);
    b.def("exact(a, b)", nullptr, bound<2>);
    b.def("shapes(a, b=2, *args, c, d=4, **kwargs)", nullptr, bound<6>);
    b.def("kwonly(a, *, b, c=3)", nullptr, bound<3>);
    b.def("with_kwargs(a, **kwargs)", nullptr, bound<2>);
    b.def("take_str(str value: str)", nullptr, first);
    b.def("take_opt_str(str value: Optional[str])", nullptr, first);
    b.def("take_str_text_default(str value: str = 'x')", nullptr, first);
    b.def("take_str_none_default(str value=None)", nullptr, first);
    b.def("take_list(list value: list)", nullptr, first);
    b.def("take_dict(dict value: Optional[Dict[str, Any]] = None)", nullptr, first);
    b.def("take_bool(bool value: bool = True)", nullptr, first);
    b.def("take_int(int value: int)", nullptr, first);
    b.def("take_float(float value: Optional[float] = None)", nullptr, first);
    b.def("take_double(double value: float = 30.0)", nullptr, first);
    b.def("order(int a: int, str b: str)", nullptr, bound<2>);
    b.def("ret_str(x) -> str", nullptr, first);
    b.def("ret_list(x) -> List[int]", nullptr, first);
    b.def("ret_opt_dict(x) -> Optional[Dict[str, int]]", nullptr, first);
    b.def("ret_union(x) -> Optional[Union[str, Dict[str, str]]]", nullptr, first);
    b.def("read_const()", nullptr, read_const);
    b.def("default_const(x=CONST)", nullptr, first);
    b.def("call_sibling(x)", nullptr, call_sibling);
    b.def("read_missing()", nullptr, read_missing);
    b.def("fail(message)", nullptr, fail);

    b.cls("Widget", "A probe class.")
        .def("Widget.__init__(self, int size: int = 1)", nullptr, widget_init)
        .property("Widget.area(self) -> int", nullptr, widget_area)
        .def("Widget.echo(self, str value: str) -> str", nullptr, [](Call& c) { return borrow(c[1]); })
        .make();
}

}  // namespace

VF_BUILTINS("len");
VF_MODULE(velmor_frame_probe, "velmor_frame_probe", "velmor_frame_probe", "Frame probe.", body)
