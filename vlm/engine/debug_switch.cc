#include "engine/debug_switch.h"

#include <cstdlib>
#include <cstring>

namespace gemma4 {

bool EngineDebugEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("GEMMA4_DEBUG");
    if (value == nullptr || *value == '\0') return false;
    return std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0 &&
           std::strcmp(value, "FALSE") != 0;
  }();
  return enabled;
}

}  // namespace gemma4
