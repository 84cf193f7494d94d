// The C entry points of libdnn.so.
#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "platform/npu/api/dnn.h"
#include "platform/npu/api/standin_ext.h"
#include "platform/npu/model/builtin_kinds.h"
#include "platform/npu/model/graph_run.h"
#include "platform/npu/model/packed_model.h"
#include "platform/npu/runtime/device.h"
#include "platform/npu/runtime/fault_injection.h"
#include "platform/npu/runtime/handle_table.h"
#include "platform/npu/runtime/last_error.h"

namespace {

using standin::Device;
using standin::ErrorCode;
using standin::GraphRun;
using standin::HandleTable;
using standin::HandleValue;
using standin::LoadedGraph;
using standin::MakeHandle;
using standin::PackedModel;
using standin::Status;
using standin::TensorDesc;

// Inclusive limit: 64 paths pass, 65 are refused.
constexpr int32_t kMaxFilesPerModel = 64;

// One per thread, so a failure on one thread does not replace the details another thread is about
// to read.
thread_local standin::LastError last_error;
// Successful calls per inference entry point, over the whole process. Atomic because several
// threads may start inference at once.
std::atomic<uint64_t> infer_v2_count{0};
std::atomic<uint64_t> infer_v3_count{0};

// Loaded packed models and their graphs. Leaked on purpose: handles may be
// used until the process ends.
HandleTable<PackedModel>& Packed() {
  // A function-local static is set up once even if several threads make the first call together.
  static auto* table = new HandleTable<PackedModel>(0x7A5A);
  return *table;
}

HandleTable<LoadedGraph>& Graphs() {
  static auto* table = new HandleTable<LoadedGraph>(0x7A5B);
  return *table;
}

// Runs the body of an entry point and passes its Status through last_error, which yields the code
// for the C caller. Standard exceptions are turned into codes here instead of reaching that
// caller. std::bad_alloc derives from std::exception, so its handler has to come first.
template <typename Body>
int32_t Guarded(Body body) {
  try {
    return last_error.Record(body());
  } catch (const std::bad_alloc&) {
    return last_error.Record(Status(ErrorCode::kOutOfMemory, "host memory exhausted"));
  } catch (const std::exception& e) {
    return last_error.Record(Status(ErrorCode::kInternal, e.what()));
  }
}

// Hands back a shared reference, so the graph stays alive through the call even if another thread
// releases the model meanwhile. On failure `*out` is null.
Status FindGraph(nqDNNModelHandle handle, std::shared_ptr<LoadedGraph>* out) {
  *out = Graphs().Find(HandleValue(handle));
  if (*out == nullptr) return Status(ErrorCode::kInvalidHandle, "not a live graph handle");
  return Status::Ok();
}

// Serves both the input and the output call. The record is written last, so a refused call leaves
// it untouched.
Status GetProperties(nqDNNTensorProperties* properties, nqDNNModelHandle handle, int32_t index,
                     bool input) {
  if (properties == nullptr) return Status(ErrorCode::kNullArgument, "properties");
  std::shared_ptr<LoadedGraph> graph;
  STANDIN_RETURN_IF_ERROR(FindGraph(handle, &graph));
  const std::vector<TensorDesc>& list = input ? graph->spec->inputs : graph->spec->outputs;
  if (index < 0 || static_cast<size_t>(index) >= list.size()) {
    return Status(ErrorCode::kIndexOutOfRange,
                  std::string(input ? "input " : "output ") + std::to_string(index) + " of " +
                      std::to_string(list.size()) + " in graph '" + graph->spec->name + "'");
  }
  *properties = list[index].ToProperties();
  return Status::Ok();
}

// Common part of both inference calls. It creates a task without submitting it; the caller does
// that separately. `*task` is written only on success.
Status Infer(nqUCPTaskHandle* task, nqDNNTensor* outputs, const nqDNNTensor* inputs,
             nqDNNModelHandle handle) {
  if (task == nullptr) return Status(ErrorCode::kNullArgument, "task");
  STANDIN_RETURN_IF_ERROR(standin::InjectFault(standin::FaultPoint::kInfer));
  std::shared_ptr<LoadedGraph> graph;
  STANDIN_RETURN_IF_ERROR(FindGraph(handle, &graph));
  std::unique_ptr<GraphRun> run;
  Device& device = Device::Get();
  // The graph reference moves into the run, so the task can still execute after the model has been
  // released.
  STANDIN_RETURN_IF_ERROR(
      GraphRun::Create(std::move(graph), inputs, outputs, device.memory(), &run));
  *task = device.CreateTask(std::move(run));
  return Status::Ok();
}

}  // namespace

extern "C" {

// Arguments are checked and the paths copied before anything is loaded. `*packed` is written last,
// so an error leaves it as it was.
int32_t nqDNNInitializeFromFiles(nqDNNPackedHandle* packed, const char** files,
                                 int32_t file_count) {
  return Guarded([&] {
    if (packed == nullptr || files == nullptr) {
      return Status(ErrorCode::kNullArgument, "packed handle or file list");
    }
    if (file_count < 1 || file_count > kMaxFilesPerModel) {
      return Status(ErrorCode::kInvalidArgument, "file count " + std::to_string(file_count));
    }
    std::vector<std::string> paths;
    for (int32_t i = 0; i < file_count; ++i) {
      if (files[i] == nullptr) return Status(ErrorCode::kNullArgument, "file path");
      paths.emplace_back(files[i]);
    }
    STANDIN_RETURN_IF_ERROR(standin::InjectFault(standin::FaultPoint::kLoad));
    std::unique_ptr<PackedModel> model;
    STANDIN_RETURN_IF_ERROR(PackedModel::Load(paths, standin::BuiltinKinds(), &model));
    // Ownership becomes shared because the handle table and each call that looks the model up hold
    // references of their own.
    std::shared_ptr<PackedModel> shared(std::move(model));
    // Graphs get their handles before the model enters Packed(), so a lookup by name cannot meet a
    // graph without one. The handle is kept in the graph for nqDNNGetModelHandle to return and
    // nqDNNRelease to remove.
    for (const auto& graph : shared->graphs()) graph->handle = Graphs().Add(graph);
    *packed = MakeHandle<nqDNNPackedHandle>(Packed().Add(std::move(shared)));
    return Status::Ok();
  });
}

// Withdraws the handles rather than destroying anything outright: memory goes with the last
// reference, which a task may still hold. The packed handle goes first, so no new lookup by name
// succeeds while the graph handles are being removed.
int32_t nqDNNRelease(nqDNNPackedHandle packed) {
  return Guarded([&] {
    std::shared_ptr<PackedModel> model = Packed().Remove(HandleValue(packed));
    if (model == nullptr) return Status(ErrorCode::kInvalidHandle, "not a live packed model");
    for (const auto& graph : model->graphs()) Graphs().Remove(graph->handle);
    return Status::Ok();
  });
}

// Returns the handle assigned at load time. Asking again for the same name gives the same handle,
// and there is nothing to release per call.
int32_t nqDNNGetModelHandle(nqDNNModelHandle* handle, nqDNNPackedHandle packed, const char* name) {
  return Guarded([&] {
    if (handle == nullptr || name == nullptr) {
      return Status(ErrorCode::kNullArgument, "handle or graph name");
    }
    std::shared_ptr<PackedModel> model = Packed().Find(HandleValue(packed));
    if (model == nullptr) return Status(ErrorCode::kInvalidHandle, "not a live packed model");
    std::shared_ptr<LoadedGraph> graph = model->FindGraph(name);
    if (graph == nullptr) return Status(ErrorCode::kUnknownGraph, "'" + std::string(name) + "'");
    *handle = MakeHandle<nqDNNModelHandle>(graph->handle);
    return Status::Ok();
  });
}

int32_t nqDNNGetInputCount(int32_t* count, nqDNNModelHandle handle) {
  return Guarded([&] {
    if (count == nullptr) return Status(ErrorCode::kNullArgument, "count");
    std::shared_ptr<LoadedGraph> graph;
    STANDIN_RETURN_IF_ERROR(FindGraph(handle, &graph));
    *count = static_cast<int32_t>(graph->spec->inputs.size());
    return Status::Ok();
  });
}

int32_t nqDNNGetOutputCount(int32_t* count, nqDNNModelHandle handle) {
  return Guarded([&] {
    if (count == nullptr) return Status(ErrorCode::kNullArgument, "count");
    std::shared_ptr<LoadedGraph> graph;
    STANDIN_RETURN_IF_ERROR(FindGraph(handle, &graph));
    *count = static_cast<int32_t>(graph->spec->outputs.size());
    return Status::Ok();
  });
}

int32_t nqDNNGetInputTensorProperties(nqDNNTensorProperties* properties, nqDNNModelHandle handle,
                                      int32_t index) {
  return Guarded([&] { return GetProperties(properties, handle, index, /*input=*/true); });
}

int32_t nqDNNGetOutputTensorProperties(nqDNNTensorProperties* properties, nqDNNModelHandle handle,
                                       int32_t index) {
  return Guarded([&] { return GetProperties(properties, handle, index, /*input=*/false); });
}

int32_t nqDNNInferV2(nqUCPTaskHandle* task, nqDNNTensor* outputs, const nqDNNTensor* inputs,
                     nqDNNModelHandle handle) {
  return Guarded([&] {
    Status status = Infer(task, outputs, inputs, handle);
    // Counts a task that was created, whether or not it is ever submitted or runs successfully.
    if (status.ok()) infer_v2_count.fetch_add(1);
    return status;
  });
}

// The variant of the library built with NQ_STANDIN_WITHOUT_INFER_V3 lacks
// this entry point, like runtimes that predate it, so that the engine's
// fallback to nqDNNInferV2 can be tested.
#ifndef NQ_STANDIN_WITHOUT_INFER_V3
int32_t nqDNNInferV3(nqUCPTaskHandle* task, nqDNNTensor* outputs, const nqDNNTensor* inputs,
                     nqDNNModelHandle handle, const nqDNNInferCtrlParam* ctrl) {
  return Guarded([&] {
    // The record must be present, but its contents are not read; the rest matches nqDNNInferV2.
    if (ctrl == nullptr) return Status(ErrorCode::kNullArgument, "control record");
    Status status = Infer(task, outputs, inputs, handle);
    if (status.ok()) infer_v3_count.fetch_add(1);
    return status;
  });
}
#endif  // NQ_STANDIN_WITHOUT_INFER_V3

int32_t nqDNNGetTaskOutputTensorProperties(nqDNNTensorProperties* properties, nqUCPTaskHandle task,
                                           int32_t batch, int32_t index) {
  return Guarded([&] {
    if (properties == nullptr) return Status(ErrorCode::kNullArgument, "properties");
    std::shared_ptr<standin::Task> found;
    STANDIN_RETURN_IF_ERROR(Device::Get().FindTask(task, &found));
    // A task may hold other work than a graph run; the pointer form of dynamic_cast then gives
    // null instead of throwing.
    const auto* run = dynamic_cast<const GraphRun*>(&found->work());
    if (run == nullptr) return Status(ErrorCode::kInvalidHandle, "task is not a graph run");
    // A task that was created but not yet submitted is refused here as well.
    if (found->state() != standin::Task::State::kDone) {
      return Status(ErrorCode::kTaskState, "task has not finished");
    }
    // Taken from the graph's declaration, so the result equals what nqDNNGetOutputTensorProperties
    // reports for the same index.
    const std::vector<TensorDesc>& outputs = run->graph().spec->outputs;
    if (batch != 0) return Status(ErrorCode::kIndexOutOfRange, "batch " + std::to_string(batch));
    if (index < 0 || static_cast<size_t>(index) >= outputs.size()) {
      return Status(ErrorCode::kIndexOutOfRange,
                    "output " + std::to_string(index) + " of " + std::to_string(outputs.size()));
    }
    *properties = outputs[index].ToProperties();
    return Status::Ok();
  });
}

// Reads the calling thread's record, so ask on the thread that received the code.
const char* nqDNNGetErrorDesc(int32_t code) { return last_error.Describe(code); }

// Versions other than 2 and 3 give 0. The counts are never reset, so callers compare two readings.
uint64_t nqStandinInferCount(int32_t version) {
  if (version == 2) return infer_v2_count.load();
  if (version == 3) return infer_v3_count.load();
  return 0;
}

uint64_t nqStandinLiveDeviceBytes(void) { return Device::Get().memory().LiveBytes(); }

}  // extern "C"
