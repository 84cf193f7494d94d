// The engine's debug switch: when the environment variable GEMMA4_DEBUG is set
// to anything but "", "0", "false" or "FALSE", the engine writes diagnostic
// lines (shapes, value statistics, the rendered chat) to standard error.
//
// Process-wide by design: the variable is read once, on the first call, and
// the answer never changes afterwards. Thread-safe.
#ifndef VLM_ENGINE_DEBUG_SWITCH_H_
#define VLM_ENGINE_DEBUG_SWITCH_H_

namespace gemma4 {

// Whether GEMMA4_DEBUG turned the debug lines on (read once per process).
bool RuntimeDebugEnabled();

}  // namespace gemma4

#endif  // VLM_ENGINE_DEBUG_SWITCH_H_
