// Calibration of a converted text model's key/value cache scales. The graphs
// keep keys and values as int8 with one scale per layer for each, so the
// scale decides both the resolution and where values saturate. It is chosen
// by running the converted model, through the service's own engines, over
// built-in inputs (chat prompts about generated images, and a text-only
// prompt with a few generated tokens each) and measuring the largest key and
// value each layer caches. docs/model-format.md describes the method.
// Not thread-safe; it loads its own engines on the home it is given.
#ifndef VLM_TOOLS_CACHE_CALIBRATION_H_
#define VLM_TOOLS_CACHE_CALIBRATION_H_

#include <string>
#include <vector>

#include "platform/npu/api/status.h"

namespace gemma4 {

// Headroom above the largest calibrated value: inputs unlike the built-in
// ones may reach further before saturating.
inline constexpr float kCacheHeadroom = 1.25f;

// The largest magnitude each key/value layer cached, in the int8 steps of
// the scales the home was written with (127: it saturated).
struct CachePeaks {
  std::vector<int> key;
  std::vector<int> value;
};

// Runs the built-in inputs through the complete home at `home` (model files
// and tokenizer) and returns each layer's peaks. Writes its generated images
// under `scratch` (an existing directory) and removes them again.
standin::Status MeasureCachePeaks(const std::string& home, const std::string& scratch,
                                  CachePeaks* peaks);

}  // namespace gemma4

#endif  // VLM_TOOLS_CACHE_CALIBRATION_H_
