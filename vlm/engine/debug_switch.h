// The engine's view of the process-wide debug switch (GEMMA4_DEBUG), read
// once. Thread-safe.
#ifndef VLM_ENGINE_DEBUG_SWITCH_H_
#define VLM_ENGINE_DEBUG_SWITCH_H_

namespace gemma4 {

bool EngineDebugEnabled();

}  // namespace gemma4

#endif  // VLM_ENGINE_DEBUG_SWITCH_H_
