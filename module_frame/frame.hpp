// Everything a module file needs from the frame.
#pragma once

#include "assertion.hpp"
#include "calls.hpp"
#include "fast_path.hpp"
#include "format.hpp"
#include "function.hpp"
#include "guard.hpp"
#include "interrupts.hpp"
#include "iterate.hpp"
#include "module.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "try_except.hpp"
#include "unpack.hpp"
#include "with.hpp"
