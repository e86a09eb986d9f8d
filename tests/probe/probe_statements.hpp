// Probe functions for the frame's statement helpers.
#pragma once

#include "module_frame/frame.hpp"

void define_statement_probes(vf::Body& b);
