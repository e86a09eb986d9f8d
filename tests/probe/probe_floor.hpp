// The floor of a call to a callable of our own type, for the benchmarks.
#pragma once

#include "module_frame/frame.hpp"

void define_floor_probes(vf::Body& b);
