// Test helper: loads one model file through the runtime's C interface, opens
// one graph with a zeroed device buffer per tensor, and runs it. Tests only;
// thread-compatible. Frees its buffers and releases the model on destruction.
#ifndef VLM_PLATFORM_NPU_TESTING_GRAPH_RUNNER_H_
#define VLM_PLATFORM_NPU_TESTING_GRAPH_RUNNER_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/npu/api/dnn.h"
#include "platform/npu/api/nqucp.h"

namespace standin {

class GraphRunner {
 public:
  GraphRunner() = default;
  ~GraphRunner() {
    for (auto* list : {&inputs_, &outputs_}) {
      for (nqDNNTensor& t : *list) {
        if (t.sys_mem.virt_addr != nullptr) nqUCPFree(&t.sys_mem);
      }
    }
    if (packed_ != nullptr) nqDNNRelease(packed_);
  }
  GraphRunner(const GraphRunner&) = delete;
  GraphRunner& operator=(const GraphRunner&) = delete;

  // Loads `path` and opens `graph`; returns the first failing code (0 on
  // success); error() holds the runtime's description of it.
  int32_t Open(const std::string& path, const std::string& graph) {
    const char* files[] = {path.c_str()};
    int32_t rc = nqDNNInitializeFromFiles(&packed_, files, 1);
    if (rc != 0) return Fail(rc);
    if ((rc = nqDNNGetModelHandle(&handle_, packed_, graph.c_str())) != 0) return Fail(rc);
    int32_t count = 0;
    if ((rc = nqDNNGetInputCount(&count, handle_)) != 0) return Fail(rc);
    inputs_.resize(count);
    for (int32_t i = 0; i < count; ++i) {
      if ((rc = nqDNNGetInputTensorProperties(&inputs_[i].properties, handle_, i)) != 0 ||
          (rc = nqUCPMallocCached(&inputs_[i].sys_mem, inputs_[i].properties.aligned_byte_size,
                                  0)) != 0) {
        return Fail(rc);
      }
    }
    if ((rc = nqDNNGetOutputCount(&count, handle_)) != 0) return Fail(rc);
    outputs_.resize(count);
    for (int32_t i = 0; i < count; ++i) {
      if ((rc = nqDNNGetOutputTensorProperties(&outputs_[i].properties, handle_, i)) != 0 ||
          (rc = nqUCPMallocCached(&outputs_[i].sys_mem, outputs_[i].properties.aligned_byte_size,
                                  0)) != 0) {
        return Fail(rc);
      }
    }
    return 0;
  }

  // Cleans the inputs, runs one task, waits for it and invalidates the
  // outputs; returns the task's result (or the first failing call's code).
  int32_t Run() {
    int32_t rc = 0;
    for (nqDNNTensor& t : inputs_) {
      if ((rc = nqUCPMemFlush(&t.sys_mem, NQ_UCP_FLUSH_CLEAN)) != 0) return Fail(rc);
    }
    nqUCPTaskHandle task = nullptr;
    if ((rc = nqDNNInferV2(&task, outputs_.data(), inputs_.data(), handle_)) != 0) return Fail(rc);
    const nqUCPSchedParam schedule{0, 0, 128, 0};
    rc = nqUCPSubmitTask(task, &schedule);
    if (rc == 0) rc = nqUCPWaitTaskDone(task, 0);
    if (rc != 0) error_ = nqUCPGetErrorDesc(rc);
    for (nqDNNTensor& t : outputs_) nqUCPMemFlush(&t.sys_mem, NQ_UCP_FLUSH_INVALIDATE);
    nqUCPReleaseTask(task);
    return rc;
  }

  std::vector<nqDNNTensor>& inputs() { return inputs_; }
  std::vector<nqDNNTensor>& outputs() { return outputs_; }
  unsigned char* InputBytes(int i) {
    return static_cast<unsigned char*>(inputs_[i].sys_mem.virt_addr);
  }
  unsigned char* OutputBytes(int i) {
    return static_cast<unsigned char*>(outputs_[i].sys_mem.virt_addr);
  }
  const std::string& error() const { return error_; }

 private:
  int32_t Fail(int32_t rc) {
    error_ = nqDNNGetErrorDesc(rc);
    return rc;
  }

  nqDNNPackedHandle packed_ = nullptr;
  nqDNNModelHandle handle_ = nullptr;
  std::vector<nqDNNTensor> inputs_;
  std::vector<nqDNNTensor> outputs_;
  std::string error_;
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_TESTING_GRAPH_RUNNER_H_
