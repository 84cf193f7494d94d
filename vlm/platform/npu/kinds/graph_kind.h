// The interface between the runtime stand-in and the CPU implementations of
// graph kinds. Each graph of a model file names its kind; when a file is
// loaded, the runtime looks the kind up in the registry and calls its factory
// with the graph's spec and the file's weights. The factory validates the
// configuration, tensors and weights once and returns a GraphKernel; every
// run of a task on that graph then calls GraphKernel::Run.
//
// Adding a kind:
//   1. Implement a GraphKernel subclass and a factory in kinds/<kind>.{h,cc}
//      (or a folder of its own, as kinds/gemma4).
//   2. Add one line to BuiltinKinds (model/builtin_kinds.cc):
//        registry.Register("my_kind", &CreateMyKindKernel);
//   3. Add the sources to libdnn: to `dnn_objects` (vlm/platform/npu/CMakeLists.txt)
//      or, for a folder of kinds, to an OBJECT library of its own that `dnn` and
//      `dnn_without_v3` take in (kinds/gemma4's `gemma4_kinds`).
#ifndef VLM_PLATFORM_NPU_KINDS_GRAPH_KIND_H_
#define VLM_PLATFORM_NPU_KINDS_GRAPH_KIND_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/npu/api/status.h"
#include "platform/npu/container/model_format.h"
#include "platform/npu/container/tensor_desc.h"
#include "platform/npu/kinds/weight_store.h"
#include "platform/npu/runtime/thread_pool.h"

namespace standin {

// An input of one run: the device copy of the tensor's buffer, laid out as
// `desc` says (desc.aligned_bytes bytes, strides in bytes, padding included).
struct ConstTensorBuffer {
  const TensorDesc* desc;
  const void* data;
};

// An output of one run. The kernel writes the elements; padding bytes it
// leaves alone keep whatever the buffer held.
struct TensorBuffer {
  const TensorDesc* desc;
  void* data;
};

// Everything one run sees. The buffers are valid until Run returns; inputs
// and outputs never alias each other unless the caller made them share a
// buffer on purpose.
struct RunContext {
  std::span<const ConstTensorBuffer> inputs;  // in the graph's input order
  std::span<const TensorBuffer> outputs;      // in the graph's output order
  ThreadPool& pool;                           // the device's cores, for ParallelFor
};

// One loaded graph of a kind. Created by the kind's factory at load time and
// destroyed when the last packed model handle and task using it are gone.
// The runtime runs one task at a time, so Run is never called concurrently
// and may use scratch state kept in the kernel; inside Run, work may be
// spread over the cores with ctx.pool.ParallelFor.
class GraphKernel {
 public:
  virtual ~GraphKernel() = default;

  // Executes one run. Return kRunFailed (with a detail) for a failure that
  // depends on the input values; layouts were validated by the factory.
  // Exceptions escaping Run are caught and reported as kRunFailed.
  virtual Status Run(const RunContext& ctx) = 0;
};

// Everything a factory sees. `weights` outlives the kernel; the kernel may
// keep BlobView pointers into it.
struct GraphLoadContext {
  const GraphSpec& spec;  // name, kind, config (JSON object), tensor descriptors
  std::shared_ptr<const WeightStore> weights;
};

// Validates a graph and builds its kernel. Returns kGraphRejected with a
// detail ("input 3: expected int16 [rows, 4096]") for anything the kind does
// not accept; the runtime adds the file and graph names.
using GraphKindFactory =
    std::function<Status(const GraphLoadContext& load, std::unique_ptr<GraphKernel>* kernel)>;

// kGraphRejected with `why` as its detail: what a factory returns for a graph
// its kind does not accept.
Status RejectGraph(const std::string& why);

// Kind name -> factory. Thread-compatible while being filled; the runtime's
// registry is filled once (BuiltinKinds) and read-only afterwards.
class GraphKindRegistry {
 public:
  // Registers `kind`; registering a name twice replaces the earlier factory.
  void Register(std::string kind, GraphKindFactory factory);
  // The factory of `kind`, or null.
  const GraphKindFactory* Find(std::string_view kind) const;
  // The registered names, sorted (for error details and tools).
  std::string KindNames() const;

 private:
  std::map<std::string, GraphKindFactory, std::less<>> factories_;
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_KINDS_GRAPH_KIND_H_
