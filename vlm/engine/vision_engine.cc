/*
 * Runs one image through the vision graph, from file path to float features. The constructor loads
 * the model, takes over the tensors that OpenModelTensors fills in, and checks input 0 once, so
 * that Infer can copy into it without checking again. Infer then preprocesses, narrows to float16,
 * fills input 0, runs the graph and widens output 0. The tensor buffers and the half-precision
 * scratch array are reused from call to call, so calls on one engine must not overlap.
 * ReleaseDevice is shared by the destructor and the constructor's failure path.
 */
#include "engine/vision_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "engine/debug_switch.h"
#include "engine/float16.h"
#include "engine/image_preprocess.h"
#include "engine/model_io.h"
#include "engine/npu_error.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_graph_layout.h"

namespace gemma4 {
namespace {

// "<label>: size=<n> min=... max=... mean=... std=..." on standard error.
void PrintStats(const char* label, const std::vector<float>& values) {
  double min = 0;
  double max = 0;
  double sum = 0;
  double sum_sq = 0;
  // Seeding from the first value keeps the initial 0 out of the range: {2, 5} reports min=2, not
  // 0.
  if (!values.empty()) min = max = values[0];
  for (float f : values) {
    const double v = f;
    min = std::min(min, v);
    max = std::max(max, v);
    sum += v;
    sum_sq += v * v;
  }
  // An empty list divides by 1, so its mean and deviation print as 0 instead of NaN.
  const double n = values.empty() ? 1.0 : static_cast<double>(values.size());
  const double mean = sum / n;
  // Population deviation from the running sums: {1, 3} gives mean 2 and sqrt(10/2 - 4) = 1. For
  // nearly constant values rounding can push the difference just below zero, where sqrt would
  // return NaN, hence the clamp.
  const double std_dev = std::sqrt(std::max(0.0, sum_sq / n - mean * mean));
  std::cerr << "[DEBUG] " << label << ": size=" << values.size() << " min=" << min << " max=" << max
            << " mean=" << mean << " std=" << std_dev << "\n";
}

std::string ShapeText(const nqDNNTensorProperties& p) {
  std::string text;
  for (int d = 0; d < p.num_dims; ++d) {
    if (d > 0) text += ",";
    text += std::to_string(p.dims[d]);
  }
  return text;
}

// Product of the used dimensions, ignoring strides and padding: 280 x 1536 gives 430,080. With no
// dimensions the result is 1.
int64_t ElementCount(const nqDNNTensorProperties& p) {
  int64_t n = 1;
  for (int d = 0; d < p.num_dims; ++d) n *= p.dims[d];
  return n;
}

}  // namespace

VisionEngine::VisionEngine(const std::string& model_path) {
  ModelIo io;
  try {
    const auto t0 = std::chrono::steady_clock::now();
    const char* files[] = {model_path.c_str()};
    CheckDnn(nqDNNInitializeFromFiles(&packed_model_, files, 1), "load vision nqm");
    // Covers the file load only, not graph lookup or buffer allocation; 2,500,000 ns becomes 2.5.
    load_ms_ =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        1e6;
    CheckDnn(nqDNNGetModelHandle(&handle_, packed_model_, kVisionGraph),
             std::string("get ") + kVisionGraph);
    io.handle = handle_;
    OpenModelTensors("vision input count", "vision output count", io);
    inputs_ = std::move(io.inputs);
    outputs_ = std::move(io.outputs);
    // The patches are copied as a dense array of the input's size, and
    // output 0 is read from its start: refuse graphs that would make either
    // run past a buffer.
    if (inputs_.empty() || outputs_.empty()) {
      throw std::runtime_error("vision graph does not fit the engine: no input or no output");
    }
    // The element count only: the patches are copied as one dense array.
    const TensorLayout patches = VisionGraphLayout(VisionGraphShape{}).inputs[0];
    const nqDNNTensorProperties& in = inputs_[0].properties;
    if (in.type != patches.type || ElementCount(in) != patches.ElementCount()) {
      throw std::runtime_error("vision graph does not fit the engine: input 0 is type " +
                               std::to_string(in.type) + " [" + ShapeText(in) + "]");
    }
  } catch (...) {
    // A throwing constructor never reaches the destructor, so cleanup happens here. The tensors
    // may sit in io or already in the members, depending on where the failure came; both are
    // gathered in io. Tensor copies share their buffer, so the member lists are emptied to keep
    // ReleaseDevice from freeing the same buffers again.
    io.inputs.insert(io.inputs.end(), inputs_.begin(), inputs_.end());
    io.outputs.insert(io.outputs.end(), outputs_.begin(), outputs_.end());
    inputs_.clear();
    outputs_.clear();
    FreeModelIoBuffers(io);
    ReleaseDevice();
    throw;
  }
  // Sized once for all runs. Infer writes as many values as PreprocessImage returns, which must
  // not exceed this size.
  input_half_.resize(kPatchInputValues);
}

VisionEngine::~VisionEngine() { ReleaseDevice(); }

void VisionEngine::ReleaseDevice() noexcept {
  for (auto* list : {&inputs_, &outputs_}) {
    for (nqDNNTensor& tensor : *list) {
      if (tensor.sys_mem.virt_addr == nullptr) continue;
      nqUCPFree(&tensor.sys_mem);
      // A null address marks the buffer as released, so a repeated call skips it.
      tensor.sys_mem.virt_addr = nullptr;
    }
  }
  if (packed_model_ != nullptr) {
    nqDNNRelease(packed_model_);
    packed_model_ = nullptr;
  }
}

std::vector<float> VisionEngine::Infer(const std::string& image_path) {
  const std::vector<float> patches = PreprocessImage(image_path);
  const bool debug = RuntimeDebugEnabled();
  if (debug) PrintStats("patches", patches);
  FloatToHalfTruncate(patches.data(), input_half_.data(), patches.size());
  nqDNNTensor& input = inputs_[0];
  if (debug) {
    std::cerr << "[DEBUG] input tensor: type=" << input.properties.type
              << " ndim=" << input.properties.num_dims << " shape=[" << ShapeText(input.properties)
              << "] aligned_bytes=" << input.properties.aligned_byte_size << "\n";
  }
  // Bytes that the strided copy does not write, such as padding, are then zero and not left from
  // an earlier run.
  std::memset(input.sys_mem.virt_addr, 0, static_cast<size_t>(input.properties.aligned_byte_size));
  CopyWithStridePadding(input.sys_mem.virt_addr, input_half_.data(), input.properties);
  RunInfer(handle_, inputs_, outputs_);

  const nqDNNTensor& output = outputs_[0];
  const nqDNNTensorProperties& p = output.properties;
  // A negative product is clamped, since converting it to size_t would request an enormous vector.
  const int64_t n = std::max<int64_t>(ElementCount(p), 0);
  const int element_size = TensorElementSize(p.type);
  if (debug) {
    std::cerr << "[DEBUG] output tensor: type=" << p.type << " ndim=" << p.num_dims << " shape=["
              << ShapeText(p) << "] elems=" << n << " elem_size=" << element_size
              << " aligned_bytes=" << p.aligned_byte_size << "\n";
  }
  // Missing values (an output smaller than it claims) read as zeros.
  std::vector<float> features(static_cast<size_t>(n), 0.0f);
  const auto available = static_cast<size_t>(std::max<int64_t>(p.aligned_byte_size, 0));
  if (p.type == NQ_DNN_TYPE_FLOAT16) {
    // Bounded by both the shape and the buffer: 1000 claimed elements in 1500 bytes convert 750
    // values and leave the last 250 at zero.
    const size_t count = std::min(static_cast<size_t>(n), available / 2);
    HalfToFloat(static_cast<const uint16_t*>(output.sys_mem.virt_addr), features.data(), count);
  } else {
    if (p.type != NQ_DNN_TYPE_FLOAT32) {
      std::cerr << "[WARN] Unexpected Vision output tensor type " << p.type
                << "; trying float cast.\n";
    }
    const size_t bytes = std::min(static_cast<size_t>(n) * sizeof(float), available);
    std::memcpy(features.data(), output.sys_mem.virt_addr, bytes);
  }
  if (debug) PrintStats("vision output", features);
  return features;
}

}  // namespace gemma4
