/*
 * Hands the lookups of an inner recording to the one around it when the inner one ends, without
 * repeating a pair already there.
 */
#include "record.hpp"

namespace vf {

namespace detail {
__thread Lookups* recording __attribute__((tls_model("initial-exec"))) = nullptr;

void record(std::vector<std::pair<PyObject*, Ref>>& into, PyObject* owner, PyObject* name) {
    for (const auto& [o, n] : into)
        if (o == owner && n.ptr() == name) return;
    // The name gets its own reference; the owner stays a bare pointer.
    into.emplace_back(owner, borrow(name));
}
}  // namespace detail

Recording::~Recording() {
    detail::recording = outer_;
    if (!outer_) return;
    for (const auto& [o, n] : seen_.names) detail::record(outer_->names, o, n.ptr());
    for (const auto& [o, n] : seen_.attributes) detail::record(outer_->attributes, o, n.ptr());
}

}  // namespace vf
