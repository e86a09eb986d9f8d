#include "module_frame/frame.hpp"
using namespace vf;
namespace {
void body(Body& b) { b.import_as("pandas", "pd"); }
}
VF_BUILTINS();
VF_MODULE(_clockwork, "velmor_data._clockwork", "velmor_data/_clockwork",
          "Shared time/index helpers for historical data channels.", body)
