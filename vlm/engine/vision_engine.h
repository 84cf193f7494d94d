// The vision encoder on the NPU: one image file in, the 280 x 1536 feature
// rows that replace the prompt's image placeholders out, through the
// "Gemma4VisionModel" graph of the vision model file.
//
// Owns the loaded model and every tensor buffer. Thread-compatible: the
// single inference lease serialises all calls.
#ifndef VLM_ENGINE_VISION_ENGINE_H_
#define VLM_ENGINE_VISION_ENGINE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/npu/api/dnn.h"

namespace gemma4 {

class VisionEngine {
 public:
  // Loads the model file and opens the graph with zeroed buffers. Throws
  // "DNN error ... (load vision nqm)", "(get Gemma4VisionModel)" or the
  // errors of opening tensors; nothing stays allocated then.
  explicit VisionEngine(const std::string& model_path);
  ~VisionEngine();
  VisionEngine(const VisionEngine&) = delete;
  VisionEngine& operator=(const VisionEngine&) = delete;

  // Preprocesses the image, narrows it to float16 by truncation, runs the
  // graph and returns output 0 as float32 (float16 outputs widened exactly;
  // another type is warned about and read as float32).
  std::vector<float> Infer(const std::string& image_path);

  double load_ms() const { return load_ms_; }

 private:
  void ReleaseDevice() noexcept;

  nqDNNPackedHandle packed_model_ = nullptr;
  nqDNNModelHandle handle_ = nullptr;
  std::vector<nqDNNTensor> inputs_;
  std::vector<nqDNNTensor> outputs_;
  double load_ms_ = 0;
  std::vector<uint16_t> input_half_;  // [1,935,360] float16 patches, kept between runs
};

}  // namespace gemma4

#endif  // VLM_ENGINE_VISION_ENGINE_H_
