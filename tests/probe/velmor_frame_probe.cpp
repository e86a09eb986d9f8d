// Test-only module: one function of every binding shape the frame supports,
// so the frame's rules can be tested apart from any shipped module. The
// statement helpers have probe functions of their own (probe_statements.cpp).
#include "module_frame/frame.hpp"

#include <cstdlib>
#include <cstring>

#include "probe_floor.hpp"
#include "probe_statements.hpp"

using namespace vf;
using namespace vf::literals;

namespace {

VF_DEF(noop, "noop(a)", nullptr, ([[maybe_unused]] PyObject* a)) { return none(); }

VF_DEF(first, "first(a, b=None)", "Return the first argument.", (PyObject* a, [[maybe_unused]] PyObject* b)) {
    return borrow(a);
}

VF_DEF(exact, "exact(a, b)", nullptr, (PyObject* a, PyObject* b)) { return steal(PyTuple_Pack(2, a, b)); }

VF_DEF(shapes, "shapes(a, b=2, *args, c, d=4, **kwargs)", nullptr,
       (PyObject* a, PyObject* b, PyObject* args, PyObject* c, PyObject* d, PyObject* kwargs)) {
    return steal(PyTuple_Pack(6, a, b, args, c, d, kwargs));
}

VF_DEF(kwonly, "kwonly(a, *, b, c=3)", nullptr, (PyObject* a, PyObject* b, PyObject* c)) {
    return steal(PyTuple_Pack(3, a, b, c));
}

VF_DEF(with_kwargs, "with_kwargs(a, **kwargs)", nullptr, (PyObject* a, PyObject* kwargs)) {
    return steal(PyTuple_Pack(2, a, kwargs));
}

// One body for every typed-parameter probe: the value as the body sees it.
#define VF_PROBE_TAKE(NAME, SIGNATURE) \
    VF_DEF(NAME, SIGNATURE, nullptr, (PyObject* value)) { return borrow(value); }
VF_PROBE_TAKE(take_str, "take_str(str value: str)")
VF_PROBE_TAKE(take_opt_str, "take_opt_str(str value: Optional[str])")
VF_PROBE_TAKE(take_str_text_default, "take_str_text_default(str value: str = 'x')")
VF_PROBE_TAKE(take_str_none_default, "take_str_none_default(str value=None)")
VF_PROBE_TAKE(take_list, "take_list(list value: list)")
VF_PROBE_TAKE(take_dict, "take_dict(dict value: Optional[Dict[str, Any]] = None)")
VF_PROBE_TAKE(take_int, "take_int(int value: int)")
VF_PROBE_TAKE(take_float, "take_float(float value: Optional[float] = None)")
VF_PROBE_TAKE(ret_str, "ret_str(value) -> str")
VF_PROBE_TAKE(ret_list, "ret_list(value) -> List[int]")
VF_PROBE_TAKE(ret_opt_dict, "ret_opt_dict(value) -> Optional[Dict[str, int]]")
VF_PROBE_TAKE(ret_union, "ret_union(value) -> Optional[Union[str, Dict[str, str]]]")
#undef VF_PROBE_TAKE

// Typed parameters that take None too, named with stray blanks around them.
VF_DEF_NONE_TOO(take_none_too, "take_none_too(str a: str, list b: list)", nullptr, " a  b",
                (PyObject* a, PyObject* b)) {
    return make_list{a, b};
}
// Loaded only under VELMOR_PROBE_MISMATCH=2: `b` has no type to take None.
VF_DEF_NONE_TOO(bad_none_too, "bad_none_too(str a: str, b)", nullptr, "a b", (PyObject* a, PyObject* b)) {
    return make_list{a, b};
}

VF_DEF(take_bool, "take_bool(bool value: bool = True)", nullptr, (bool value)) { return boolean(value); }
VF_DEF(take_double, "take_double(double value: float = 30.0)", nullptr, (double value)) { return real(value); }

VF_DEF(order, "order(int a: int, str b: str)", nullptr, (PyObject* a, PyObject* b)) {
    return steal(PyTuple_Pack(2, a, b));
}

VF_DEF(read_const, "read_const()", nullptr, ()) { return scope.global("CONST"_n); }
VF_DEF(default_const, "default_const(x=CONST)", nullptr, (PyObject* x)) { return borrow(x); }
VF_DEF(call_sibling, "call_sibling(x)", nullptr, (PyObject* x)) { return call{scope.global("first"_n), x}; }
VF_DEF(read_missing, "read_missing()", nullptr, ()) { return scope.global("missing_mod"_n); }
VF_DEF(fail, "fail(message)", nullptr, (PyObject* message)) { return raise{PyExc_ValueError, message}; }
// raise through a module name, which a caller may rebind to anything
VF_DEF(fail_through, "fail_through(message)", nullptr, (PyObject* message)) {
    return raise{scope.global("ValueError"_n), message};
}
// A failed call passing through: the rest of the body must not run.
VF_DEF(pass_through, "pass_through(f, log: list)", nullptr, (PyObject* f, PyObject* log)) {
    Ref r = call{f};
    call_method{log, "append"_n, "after"_n};
    return r;
}

// A body whose parameters disagree with its signature line: defined only on
// request, to show that the module's loading refuses it.
// A loop over any iterable that runs no Python code of its own.
VF_DEF(count_items, "count_items(iterable)", nullptr, (PyObject* iterable)) {
    long long n = 0;
    for (Ref item : iterate(iterable)) ++n;
    return failed() ? Ref() : integer(n);
}

// The same loop as a fast path that takes a ValueError of the iterable as
// an input it does not take ("declined"); anything else the iterable
// raises is the caller's.
Guard g_count_path{"velmor_frame_probe.count_items_fast", {}};
VF_DEF(count_items_fast, "count_items_fast(iterable)", nullptr, (PyObject* iterable)) {
    long long n = 0;
    if (!fast::attempt(g_count_path, [&] {
            for (Ref item : iterate(iterable)) ++n;
            return !fast::declines_on(PyExc_ValueError) && !failed();
        }))
        return text("declined");
    return failed() ? Ref() : integer(n);
}

VF_DEF(mismatched, "mismatched(a, b)", nullptr, (PyObject* b, [[maybe_unused]] PyObject* a)) { return borrow(b); }

VF_DEF(widget_init, "Widget.__init__(self, int size: int = 1)", nullptr, (PyObject* self, PyObject* size)) {
    set_attr{self, "size"_n, size};
    return none();
}
VF_DEF(widget_area, "Widget.area(self) -> int", nullptr, (PyObject* self)) {
    Ref size = attr(self, "size"_n);
    return multiply{size, size};
}
VF_DEF(widget_echo, "Widget.echo(self, str value: str) -> str", nullptr,
       ([[maybe_unused]] PyObject* self, PyObject* value)) {
    return borrow(value);
}

// A fast path of the probe's own, guarded by names of every kind: a module
// constant, a built-in, a module attribute and a class attribute. `mode`
// picks what the fast path does: "ok" gives the steps' result, "differs" a
// different one, "decline" declines, and "value", "memory", "interrupt"
// raise ValueError, MemoryError, KeyboardInterrupt. With "warn" both the
// fast path and the steps warn "echo"; with "fast warns" only the fast path
// does, and with "warn, decline" it does and then declines.
Guard g_probe_path{"velmor_frame_probe.fast_echo", {"CONST", "len", "os.getcwd", "Widget.area"}};
long g_fast_runs = 0;

VF_DEF(fast_echo, "fast_echo(x, mode='ok')", nullptr, (PyObject* x, PyObject* mode)) {
    return fast::either(
        g_probe_path,
        [&](Ref& out) {
            if (mode == "ok"_n) {  // the default, interned: the guard's cost alone
                ++g_fast_runs;
                out = borrow(x);
                return true;
            }
            auto is = [&](const char* m) {
                return PyUnicode_Check(mode) && PyUnicode_CompareWithASCIIString(mode, m) == 0;
            };
            if (is("decline")) return false;
            if ((is("warn") || is("fast warns") || is("warn, decline")) &&
                !ok(PyErr_WarnEx(PyExc_UserWarning, "echo", 1)))
                return true;
            if (is("warn, decline")) return false;
            if (is("value")) return !raise{PyExc_ValueError, "fast path bug"};
            if (is("memory")) return !raise{PyExc_MemoryError, "no memory"};
            if (is("interrupt")) return !raise{PyExc_KeyboardInterrupt, "interrupted"};
            ++g_fast_runs;
            out = is("differs") ? steal(PyTuple_Pack(2, x, x)) : borrow(x);
            return true;
        },
        [&] {
            run(scope.global("CONST"_n));
            run(call{scope.global("len"_n), "x"_n});
            run(call{attr(scope.global("os"_n), "getcwd"_n)});
            if (PyUnicode_Check(mode) && PyUnicode_CompareWithASCIIString(mode, "warn") == 0 &&
                !ok(PyErr_WarnEx(PyExc_UserWarning, "echo", 1)))
                return Ref();
            return borrow(x);
        });
}

// Fast paths whose guards leave out a name, an attribute, or the dunder of
// an item access that their steps read: under strict mode every call
// fails, naming what is missing.
Guard g_missing_name{"velmor_frame_probe.fast_missing_name", {"os.getcwd"}};
Guard g_missing_attribute{"velmor_frame_probe.fast_missing_attribute", {"len", "os"}};
Guard g_missing_operator{"velmor_frame_probe.fast_missing_operator", {}};
Ref read_names_steps(Scope& scope, PyObject* x) {
    run(call{scope.global("len"_n), "x"_n});
    run(call{attr(scope.global("os"_n), "getcwd"_n)});
    return borrow(x);
}
VF_DEF(fast_missing_name, "fast_missing_name(x)", nullptr, (PyObject* x)) {
    return fast::either(
        g_missing_name,
        [&](Ref& out) {
            out = borrow(x);
            return true;
        },
        [&] { return read_names_steps(scope, x); });
}
VF_DEF(fast_missing_attribute, "fast_missing_attribute(x)", nullptr, (PyObject* x)) {
    return fast::either(
        g_missing_attribute,
        [&](Ref& out) {
            out = borrow(x);
            return true;
        },
        [&] { return read_names_steps(scope, x); });
}

// x[0], the steps of a fast path whose guard declares nothing.
VF_DEF(fast_missing_operator, "fast_missing_operator(x)", nullptr, (PyObject* x)) {
    return fast::either(
        g_missing_operator,
        [&](Ref& out) {
            out = borrow(x);
            return true;
        },
        [&] {
            run(item{x, integer(0)});
            return borrow(x);
        });
}

// How often the probe's fast path gave the result.
VF_DEF(fast_runs, "fast_runs()", nullptr, ()) { return steal(PyLong_FromLong(g_fast_runs)); }
// Fast paths of the whole package on or off; gives the previous state.
VF_DEF(set_fast_paths, "set_fast_paths(bool on: bool)", nullptr, (bool on)) {
    const bool was = fast::enabled();
    fast::set_enabled(on);
    return boolean(was);
}
// The tests' strict mode on or off; gives the previous state.
VF_DEF(set_strict, "set_strict(bool on: bool)", nullptr, (bool on)) {
    const bool was = fast::strict();
    fast::set_strict(on);
    return boolean(was);
}
// {function: its guard's links} for every fast path of the loaded modules
// (velmor_data._strict.guarded_paths gives their paths).
VF_DEF(declared_fast_paths, "declared_fast_paths()", nullptr, ()) { return declared_guards(); }
// The loading's version check, against any runtime version (hexversion).
VF_DEF(version_check, "version_check(str import_path, int runtime_version)", nullptr,
       (PyObject* import_path, PyObject* runtime_version)) {
    const char* path = PyUnicode_AsUTF8(import_path);
    unsigned long runtime = PyLong_AsUnsignedLong(runtime_version);
    if (!path || failed() || !ok(warn_on_version_mismatch(path, runtime))) return Ref();
    return none();
}
// Whether the package's dict watcher is registered in this interpreter.
VF_DEF(watching, "watching()", nullptr, ()) { return boolean(watch::active()); }

void body(Body& b) {
    b.from_import("typing", {"Any", "Dict", "List", "Optional", "Union"});
    b.import("os");
    b.show_warnings_from_environment();
    b.guarded_import(PyExc_ModuleNotFoundError, {"missing_mod"}, "'velmor_probe_missing' is not installed.",
                     [&] { b.import_as("velmor_probe_missing", "missing_mod"); });
    // VELMOR_PROBE_DEP=1 imports a module of the test's before the functions
    // are made, =late after the fast paths' guards are declared.
    const char* dep = std::getenv("VELMOR_PROBE_DEP");
    if (dep && std::strcmp(dep, "1") == 0) b.from_import("velmor_probe_dep", {"VALUE"});
    b.set("CONST", text("first"));
    if (const char* bad = std::getenv("VELMOR_PROBE_MISMATCH"); bad) b.def(*bad == '1' ? mismatched : bad_none_too);

    for (const Def* d : {&noop,
                         &first,
                         &exact,
                         &shapes,
                         &kwonly,
                         &with_kwargs,
                         &take_str,
                         &take_opt_str,
                         &take_str_text_default,
                         &take_str_none_default,
                         &take_none_too,
                         &take_list,
                         &take_dict,
                         &take_bool,
                         &take_int,
                         &take_float,
                         &take_double,
                         &order,
                         &ret_str,
                         &ret_list,
                         &ret_opt_dict,
                         &ret_union,
                         &read_const,
                         &default_const,
                         &call_sibling,
                         &read_missing,
                         &fail,
                         &fail_through,
                         &pass_through,
                         &fast_echo,
                         &fast_missing_name,
                         &fast_missing_attribute,
                         &fast_missing_operator,
                         &fast_runs,
                         &set_fast_paths,
                         &set_strict,
                         &declared_fast_paths,
                         &version_check,
                         &watching})
        b.def(*d);
    b.def(count_items);
    b.def(count_items_fast);

    b.cls("Widget", "A probe class.").def(widget_init).property(widget_area).def(widget_echo).make();
    for (Guard* g : {&g_count_path, &g_probe_path, &g_missing_name, &g_missing_attribute, &g_missing_operator})
        g->declare(b.globals());
    if (dep && std::strcmp(dep, "late") == 0) b.from_import("velmor_probe_dep", {"VALUE"});

    define_statement_probes(b);
    define_floor_probes(b);
}

}  // namespace

VF_BUILTINS("len");
VF_MODULE(velmor_frame_probe, "velmor_frame_probe", "velmor_frame_probe", "Frame probe.", body)
