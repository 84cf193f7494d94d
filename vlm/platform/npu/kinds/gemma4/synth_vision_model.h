// Writes a synthetic vision model file (kind "gemma4_vision", graph
// "Gemma4VisionModel"; see gemma4_vision_kind.h beside this file) with
// deterministic random weights of realistic scale: the same seed gives the
// same file byte for byte. Used by `gemma4_model_tool synth-vision`, by tests
// and by the vision benchmark.
//
// Presets (both take 960 x 672 images as 2520 patches and give 280 x 1536
// features):
//   "e2b"   the published encoder: 16 layers, hidden 768, 12 heads of 64,
//           MLP 3072, position table 10240.
//   "tiny"  the same structure at test size: 2 layers, hidden 64, 2 heads of
//           32, MLP 128, position table 64.
// The projector's weights are drawn so that every feature row has a standard
// deviation near 0.78 (row L2 norm near 30.5), the spread the text side
// expects of real features.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_SYNTH_VISION_MODEL_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_SYNTH_VISION_MODEL_H_

#include <cstdint>
#include <string>

#include "platform/npu/api/status.h"
#include "platform/npu/container/model_format.h"

namespace gemma4 {

struct SynthVisionOptions {
  std::string preset = "tiny";  // "tiny" or "e2b"
  uint64_t seed = 1;
  // Element type of the linear weights (i8 with per-row scales: the
  // quantised model the board runs).
  standin::BlobType linear_type = standin::BlobType::kInt8;
  // Element type of the norm scales and the position table.
  standin::BlobType table_type = standin::BlobType::kFloat32;
  int32_t output_type = 7;     // NQ_DNN_TYPE_FLOAT32 or NQ_DNN_TYPE_FLOAT16 (4)
  bool padded_layout = false;  // input and output rows padded by 64 bytes
};

// Writes the model to `path` (atomically: a temporary file renamed into place).
standin::Status WriteSynthVisionModel(const SynthVisionOptions& options, const std::string& path);

// The same with the default types and layout.
standin::Status WriteSynthVisionModel(const std::string& preset, uint64_t seed,
                                      const std::string& path);

}  // namespace gemma4

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_SYNTH_VISION_MODEL_H_
