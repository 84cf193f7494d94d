// Model loading, graph description and inference tasks of libdnn, with the
// test kind, on the stand-in's device in strict coherence mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/npu/api/dnn.h"
#include "platform/npu/api/standin_ext.h"
#include "platform/npu/api/status.h"
#include "platform/npu/container/model_writer.h"
#include "platform/npu/testing/temp_dir.h"
#include "platform/npu/testing/test_model.h"

namespace standin {
namespace {

// The C calls return plain integers; this makes an ErrorCode comparable with them.
int32_t Code(ErrorCode code) { return static_cast<int32_t>(code); }

const nqUCPSchedParam kSchedule{0, 0, 128, 0};

// One opened graph with a buffer per tensor; frees them on destruction.
struct OpenGraph {
  // Not owned: it belongs to the packed model, and the destructor frees only the buffers.
  nqDNNModelHandle handle = nullptr;
  std::vector<nqDNNTensor> inputs;
  std::vector<nqDNNTensor> outputs;

  // Uses EXPECT because the fatal ASSERT macros contain a return statement that a constructor does
  // not allow. Each tensor's properties are read before its buffer is allocated, since
  // aligned_byte_size gives the size to ask for.
  OpenGraph(nqDNNPackedHandle packed, const char* name) {
    EXPECT_EQ(nqDNNGetModelHandle(&handle, packed, name), 0) << name;
    int32_t count = 0;
    EXPECT_EQ(nqDNNGetInputCount(&count, handle), 0);
    // New records start zeroed, so virt_addr stays null until an allocation fills it. The
    // destructor relies on that.
    inputs.resize(count);
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(nqDNNGetInputTensorProperties(&inputs[i].properties, handle, i), 0);
      EXPECT_EQ(nqUCPMallocCached(&inputs[i].sys_mem, inputs[i].properties.aligned_byte_size, 0),
                0);
    }
    EXPECT_EQ(nqDNNGetOutputCount(&count, handle), 0);
    outputs.resize(count);
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(nqDNNGetOutputTensorProperties(&outputs[i].properties, handle, i), 0);
      EXPECT_EQ(nqUCPMallocCached(&outputs[i].sys_mem, outputs[i].properties.aligned_byte_size, 0),
                0);
    }
  }
  ~OpenGraph() {
    for (auto* list : {&inputs, &outputs}) {
      for (nqDNNTensor& t : *list) {
        // Also skips a buffer that a test has taken over by clearing sys_mem, as
        // ATaskKeepsItsGraphAndBuffersAlive does with its output.
        if (t.sys_mem.virt_addr != nullptr) nqUCPFree(&t.sys_mem);
      }
    }
  }
  // A copy would free the same buffers a second time.
  OpenGraph(const OpenGraph&) = delete;
  OpenGraph& operator=(const OpenGraph&) = delete;

  // Writes `values` into input 0 of "scale" (rows 32 bytes apart).
  void WriteScaleInput(const float (&values)[15]) {
    auto* base = static_cast<unsigned char*>(inputs[0].sys_mem.virt_addr);
    // Source rows are packed, 20 bytes each. They land at bytes 0, 32 and 64, with 12 bytes of
    // padding after each. This changes the CPU's view only; the device sees the values after a
    // clean.
    for (int r = 0; r < 3; ++r) std::memcpy(base + r * 32, values + r * 5, 5 * sizeof(float));
  }
  // Shows the CPU's view, so invalidate the buffer first to see what a run wrote. Flat indexing
  // across rows suits dense outputs such as that of "scale".
  const float* Output(int i) const {
    return static_cast<const float*>(outputs[i].sys_mem.virt_addr);
  }
};

// Writes and loads the test model anew for each test, so that no test depends on what another did
// to the model or its handles.
class DnnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NQ_STANDIN_STRICT_COHERENCE", "1", 1);
    path_ = dir_.File("test.nqm");
    Status s = WriteTestModel(path_);
    // A fatal failure here makes gtest skip the test body but still call TearDown.
    ASSERT_TRUE(s.ok()) << s.ToString();
    const char* files[] = {path_.c_str()};
    ASSERT_EQ(nqDNNInitializeFromFiles(&packed_, files, 1), 0) << nqDNNGetErrorDesc(-1);
  }
  void TearDown() override {
    // Null if SetUp stopped before loading, or if the test released the model itself and cleared
    // the field.
    if (packed_ != nullptr) {
      EXPECT_EQ(nqDNNRelease(packed_), 0);
    }
    ::unsetenv("NQ_STANDIN_STRICT_COHERENCE");
  }

  // Cleans inputs, runs, waits, invalidates outputs; returns the wait result.
  int32_t Run(OpenGraph& g, bool clean = true, bool invalidate = true) {
    // The device works on its own copy in strict mode, so the clean has to come before the task is
    // submitted.
    if (clean) {
      for (nqDNNTensor& t : g.inputs) EXPECT_EQ(nqUCPMemFlush(&t.sys_mem, NQ_UCP_FLUSH_CLEAN), 0);
    }
    nqUCPTaskHandle task = nullptr;
    EXPECT_EQ(nqDNNInferV2(&task, g.outputs.data(), g.inputs.data(), g.handle), 0);
    EXPECT_EQ(nqUCPSubmitTask(task, &kSchedule), 0);
    // Kept rather than checked, because AFailingRunReportsItsCause expects a run to fail.
    // Creating, submitting and releasing the task must succeed even then.
    const int32_t result = nqUCPWaitTaskDone(task, 0);
    // Has to follow the wait: before it, the device may not have written its results yet.
    if (invalidate) {
      for (nqDNNTensor& t : g.outputs) {
        EXPECT_EQ(nqUCPMemFlush(&t.sys_mem, NQ_UCP_FLUSH_INVALIDATE), 0);
      }
    }
    EXPECT_EQ(nqUCPReleaseTask(task), 0);
    return result;
  }

  TempDir dir_;
  std::string path_;
  nqDNNPackedHandle packed_ = nullptr;
};

// Inputs for "scale", whose outputs are 2 * x + 1 + bias, with the bias chosen by column. Element
// 7 is row 1, column 2, so it becomes 14 + 1 + 1.5 = 16.5. These values are exact in float, which
// is why the tests can compare with EXPECT_EQ.
constexpr float kInput[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr float kBias[5] = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f};

TEST_F(DnnTest, DescribesGraphsAsTheFileDeclares) {
  OpenGraph g(packed_, "scale");
  ASSERT_EQ(g.inputs.size(), 1u);
  const nqDNNTensorProperties& in = g.inputs[0].properties;
  EXPECT_EQ(in.num_dims, 2);
  EXPECT_EQ(in.dims[0], 3);
  EXPECT_EQ(in.dims[1], 5);
  EXPECT_EQ(in.type, NQ_DNN_TYPE_FLOAT32);
  EXPECT_EQ(in.strides[0], 32);
  EXPECT_EQ(in.strides[1], 4);
  // Three rows of 32 bytes take 96, rounded up to 128, although the elements alone need only 60.
  EXPECT_EQ(in.aligned_byte_size, 128);
  EXPECT_STREQ(in.name, "x");
  OpenGraph decode(packed_, "decode");
  EXPECT_EQ(decode.inputs.size(), 35u);
  EXPECT_EQ(decode.outputs.size(), 31u);
  EXPECT_EQ(decode.inputs[9].properties.aligned_byte_size, 4096 * 512);
  EXPECT_EQ(decode.outputs[1].properties.strides[0], 256 + 32);
}

// The input rows are padded while the output is dense. A run that ignored the input stride would
// look for row 1 at byte 20 instead of 32 and go wrong from element 5 on.
TEST_F(DnnTest, RunsAPaddedGraph) {
  OpenGraph g(packed_, "scale");
  g.WriteScaleInput(kInput);
  ASSERT_EQ(Run(g), 0);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(g.Output(0)[i], 2 * kInput[i] + 1 + kBias[i % 5]) << i;
}

// Follows the CPU's and the device's copy of each buffer through two runs, leaving out one flush
// at a time.
TEST_F(DnnTest, StrictCoherenceShowsMissingFlushes) {
  OpenGraph g(packed_, "scale");
  g.WriteScaleInput(kInput);
  // Without a clean the device computes on the zeros it holds.
  ASSERT_EQ(Run(g, /*clean=*/false), 0);
  // With a zero input, 2 * 0 + 1 + bias remains, for example 1.5 in column 0.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(g.Output(0)[i], 1 + kBias[i % 5]) << i;
  // Without an invalidate the CPU keeps seeing its stale copy.
  ASSERT_EQ(Run(g, /*clean=*/true, /*invalidate=*/false), 0);
  // The device now holds the right results, but the CPU still reads those of the first run:
  // element 7 is 2.5 here.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(g.Output(0)[i], 1 + kBias[i % 5]) << i;
  // Fetches the second run's results without running again; element 7 now reads 16.5.
  ASSERT_EQ(nqUCPMemFlush(&g.outputs[0].sys_mem, NQ_UCP_FLUSH_INVALIDATE), 0);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(g.Output(0)[i], 2 * kInput[i] + 1 + kBias[i % 5]) << i;
}

// Goes through nqDNNInferV3 step by step, then through nqDNNInferV2 by way of Run, and checks that
// each call moves only its own counter.
TEST_F(DnnTest, BothInferenceCallsRunAndAreCounted) {
  OpenGraph g(packed_, "multi");
  const float a[4] = {1, 2, 3, 4};
  const float b[4] = {5, 6, 7, 8};
  std::memcpy(g.inputs[0].sys_mem.virt_addr, a, sizeof(a));
  std::memcpy(g.inputs[1].sys_mem.virt_addr, b, sizeof(b));
  for (nqDNNTensor& t : g.inputs) ASSERT_EQ(nqUCPMemFlush(&t.sys_mem, NQ_UCP_FLUSH_CLEAN), 0);
  // The counters cover the whole process and other tests add to them, so only the differences from
  // these readings mean anything.
  const uint64_t v2 = nqStandinInferCount(2);
  const uint64_t v3 = nqStandinInferCount(3);
  nqUCPTaskHandle task = nullptr;
  const nqDNNInferCtrlParam ctrl{};
  ASSERT_EQ(nqDNNInferV3(&task, g.outputs.data(), g.inputs.data(), g.handle, &ctrl), 0);
  // Checked before the submit: creating the task is what counts, not running it.
  EXPECT_EQ(nqStandinInferCount(3), v3 + 1);
  EXPECT_EQ(nqStandinInferCount(2), v2);
  ASSERT_EQ(nqUCPSubmitTask(task, &kSchedule), 0);
  ASSERT_EQ(nqUCPWaitTaskDone(task, 0), 0);
  for (nqDNNTensor& t : g.outputs) {
    ASSERT_EQ(nqUCPMemFlush(&t.sys_mem, NQ_UCP_FLUSH_INVALIDATE), 0);
  }
  nqDNNTensorProperties p{};
  // Must sit between the wait and the release, since the call needs a task that is finished and
  // still live. Index 2 is the third output.
  ASSERT_EQ(nqDNNGetTaskOutputTensorProperties(&p, task, 0, 2), 0);
  EXPECT_STREQ(p.name, "minus_b");
  ASSERT_EQ(nqUCPReleaseTask(task), 0);
  for (int i = 0; i < 4; ++i) {
    // Output 0 is a + 1 and output 2 is -b, so their first elements are 2 and -5.
    EXPECT_EQ(g.Output(0)[i], a[i] + 1);
    EXPECT_EQ(g.Output(2)[i], -b[i]);
  }
  EXPECT_EQ(g.Output(1)[0], 0.0f);
  ASSERT_EQ(Run(g), 0);
  EXPECT_EQ(nqStandinInferCount(2), v2 + 1);
}

// The failure shows up only in the result of the wait; the calls around it, checked inside Run,
// succeed.
TEST_F(DnnTest, AFailingRunReportsItsCause) {
  OpenGraph g(packed_, "fail");
  // A first element of -1 makes this graph fail its run.
  const float marker[2] = {-1, 0};
  std::memcpy(g.inputs[0].sys_mem.virt_addr, marker, sizeof(marker));
  EXPECT_EQ(Run(g), Code(ErrorCode::kRunFailed));
  // The text joins the general message of the code with details that name the graph and the cause.
  const std::string text = nqUCPGetErrorDesc(Code(ErrorCode::kRunFailed));
  EXPECT_EQ(text, "graph run failed: graph 'fail': input 0 starts with the fail marker");
  // The same graph and buffers are used again to show that one failed run does not spoil the next.
  const float fine[2] = {3, 4};
  std::memcpy(g.inputs[0].sys_mem.virt_addr, fine, sizeof(fine));
  EXPECT_EQ(Run(g), 0);
  EXPECT_EQ(g.Output(0)[1], 4.0f);
}

// The calls in the table run while the array is being initialised, in the order listed; the loop
// afterwards only compares stored codes. By then the thread's last failure is that of the final
// entry, so descriptions are tested separately at the end.
TEST_F(DnnTest, RefusesBadArguments) {
  OpenGraph g(packed_, "scale");
  nqDNNModelHandle handle = nullptr;
  nqDNNTensorProperties p{};
  int32_t count = 0;
  nqUCPTaskHandle task = nullptr;
  // A made-up number that was never handed out as a handle. Lookups treat it as a value to search
  // for and must find nothing.
  const auto forged_graph = reinterpret_cast<nqDNNModelHandle>(uintptr_t{0x42});
  const auto forged_packed = reinterpret_cast<nqDNNPackedHandle>(uintptr_t{0x42});
  const nqDNNInferCtrlParam ctrl{};

  // Copies the records, not the memory: the copies point at the buffers that `g` owns and frees.
  std::vector<nqDNNTensor> wrong_layout = g.inputs;
  // 20 is the dense stride of five floats, a plausible layout by itself, but the file declares 32
  // and the match must be exact.
  wrong_layout[0].properties.strides[0] = 20;
  std::vector<nqDNNTensor> small_buffer = g.inputs;
  nqUCPSysMem small{};
  // A live device buffer of 64 bytes where the input declares 128, so its size is the only thing
  // wrong.
  ASSERT_EQ(nqUCPMallocCached(&small, 64, 0), 0);
  small_buffer[0].sys_mem = small;
  std::vector<nqDNNTensor> host_buffer = g.inputs;
  // 32 floats are 128 bytes, enough for the input, so the refusal can only come from the memory
  // not being a device buffer.
  float host[32];
  host_buffer[0].sys_mem.virt_addr = host;

  struct Case {
    const char* what;
    int32_t result;
    ErrorCode expected;
  } cases[] = {
      {"handle: null out", nqDNNGetModelHandle(nullptr, packed_, "scale"),
       ErrorCode::kNullArgument},
      {"handle: null name", nqDNNGetModelHandle(&handle, packed_, nullptr),
       ErrorCode::kNullArgument},
      {"handle: unknown name", nqDNNGetModelHandle(&handle, packed_, "nope"),
       ErrorCode::kUnknownGraph},
      {"handle: forged packed", nqDNNGetModelHandle(&handle, forged_packed, "scale"),
       ErrorCode::kInvalidHandle},
      {"handle: a graph handle as packed",
       nqDNNGetModelHandle(&handle, reinterpret_cast<nqDNNPackedHandle>(g.handle), "scale"),
       ErrorCode::kInvalidHandle},
      {"count: null", nqDNNGetInputCount(nullptr, g.handle), ErrorCode::kNullArgument},
      {"count: forged", nqDNNGetOutputCount(&count, forged_graph), ErrorCode::kInvalidHandle},
      {"props: null", nqDNNGetInputTensorProperties(nullptr, g.handle, 0),
       ErrorCode::kNullArgument},
      {"props: index -1", nqDNNGetInputTensorProperties(&p, g.handle, -1),
       ErrorCode::kIndexOutOfRange},
      {"props: index 1", nqDNNGetInputTensorProperties(&p, g.handle, 1),
       ErrorCode::kIndexOutOfRange},
      {"props: output 1", nqDNNGetOutputTensorProperties(&p, g.handle, 1),
       ErrorCode::kIndexOutOfRange},
      {"props: forged", nqDNNGetOutputTensorProperties(&p, forged_graph, 0),
       ErrorCode::kInvalidHandle},
      {"infer: null task", nqDNNInferV2(nullptr, g.outputs.data(), g.inputs.data(), g.handle),
       ErrorCode::kNullArgument},
      {"infer: null inputs", nqDNNInferV2(&task, g.outputs.data(), nullptr, g.handle),
       ErrorCode::kNullArgument},
      {"infer: null outputs", nqDNNInferV2(&task, nullptr, g.inputs.data(), g.handle),
       ErrorCode::kNullArgument},
      {"infer: forged graph", nqDNNInferV2(&task, g.outputs.data(), g.inputs.data(), forged_graph),
       ErrorCode::kInvalidHandle},
      {"infer: layout differs",
       nqDNNInferV2(&task, g.outputs.data(), wrong_layout.data(), g.handle),
       ErrorCode::kTensorMismatch},
      {"infer: buffer too small",
       nqDNNInferV2(&task, g.outputs.data(), small_buffer.data(), g.handle), ErrorCode::kBadBuffer},
      {"infer: host memory", nqDNNInferV2(&task, g.outputs.data(), host_buffer.data(), g.handle),
       ErrorCode::kBadBuffer},
      {"infer v3: null control",
       nqDNNInferV3(&task, g.outputs.data(), g.inputs.data(), g.handle, nullptr),
       ErrorCode::kNullArgument},
      {"infer v3: layout differs",
       nqDNNInferV3(&task, g.outputs.data(), wrong_layout.data(), g.handle, &ctrl),
       ErrorCode::kTensorMismatch},
      {"task props: null", nqDNNGetTaskOutputTensorProperties(nullptr, task, 0, 0),
       ErrorCode::kNullArgument},
      {"task props: forged",
       nqDNNGetTaskOutputTensorProperties(&p, reinterpret_cast<nqUCPTaskHandle>(uintptr_t{7}), 0,
                                          0),
       ErrorCode::kInvalidHandle},
      {"release: forged", nqDNNRelease(forged_packed), ErrorCode::kInvalidHandle},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, Code(c.expected)) << c.what;
  EXPECT_EQ(task, nullptr);  // no refused call created a task
  // OpenGraph knows nothing of this buffer, so the test frees it.
  EXPECT_EQ(nqUCPFree(&small), 0);
  // The description carries the details of the thread's last failure.
  EXPECT_EQ(nqDNNGetModelHandle(&handle, packed_, "nope"), Code(ErrorCode::kUnknownGraph));
  EXPECT_STREQ(nqDNNGetErrorDesc(Code(ErrorCode::kUnknownGraph)), "unknown graph name: 'nope'");
  // The details belong to the last failure only. Asking about another code gives its general
  // message, even though that error occurred earlier on this thread.
  EXPECT_STREQ(nqDNNGetErrorDesc(Code(ErrorCode::kBadBuffer)),
               "not a live device buffer of sufficient size");
}

// Asks the same question of a task that is created, finished and released. The answers are
// kTaskState, the properties and kInvalidHandle.
TEST_F(DnnTest, TaskOutputPropertiesNeedAFinishedTask) {
  OpenGraph g(packed_, "scale");
  nqUCPTaskHandle task = nullptr;
  ASSERT_EQ(nqDNNInferV2(&task, g.outputs.data(), g.inputs.data(), g.handle), 0);
  nqDNNTensorProperties p{};
  EXPECT_EQ(nqDNNGetTaskOutputTensorProperties(&p, task, 0, 0), Code(ErrorCode::kTaskState));
  ASSERT_EQ(nqUCPSubmitTask(task, &kSchedule), 0);
  ASSERT_EQ(nqUCPWaitTaskDone(task, 0), 0);
  // The graph has one output and only batch 0 exists, so 1 is the first invalid value for both
  // arguments; -1 tests the lower end of the index.
  EXPECT_EQ(nqDNNGetTaskOutputTensorProperties(&p, task, 1, 0), Code(ErrorCode::kIndexOutOfRange));
  EXPECT_EQ(nqDNNGetTaskOutputTensorProperties(&p, task, 0, 1), Code(ErrorCode::kIndexOutOfRange));
  EXPECT_EQ(nqDNNGetTaskOutputTensorProperties(&p, task, 0, -1), Code(ErrorCode::kIndexOutOfRange));
  ASSERT_EQ(nqDNNGetTaskOutputTensorProperties(&p, task, 0, 0), 0);
  // Fifteen dense floats take 60 bytes, rounded up to 64, in rows of 5 * 4 = 20 bytes.
  EXPECT_EQ(p.aligned_byte_size, 64);
  EXPECT_EQ(p.strides[0], 20);
  ASSERT_EQ(nqUCPReleaseTask(task), 0);
  EXPECT_EQ(nqDNNGetTaskOutputTensorProperties(&p, task, 0, 0), Code(ErrorCode::kInvalidHandle));
}

// Takes away the input buffer, the packed model and the graph handle between creating and
// submitting the task, which must still compute the right result.
TEST_F(DnnTest, ATaskKeepsItsGraphAndBuffersAlive) {
  auto g = std::make_unique<OpenGraph>(packed_, "scale");
  g->WriteScaleInput(kInput);
  // Has to happen while the buffer is still allocated, because the later run reads what the device
  // holds.
  ASSERT_EQ(nqUCPMemFlush(&g->inputs[0].sys_mem, NQ_UCP_FLUSH_CLEAN), 0);
  nqUCPTaskHandle task = nullptr;
  ASSERT_EQ(nqDNNInferV2(&task, g->outputs.data(), g->inputs.data(), g->handle), 0);
  // The handle and the output record are plain values, copied out before `g` is destroyed.
  const nqDNNModelHandle handle = g->handle;
  const nqUCPSysMem output = g->outputs[0].sys_mem;
  g->outputs[0].sys_mem = nqUCPSysMem{};  // keep the output to look at
  g.reset();                              // frees the input buffer
  ASSERT_EQ(nqDNNRelease(packed_), 0);
  packed_ = nullptr;
  int32_t count = 0;
  // The task keeps the graph itself alive, but its handle is no longer accepted for new calls.
  EXPECT_EQ(nqDNNGetInputCount(&count, handle), Code(ErrorCode::kInvalidHandle));
  ASSERT_EQ(nqUCPSubmitTask(task, &kSchedule), 0);
  ASSERT_EQ(nqUCPWaitTaskDone(task, 0), 0);
  nqUCPSysMem out = output;
  ASSERT_EQ(nqUCPMemFlush(&out, NQ_UCP_FLUSH_INVALIDATE), 0);
  // A correct value shows that the run could read its input although nqUCPFree had already been
  // called on that buffer.
  EXPECT_EQ(static_cast<const float*>(out.virt_addr)[7], 2 * kInput[7] + 1 + kBias[2]);
  ASSERT_EQ(nqUCPReleaseTask(task), 0);
  // Clearing sys_mem above kept the destructor away from this buffer, so it is freed here.
  EXPECT_EQ(nqUCPFree(&out), 0);
}

// Loading: files written with graphs the runtime must refuse.
void WriteModel(const std::string& path, const std::vector<GraphSpec>& graphs,
                bool with_bias = false) {
  // A fatal assertion in this helper returns from the helper only; the calling test carries on.
  std::unique_ptr<ModelWriter> w;
  ASSERT_TRUE(ModelWriter::Create(path, &w).ok());
  for (const GraphSpec& g : graphs) ASSERT_TRUE(w->AddGraph(g).ok());
  if (with_bias) {
    const float bias[4] = {1, 2, 3, 4};
    // sizeof(bias) is 16, the four elements times four bytes that AddBlob insists on.
    ASSERT_TRUE(w->AddBlob("bias", BlobType::kFloat32, {4}, bias, sizeof(bias)).ok());
  }
  ASSERT_TRUE(w->Finish().ok());
}

// Builds the smallest useful graph, one input and one output of four floats, so that test cases
// differ only in name, config and kind.
GraphSpec Elementwise(const std::string& name, nlohmann::json config,
                      const std::string& kind = "test_elementwise") {
  GraphSpec g;
  g.name = name;
  g.kind = kind;
  g.config = std::move(config);
  g.inputs.push_back(TensorDesc::Dense("x", NQ_DNN_TYPE_FLOAT32, {4}));
  g.outputs.push_back(TensorDesc::Dense("y", NQ_DNN_TYPE_FLOAT32, {4}));
  return g;
}

// Each bad file has a single defect that the writer lets through or never sees, so the code
// returned at load time points to one cause.
TEST(DnnLoadTest, RefusesWhatCannotRun) {
  TempDir dir;
  using nlohmann::json;
  // A config that loads: one operation from input 0 to output 0.
  const json copy = {{"ops", json::array({{{"input", 0}, {"output", 0}}})}};
  WriteModel(dir.File("good.nqm"), {Elementwise("a", copy)});
  WriteModel(dir.File("good2.nqm"), {Elementwise("b", copy)});
  WriteModel(dir.File("kind.nqm"), {Elementwise("a", copy, "no_such_kind")});
  // The graph has a single input, so index 3 refers to nothing.
  WriteModel(dir.File("config.nqm"),
             {Elementwise("a", {{"ops", json::array({{{"input", 3}, {"output", 0}}})}})});
  // The operation asks for a weight called "missing", while the only blob in the file is "bias".
  WriteModel(
      dir.File("blob.nqm"),
      {Elementwise("a",
                   {{"ops", json::array({{{"input", 0}, {"output", 0}, {"bias", "missing"}}})}})},
      /*with_bias=*/true);
  // A regular, readable file whose very first bytes are wrong, so loading stops at the magic
  // check.
  WriteFileBytes(dir.File("junk.nqm"), std::vector<unsigned char>(100, 'x'));
  const std::string good = dir.File("good.nqm");
  const std::string good2 = dir.File("good2.nqm");

  struct Case {
    const char* what;
    std::vector<std::string> files;
    ErrorCode code;
    // Matched as a substring, because the full text can hold more, such as a path. For the unknown
    // kind it looks for "test_elementwise", a kind that does exist, not for the name given in the
    // file.
    const char* detail;  // a part of the description
  } cases[] = {
      {"two files", {good, good2}, ErrorCode::kOk, ""},
      {"missing file", {dir.File("none.nqm")}, ErrorCode::kFileOpen, "none.nqm"},
      {"directory", {dir.path()}, ErrorCode::kFileOpen, "not a regular file"},
      {"not a model", {dir.File("junk.nqm")}, ErrorCode::kBadFormat, "bad magic"},
      {"unknown kind", {dir.File("kind.nqm")}, ErrorCode::kUnknownKind, "test_elementwise"},
      {"rejected config", {dir.File("config.nqm")}, ErrorCode::kGraphRejected, "bad \"input\""},
      {"missing weight",
       {dir.File("blob.nqm")},
       ErrorCode::kGraphRejected,
       "missing weight blob 'missing'"},
      {"same graph twice", {good, good}, ErrorCode::kDuplicateGraph, "graph 'a'"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> files;
    // The pointers borrow from c.files, which outlives the load call.
    for (const std::string& f : c.files) files.push_back(f.c_str());
    nqDNNPackedHandle packed = nullptr;
    const int32_t result =
        nqDNNInitializeFromFiles(&packed, files.data(), static_cast<int32_t>(files.size()));
    EXPECT_EQ(result, Code(c.code)) << c.what;
    if (result == 0) {
      nqDNNModelHandle graph = nullptr;
      // Graph "b" comes from the second file, so finding it shows that both files became one
      // packed model. Another case expected to load would need a graph of that name as well.
      EXPECT_EQ(nqDNNGetModelHandle(&graph, packed, "b"), 0);
      EXPECT_EQ(nqDNNRelease(packed), 0);
      continue;
    }
    // A failed load must leave the caller's handle as it was, here null.
    EXPECT_EQ(packed, nullptr) << c.what;
    const std::string text = nqDNNGetErrorDesc(result);
    EXPECT_NE(text.find(c.detail), std::string::npos) << c.what << ": " << text;
  }
  nqDNNPackedHandle packed = nullptr;
  const char* one[] = {good.c_str()};
  const char* with_null[] = {good.c_str(), nullptr};
  EXPECT_EQ(nqDNNInitializeFromFiles(nullptr, one, 1), Code(ErrorCode::kNullArgument));
  EXPECT_EQ(nqDNNInitializeFromFiles(&packed, nullptr, 1), Code(ErrorCode::kNullArgument));
  // The first path is valid, so the check has to reach the second entry to refuse this list.
  EXPECT_EQ(nqDNNInitializeFromFiles(&packed, with_null, 2), Code(ErrorCode::kNullArgument));
  EXPECT_EQ(nqDNNInitializeFromFiles(&packed, one, 0), Code(ErrorCode::kInvalidArgument));
  EXPECT_EQ(nqDNNInitializeFromFiles(&packed, one, -1), Code(ErrorCode::kInvalidArgument));
  // 65 is one above the limit. The array has only one entry, so the count must be refused before
  // the list is read.
  EXPECT_EQ(nqDNNInitializeFromFiles(&packed, one, 65), Code(ErrorCode::kInvalidArgument));
  EXPECT_EQ(packed, nullptr);
}

// Four threads share one packed model while each opens the graph with buffers of its own.
// Mismatches are added up in an atomic and asserted once at the end.
TEST(DnnThreadedTest, GraphsRunFromManyThreads) {
  TempDir dir;
  const std::string path = dir.File("test.nqm");
  ASSERT_TRUE(WriteTestModel(path).ok());
  const char* files[] = {path.c_str()};
  nqDNNPackedHandle packed = nullptr;
  ASSERT_EQ(nqDNNInitializeFromFiles(&packed, files, 1), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      OpenGraph g(packed, "multi");
      for (int round = 0; round < 10; ++round) {
        // Thread and round number go into the data, so a result from another thread or an earlier
        // round is noticed: thread 2 in round 5 must read 3 and 6.
        const float a[4] = {float(t), float(round), 1, 2};
        std::memcpy(g.inputs[0].sys_mem.virt_addr, a, sizeof(a));
        // Only input 0 is filled and cleaned, since the output checked below depends on it alone.
        nqUCPMemFlush(&g.inputs[0].sys_mem, NQ_UCP_FLUSH_CLEAN);
        nqUCPTaskHandle task = nullptr;
        // The || chain runs the steps in order and stops at the first failure, so no later step
        // uses a task that was not created or did not finish.
        if (nqDNNInferV2(&task, g.outputs.data(), g.inputs.data(), g.handle) != 0 ||
            nqUCPSubmitTask(task, &kSchedule) != 0 || nqUCPWaitTaskDone(task, 0) != 0 ||
            nqUCPMemFlush(&g.outputs[0].sys_mem, NQ_UCP_FLUSH_INVALIDATE) != 0 ||
            nqUCPReleaseTask(task) != 0) {
          wrong.fetch_add(1);
          continue;
        }
        if (g.Output(0)[0] != t + 1 || g.Output(0)[1] != round + 1) wrong.fetch_add(1);
      }
    });
  }
  // The threads use `packed` and `wrong` by reference, so they must end before the count is read
  // and the model released.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(nqDNNRelease(packed), 0);
}

}  // namespace
}  // namespace standin
