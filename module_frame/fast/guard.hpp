// What a fast path stands in for, declared beside it: the names and
// attributes its literal steps would look up at call time, recorded when the
// module loads, and one check that every one of them still resolves to the
// object recorded.
//
//   // beside the fast path:
//   Guard g_event_grid{"velmor_data.from_bqia.barfeed.get_event_metadata",
//                      {"pd.DataFrame", "pd.Timestamp.second", "round_event_datetime", "timedelta",
//                       "velmor_data.from_bqia.ecocal:dt.timedelta"}};
//   ...
//   // in the module body, after the names exist:
//   g_event_grid.declare(b.globals());
//
// A path is a module name, looked up as a body looks it up (the namespace,
// then the built-ins), then attributes: an attribute of a module is read from
// the module's namespace; an attribute of a class is what the class's
// instances find through its MRO (a method lookup on a frame of that class).
// "module:path" looks the path up in that loaded module's namespace instead
// (the steps call a function of another module, which looks it up there).
//
// `holds()` compares the package's epoch with the one of its last full check
// (a load and a compare when nothing changed); when a watched namespace or
// class has changed since, it resolves every path again, comparing by
// identity. Without watchers it resolves every time.
#pragma once

#include "../ref.hpp"
#include "../watch.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vf {

class Guard {
public:
    // `where` names the function whose steps the fast path replaces; `needs`
    // the entries of the bound internals it calls (fast/internals.hpp).
    Guard(const char* where, std::initializer_list<const char*> paths, const char* needs = "")
        : where_(where), needs_(needs), declared_(paths) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // At load, with the namespace of the module whose body declares it. A
    // path that does not resolve now turns the fast path off for good (and
    // fails the load under the strict mode of the tests), as does a need
    // that this release of its package lacks. Throws on a failed
    // step of its own (the load fails).
    void declare(PyObject* globals);

    // True when everything declared is what was recorded. False, with an
    // exception pending, only when a lookup itself raised.
    bool holds() noexcept {
        if (stamp_ == watch::epoch()) {
            for (PyObject* m : modules_)
                if (!Py_IS_TYPE(m, &PyModule_Type)) return recheck();
            return true;
        }
        return recheck();
    }

    // True when `obj` carries an attribute of its own (an instance __dict__
    // entry) named like one declared here for its class: `frame.apply = f`
    // shadows the method for the steps' lookup, whatever the class holds.
    // True, with the exception pending, when the lookup itself raised.
    bool shadowed(PyObject* obj) const noexcept;

    // The object recorded at load for a declared path or one of its prefixes
    // (borrowed, lives as long as the process); throws when undeclared.
    PyObject* loaded(const char* path) const;
    const char* where() const noexcept { return where_.c_str(); }
    // Why the fast path is off for good, or empty while it may run.
    const std::string& off() const noexcept { return off_; }
    // [(parent, namespace, name, value, path, declared), ...] in declaration
    // order: what the tests' strict mode holds the steps' lookups against
    // (velmor_data._strict); declared is false for a prefix on the way only.
    Ref links() const;

private:
    struct Link {
        int parent;          // index of the link it is an attribute of, or -1
        PyObject* globals;   // the namespace (and built-ins) its first name is looked up in
        PyObject* builtins;
        PyObject* name;      // interned
        PyObject* value;     // recorded at load (owned for the process)
        std::string path;
        bool declared = false;  // a path of the declaration, not only a prefix of one
    };
    bool recheck() noexcept;
    void record_path(PyObject* globals, std::string_view path);
    void unresolved(std::string_view path);
    PyObject* resolve(const Link& l) const noexcept;

    std::string where_;
    const char* needs_;
    std::string off_;
    std::vector<const char*> declared_;
    std::vector<Link> links_;
    std::vector<PyObject*> modules_;     // read through: must stay plain modules
    std::vector<PyTypeObject*> types_;   // read through and watched
    std::uint64_t stamp_ = 0;            // epoch of the last full check, 0: none
    bool watched_ = true;                // every namespace and class is watched
    bool broken_ = false;                // a path did not resolve at load
};

// {where: links()} for the guards of all loaded modules (for tests: which
// fast paths exist and what each one guards).
Ref declared_guards();
// {where: why} for the fast paths of all loaded modules that are off for good.
Ref fast_paths_off();
// The built-ins that go with a module namespace, as a body sees them.
PyObject* builtins_of(PyObject* globals) noexcept;

}  // namespace vf
