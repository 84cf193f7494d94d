/*
 * Ties one graph to the caller's tensor buffers and later runs its kernel over them. Create
 * validates the tensors and stores buffer references, so Execute only has to pair each reference
 * with its descriptor and call the kernel. Whatever goes wrong in the kernel is reported as
 * kRunFailed with the graph's name.
 */
#include "platform/npu/model/graph_run.h"

#include <exception>
#include <string>

namespace standin {
namespace {

// Inputs must carry the graph's layout: data written in any other layout
// would be read wrongly. Outputs only need room: their properties are the
// graph's to report after the run.
Status Bind(const std::vector<TensorDesc>& descs, const nqDNNTensor* tensors, bool inputs,
            DeviceMemory& memory, std::vector<BufferRef>* refs) {
  refs->resize(descs.size());
  for (size_t i = 0; i < descs.size(); ++i) {
    const std::string where = std::string(inputs ? "input " : "output ") + std::to_string(i);
    if (inputs && !descs[i].SameLayout(tensors[i].properties)) {
      return Status(ErrorCode::kTensorMismatch, where + " ('" + descs[i].name + "')");
    }
    // The size asked for is the descriptor's aligned_bytes, so a buffer must have room for padding
    // as well as elements.
    Status s = memory.Resolve(tensors[i].sys_mem.virt_addr, descs[i].aligned_bytes, &(*refs)[i]);
    if (!s.ok()) return s.WithContext(where + " ('" + descs[i].name + "')");
  }
  return Status::Ok();
}

}  // namespace

Status GraphRun::Create(std::shared_ptr<LoadedGraph> graph, const nqDNNTensor* inputs,
                        const nqDNNTensor* outputs, DeviceMemory& memory,
                        std::unique_ptr<GraphRun>* out) {
  const GraphSpec& spec = *graph->spec;
  // A null array is accepted only when the graph has no tensors on that side, in which case Bind
  // never indexes it.
  if ((inputs == nullptr && !spec.inputs.empty()) ||
      (outputs == nullptr && !spec.outputs.empty())) {
    return Status(ErrorCode::kNullArgument, "tensor array");
  }
  std::unique_ptr<GraphRun> run(new GraphRun());
  STANDIN_RETURN_IF_ERROR(Bind(spec.inputs, inputs, true, memory, &run->inputs_));
  STANDIN_RETURN_IF_ERROR(Bind(spec.outputs, outputs, false, memory, &run->outputs_));
  // Done last because the binding steps above still use spec, which is reached through the graph.
  run->graph_ = std::move(graph);
  *out = std::move(run);
  return Status::Ok();
}

Status GraphRun::Execute(ThreadPool& pool) {
  const GraphSpec& spec = *graph_->spec;
  std::vector<ConstTensorBuffer> inputs(inputs_.size());
  std::vector<TensorBuffer> outputs(outputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) {
    // Descriptors and references share an index, since Bind sized and filled the references from
    // the same spec.
    inputs[i] = ConstTensorBuffer{&spec.inputs[i], inputs_[i].DeviceData()};
  }
  for (size_t i = 0; i < outputs_.size(); ++i) {
    outputs[i] = TensorBuffer{&spec.outputs[i], outputs_[i].DeviceData()};
  }
  Status status;
  // Exceptions not derived from std::exception pass through here and are caught by the device's
  // runner loop.
  try {
    status = graph_->kernel->Run(RunContext{inputs, outputs, pool});
  } catch (const std::exception& e) {
    status = Status(ErrorCode::kRunFailed, std::string("exception: ") + e.what());
  }
  if (status.ok()) return status;
  // The returned status always has code kRunFailed, so for any other code the full ToString() text
  // is used to preserve what the kernel reported.
  const std::string detail =
      status.code() == ErrorCode::kRunFailed ? status.detail() : status.ToString();
  return Status(ErrorCode::kRunFailed, "graph '" + spec.name + "': " + detail);
}

}  // namespace standin
