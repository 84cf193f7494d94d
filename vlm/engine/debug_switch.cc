#include "engine/debug_switch.h"

#include <cstdlib>
#include <string>

namespace gemma4 {

bool RuntimeDebugEnabled() {
  // Read once: a switch that could flip mid-run would leave half a request's
  // diagnostics missing. The static's initialisation is thread-safe.
  static const bool enabled = [] {
    const char* v = std::getenv("GEMMA4_DEBUG");
    if (v == nullptr) return false;
    const std::string s(v);
    return !s.empty() && s != "0" && s != "false" && s != "FALSE";
  }();
  return enabled;
}

}  // namespace gemma4
