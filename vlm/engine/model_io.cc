/*
 * Opens one graph of a loaded model, gives its tensors device buffers, and runs the graph as a
 * task. InitModelIo fills a ModelIo through OpenModelTensors; callers write the inputs with
 * CopyWithStridePadding and hand both tensor lists to RunInfer or RunInferSelective. A run keeps a
 * fixed order: clean input caches, create the task, submit, wait, invalidate output caches,
 * release. Runtime errors become exceptions, except in FreeModelIoBuffers, which returns false,
 * and in the task guard's destructor, which drops them.
 */
#include "engine/model_io.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/npu_error.h"

namespace gemma4 {
namespace {

using InferV3Fn = int32_t (*)(nqUCPTaskHandle*, nqDNNTensor*, const nqDNNTensor*, nqDNNModelHandle,
                              const nqDNNInferCtrlParam*);

// The optional newer inference entry point, resolved once per process; null
// when the runtime lacks it.
InferV3Fn InferV3() {
  // A null result is kept as well, so a library loaded after the first call is not noticed.
  static const InferV3Fn fn = reinterpret_cast<InferV3Fn>(::dlsym(RTLD_DEFAULT, "nqDNNInferV3"));
  return fn;
}

// Releases a task when a run ends, also when it ends with an exception: the
// task must not outlive a failed run (it would keep the run's buffers alive).
class TaskGuard {
 public:
  TaskGuard() = default;
  ~TaskGuard() {
    // The result is ignored because a throw here, possibly during unwinding, would end the
    // process.
    if (task_ != nullptr) nqUCPReleaseTask(task_);
  }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

  nqUCPTaskHandle* out() { return &task_; }
  nqUCPTaskHandle get() const { return task_; }
  // Releases now, reporting a failure.
  void Release() {
    nqUCPTaskHandle task = task_;
    // Cleared before the checked call, so that if the release throws the destructor does not
    // release the task again.
    task_ = nullptr;
    CheckUcp(nqUCPReleaseTask(task), "release task");
  }

 private:
  nqUCPTaskHandle task_ = nullptr;
};

// Appends each tensor only once its buffer exists, so after a throw the list holds the buffers the
// caller has to free.
void OpenTensors(nqDNNModelHandle handle, bool inputs, const std::string& count_label,
                 std::vector<nqDNNTensor>* tensors) {
  int32_t count = 0;
  if (inputs) {
    CheckDnn(nqDNNGetInputCount(&count, handle), count_label);
  } else {
    CheckDnn(nqDNNGetOutputCount(&count, handle), count_label);
  }
  // With the space reserved up front, push_back below cannot throw on reallocation and lose a
  // buffer just allocated.
  tensors->reserve(count > 0 ? count : 0);
  for (int32_t i = 0; i < count; ++i) {
    nqDNNTensor tensor;
    std::memset(&tensor, 0, sizeof(tensor));
    if (inputs) {
      CheckDnn(nqDNNGetInputTensorProperties(&tensor.properties, handle, i),
               "get input tensor props");
    } else {
      CheckDnn(nqDNNGetOutputTensorProperties(&tensor.properties, handle, i),
               "get output tensor props");
    }
    CheckUcp(nqUCPMallocCached(&tensor.sys_mem,
                               static_cast<uint64_t>(tensor.properties.aligned_byte_size), 0),
             "malloc tensor");
    if (tensor.sys_mem.virt_addr != nullptr && tensor.properties.aligned_byte_size > 0) {
      std::memset(tensor.sys_mem.virt_addr, 0, tensor.properties.aligned_byte_size);
    }
    tensors->push_back(tensor);
  }
}

// Recurses one dimension per level and copies the innermost as one block, so the last dimension's
// stride is not used. For dims [3, 5] of 2-byte elements with strides[0] = 16, rows are read at 0,
// 10, 20 and written at 0, 16, 32. Needs d < num_dims, or the recursion misses its end.
void CopyDimension(unsigned char* dst, const unsigned char* src, const nqDNNTensorProperties& p,
                   int d, int64_t element_size, const int64_t* dense_strides) {
  if (d == p.num_dims - 1) {
    std::memcpy(dst, src, static_cast<size_t>(p.dims[d]) * element_size);
    return;
  }
  for (int64_t i = 0; i < p.dims[d]; ++i) {
    CopyDimension(dst + i * p.strides[d], src + i * dense_strides[d], p, d + 1, element_size,
                  dense_strides);
  }
}

}  // namespace

ModelIo InitModelIo(nqDNNPackedHandle packed, const std::string& name) {
  ModelIo io;
  CheckDnn(nqDNNGetModelHandle(&io.handle, packed, name.c_str()), name);
  OpenModelTensors("input count", "output count", io);
  if (!io.inputs.empty() && io.inputs[0].properties.num_dims > 0) {
    io.rows = io.inputs[0].properties.dims[0];
  }
  return io;
}

void OpenModelTensors(const std::string& input_count_label, const std::string& output_count_label,
                      ModelIo& io) {
  // A failure in the outputs comes after every input has its buffer, so both lists are freed
  // before the exception goes on.
  try {
    OpenTensors(io.handle, /*inputs=*/true, input_count_label, &io.inputs);
    OpenTensors(io.handle, /*inputs=*/false, output_count_label, &io.outputs);
  } catch (...) {
    FreeModelIoBuffers(io);
    throw;
  }
}

bool FreeModelIoBuffers(ModelIo& io) {
  bool ok = true;
  for (auto* list : {&io.inputs, &io.outputs}) {
    for (nqDNNTensor& tensor : *list) {
      if (tensor.sys_mem.virt_addr == nullptr) continue;
      // The free stands left of &&, so an earlier failure does not skip the later buffers.
      ok = nqUCPFree(&tensor.sys_mem) == 0 && ok;
      // Makes a second call skip this buffer, even when the runtime refused the free.
      tensor.sys_mem.virt_addr = nullptr;
    }
  }
  return ok;
}

void CopyWithStridePadding(void* dst, const void* src, const nqDNNTensorProperties& p) {
  const int64_t element_size = TensorElementSize(p.type);
  const int n = p.num_dims;
  if (n < 0 || n > NQ_DNN_MAX_DIMS) {
    throw std::runtime_error("invalid tensor dimension count " + std::to_string(n));
  }
  // dense_strides[d]: bytes of one index of dimension d in the dense source.
  int64_t dense_strides[NQ_DNN_MAX_DIMS];
  int64_t dense = element_size;
  for (int d = n - 1; d >= 0; --d) {
    if (p.dims[d] < 0) throw std::runtime_error("negative tensor dimension");
    dense_strides[d] = dense;
    dense *= p.dims[d];
  }
  // Equal sizes leave no room for padding, so one memcpy is enough and the strides are not read:
  // dims [2, 3] of 1-byte elements in 6 bytes.
  if (p.aligned_byte_size == dense) {
    std::memcpy(dst, src, static_cast<size_t>(dense));
    return;
  }
  if (n == 0) {
    // One element, in a buffer of another size.
    if (p.aligned_byte_size < element_size) {
      throw std::runtime_error("tensor layout exceeds its aligned size");
    }
    std::memcpy(dst, src, static_cast<size_t>(element_size));
    return;
  }
  // The last byte the strided copy writes must lie inside the buffer.
  int64_t last = static_cast<int64_t>(p.dims[n - 1]) * element_size;
  bool empty = false;
  for (int d = 0; d < n; ++d) {
    if (p.dims[d] == 0) empty = true;
    if (d < n - 1) {
      if (p.strides[d] < 0) throw std::runtime_error("negative tensor stride");
      // Adds the offset of the last index: [3, 5] of 2-byte elements at stride 16 gives 10 + 2 *
      // 16 = 42, which fits 48 bytes but not 40.
      last += (static_cast<int64_t>(p.dims[d]) - 1) * p.strides[d];
    }
  }
  // With a zero dimension, (0 - 1) * stride makes `last` meaningless, and there is nothing to
  // copy.
  if (empty) return;
  if (last > p.aligned_byte_size) {
    throw std::runtime_error("tensor layout exceeds its aligned size");
  }
  CopyDimension(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), p, 0,
                element_size, dense_strides);
}

void FlushClean(nqUCPSysMem& buffer) {
  CheckUcp(nqUCPMemFlush(&buffer, NQ_UCP_FLUSH_CLEAN), "flush clean");
}

void FlushInvalidate(nqUCPSysMem& buffer) {
  CheckUcp(nqUCPMemFlush(&buffer, NQ_UCP_FLUSH_INVALIDATE), "flush invalidate");
}

void DNNInfer(nqUCPTaskHandle* task, nqDNNTensor* outputs, const nqDNNTensor* inputs,
              nqDNNModelHandle handle) {
  const char* use_v3 = std::getenv("GEMMA4_USE_DNN_V3");
  int32_t code;
  InferV3Fn v3 = nullptr;
  // Read on each call, so the choice can change between runs, while the entry point itself stays
  // cached.
  if (use_v3 != nullptr && std::strcmp(use_v3, "1") == 0) v3 = InferV3();
  if (v3 != nullptr) {
    nqDNNInferCtrlParam ctrl;
    std::memset(&ctrl, 0, sizeof(ctrl));
    code = v3(task, outputs, inputs, handle, &ctrl);
  } else {
    code = nqDNNInferV2(task, outputs, inputs, handle);
  }
  CheckDnn(code, "infer");
}

namespace {

// Steps shared by both run procedures: create, submit and wait for the task.
void SubmitAndWait(TaskGuard& task, nqDNNModelHandle handle, std::vector<nqDNNTensor>& inputs,
                   std::vector<nqDNNTensor>& outputs) {
  // The guard receives the handle directly, so a throw from submit or wait still releases the
  // task.
  DNNInfer(task.out(), outputs.data(), inputs.data(), handle);
  const nqUCPSchedParam schedule{0, 0, 128, 0};
  CheckUcp(nqUCPSubmitTask(task.get(), &schedule), "submit");
  CheckUcp(nqUCPWaitTaskDone(task.get(), 0), "wait");
}

// The invalidate must follow the wait, so that the CPU reads what the device wrote; the properties
// come from the task, so this must also precede its release.
void InvalidateOutput(TaskGuard& task, std::vector<nqDNNTensor>& outputs, int32_t index) {
  CheckUcp(nqUCPMemFlush(&outputs[index].sys_mem, NQ_UCP_FLUSH_INVALIDATE), "flush invalidate");
  CheckDnn(nqDNNGetTaskOutputTensorProperties(&outputs[index].properties, task.get(), 0, index),
           "get task output props");
}

}  // namespace

void RunInfer(nqDNNModelHandle handle, std::vector<nqDNNTensor>& inputs,
              std::vector<nqDNNTensor>& outputs) {
  for (nqDNNTensor& input : inputs) FlushClean(input.sys_mem);
  TaskGuard task;
  SubmitAndWait(task, handle, inputs, outputs);
  for (size_t i = 0; i < outputs.size(); ++i) {
    InvalidateOutput(task, outputs, static_cast<int32_t>(i));
  }
  task.Release();
}

void RunInferSelective(nqDNNModelHandle handle, std::vector<nqDNNTensor>& inputs,
                       std::vector<nqDNNTensor>& outputs, const std::vector<int32_t>& clean,
                       const std::vector<int32_t>& invalidate) {
  const auto in_range = [](int32_t index, size_t size) {
    return index >= 0 && static_cast<size_t>(index) < size;
  };
  for (int32_t index : clean) {
    if (in_range(index, inputs.size())) FlushClean(inputs[index].sys_mem);
  }
  TaskGuard task;
  SubmitAndWait(task, handle, inputs, outputs);
  if (invalidate.empty()) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      InvalidateOutput(task, outputs, static_cast<int32_t>(i));
    }
  } else {
    // A list with only out-of-range indexes invalidates nothing, unlike an empty one. Outputs left
    // out keep their old properties and may show stale data to the CPU.
    for (int32_t index : invalidate) {
      if (in_range(index, outputs.size())) InvalidateOutput(task, outputs, index);
    }
  }
  task.Release();
}

}  // namespace gemma4
