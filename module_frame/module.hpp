// Loading a module: multi-phase init (create, exec) with the per-process
// record of the module object and the loading interpreter, and the Body a
// module file fills in, statement by statement, in source order.
//
//   void body(vf::Body& b) {
//       b.from_import("typing", {"Optional"});
//       b.import_as("pandas", "pd");
//       b.set("DAILY_FREQ", vf::text("1D"));
//       b.def(is_intraday_freq);            // declared with VF_DEF beside its body
//   }
//   VF_MODULE(_clockwork, "velmor_data._clockwork", "velmor_data/_clockwork",
//             "Shared time/index helpers for historical data channels.", body)
//
// Module bodies run once, at load: each statement that fails ends the load
// with its exception (frame.hpp's rare path is the load's normal one).
#pragma once

#include "calls.hpp"
#include "function.hpp"

#include <initializer_list>

namespace vf {

class Body;

// Everything the loader knows of one module; one static record per module
// library. Plain data only, so that the CPython definition at its start can be
// mapped back to it.
struct ModuleRecord {
    PyModuleDef def;
    const char* import_path;     // "velmor_data._clockwork"
    const char* traceback_file;  // "velmor_data/_clockwork"
    const char* doc;             // nullptr: the module's __doc__ is None
    void (*body)(Body&);
    const char* const* builtins;  // built-in names the functions use, null-terminated
    PyModuleDef_Slot slots[4];
    // The per-process record. `loaded` owns its reference: the module object
    // handed out again by a later import must still exist then.
    long long interpreter_id;
    PyObject* loaded;
};

PyObject* module_init(ModuleRecord& record);

// The RuntimeWarning of a module loaded into another interpreter version than
// the one this build was compiled for; `runtime_version` as `Py_Version`
// gives it. -1 when the warning was turned into an error.
int warn_on_version_mismatch(const char* import_path, unsigned long runtime_version) noexcept;

class ClassBuilder;

class Body {
public:
    Body(ModuleRecord& record, PyObject* module);

    PyObject* module() const { return module_; }
    PyObject* globals() const { return globals_; }

    // name = value
    void set(const char* name, const Ref& value);
    // A module name, as a function body would see it (NameError if unbound).
    Ref get(const char* name) const;

    // import a.b.c           -> binds a
    void import(const char* dotted);
    // import a.b.c as name   -> binds name to a.b.c
    void import_as(const char* dotted, const char* as);
    // import a, b.c as name, ...   -> each as one of the two above
    void import(std::initializer_list<const char*> modules);
    // from [.]*module import name, ...   (level: number of leading dots)
    void from_import(const char* module, std::initializer_list<const char*> names, int level = 0);

    // SHOW_WARNINGS = os.environ.get("SHOW_WARNINGS", "0") == "1"
    void show_warnings_from_environment();

    // try: statements()  except <caught>: bind none_names to None, and warn
    // `message` when the module's SHOW_WARNINGS is true. Other exceptions
    // end the loading. "Any exception" is PyExc_Exception: an interrupt
    // (KeyboardInterrupt, SystemExit) always ends the loading.
    template <class Statements>
    void guarded_import(PyObject* caught, std::initializer_list<const char*> none_names, const char* message,
                        Statements&& statements) {
        try {
            statements();
        } catch (const PyErrorSet&) {}
        if (!PyErr_Occurred()) return;
        if (!PyErr_ExceptionMatches(caught)) throw_error();
        PyErr_Clear();
        guarded_import_failed(none_names, message);
    }

    // def: makes the function (defaults evaluated now) and binds its name.
    Ref def(const Def& declaration);
    // A function object that is not bound in the module (methods, callbacks).
    Ref function(const Def& declaration);

    // class Name(*bases, metaclass=...): ...   The metaclass and namespace are
    // worked out as the class statement does, before the class body runs.
    ClassBuilder cls(const char* name, const char* doc, std::initializer_list<PyObject*> bases = {},
                     PyObject* metaclass = nullptr);

private:
    void guarded_import_failed(std::initializer_list<const char*> none_names, const char* message);
    Ref import_module(const char* name, PyObject* fromlist, int level);

    ModuleRecord& record_;
    PyObject* module_;
    PyObject* globals_;
    PyObject* module_name_;
};

class ClassBuilder {
public:
    ClassBuilder(Body& body, const char* name, const char* doc, std::initializer_list<PyObject*> bases,
                 PyObject* metaclass);
    // def inside the class body; the signature line names "Class.method".
    // `decorators` apply innermost first, as written bottom-up above a def.
    ClassBuilder& def(const Def& declaration, std::initializer_list<PyObject*> decorators = {});
    // @property over a method declared the same way.
    ClassBuilder& property(const Def& declaration);
    // A class attribute.
    ClassBuilder& set(const char* name, const Ref& value);
    // Creates the class and binds it in the module.
    Ref make();

private:
    Body& body_;
    const char* name_;
    Ref bases_;      // as given
    Ref metaclass_;  // worked out
    Ref ns_;         // from __prepare__
    Ref kwds_;
};

}  // namespace vf

#define VF_BUILTINS(...) static const char* const vf_builtins_[] = {__VA_ARGS__ __VA_OPT__(, ) nullptr}

// Defines the module's record and its PyInit_<SHORT> entry. Use VF_BUILTINS
// first to list the built-in names its functions use.
#define VF_MODULE(SHORT, IMPORT_PATH, TRACEBACK_FILE, DOC, BODY)                                         \
    static vf::ModuleRecord vf_record_ = {                                                               \
        {PyModuleDef_HEAD_INIT}, IMPORT_PATH, TRACEBACK_FILE, DOC, BODY, vf_builtins_, {}, -1, nullptr}; \
    PyMODINIT_FUNC PyInit_##SHORT(void) noexcept { return vf::module_init(vf_record_); }
