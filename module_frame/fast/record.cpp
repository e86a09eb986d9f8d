#include "record.hpp"

namespace vf {

namespace detail {
__thread Lookups* recording __attribute__((tls_model("initial-exec"))) = nullptr;

void record(Lookups& into, PyObject* owner, PyObject* name) {
    for (const auto& [o, n] : into)
        if (o == owner && n.ptr() == name) return;
    into.emplace_back(owner, borrow(name));
}
}  // namespace detail

Recording::~Recording() {
    detail::recording = outer_;
    if (outer_)
        for (const auto& [o, n] : seen_) detail::record(*outer_, o, n.ptr());
}

}  // namespace vf
