// One opened NPU graph with a device buffer per tensor, and the shared
// machinery of every graph run: copying dense arrays into the tensors'
// padded layouts, cache maintenance, and submitting a run as a task.
// Failed runtime calls throw std::runtime_error (see npu_error.h).
#ifndef VLM_ENGINE_MODEL_IO_H_
#define VLM_ENGINE_MODEL_IO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/npu/api/dnn.h"
#include "platform/npu/api/nqucp.h"

namespace gemma4 {

// A plain record: it does not free its buffers. The engine that owns it frees
// every tensor buffer whose CPU address is not null (FreeModelIoBuffers) and
// clears buffers it took from elsewhere before that.
struct ModelIo {
  nqDNNModelHandle handle = nullptr;
  std::vector<nqDNNTensor> inputs;   // graph input order, each with its buffer
  std::vector<nqDNNTensor> outputs;  // graph output order
  int32_t rows = 0;                  // dimension 0 of input 0 (0 without inputs)
};

// Opens graph `name` of a loaded model and gives every tensor a zeroed
// cached buffer of its aligned size. On failure nothing stays allocated.
ModelIo InitModelIo(nqDNNPackedHandle packed, const std::string& name);

// Opens the tensors of the graph io.handle as InitModelIo does, with the
// given labels for failures of the two count calls.
void OpenModelTensors(const std::string& input_count_label, const std::string& output_count_label,
                      ModelIo& io);

// Frees every buffer of `io` whose CPU address is not null and clears it.
// Never throws; returns false if the runtime refused a free.
bool FreeModelIoBuffers(ModelIo& io);

// Copies a dense row-major array into a buffer laid out by `properties`: rows
// land at the tensor's strides, padding bytes are left as they were (callers
// zero the buffer first). Throws "unsupported tensor type <code>" for a type
// outside 2..13, and refuses a layout larger than its aligned size.
// REQUIRES: src holds the dense array (element size x product of dims bytes);
// dst holds properties.aligned_byte_size bytes.
void CopyWithStridePadding(void* dst, const void* src, const nqDNNTensorProperties& properties);

// nqUCPMemFlush with NQ_UCP_FLUSH_CLEAN ("flush clean") / INVALIDATE ("flush invalidate").
void FlushClean(nqUCPSysMem& buffer);
void FlushInvalidate(nqUCPSysMem& buffer);

// Creates the task of one run. With GEMMA4_USE_DNN_V3 exactly "1" and
// "nqDNNInferV3" present in the process (looked up once), uses it; otherwise
// nqDNNInferV2. Failure: "DNN error ... (infer)".
void DNNInfer(nqUCPTaskHandle* task, nqDNNTensor* outputs, const nqDNNTensor* inputs,
              nqDNNModelHandle handle);

// One run: cleans every input, runs, invalidates every output and refreshes
// its properties, releases the task.
void RunInfer(nqDNNModelHandle handle, std::vector<nqDNNTensor>& inputs,
              std::vector<nqDNNTensor>& outputs);

// One run with cache maintenance on the listed tensors only. Indexes outside
// the tensor lists are skipped; an empty invalidate list means every output.
void RunInferSelective(nqDNNModelHandle handle, std::vector<nqDNNTensor>& inputs,
                       std::vector<nqDNNTensor>& outputs, const std::vector<int32_t>& clean,
                       const std::vector<int32_t>& invalidate);

}  // namespace gemma4

#endif  // VLM_ENGINE_MODEL_IO_H_
