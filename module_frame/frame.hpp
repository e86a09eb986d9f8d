// Everything a module file needs from the frame.
#pragma once

#include "calls.hpp"
#include "function.hpp"
#include "module.hpp"
#include "names.hpp"
#include "ref.hpp"
