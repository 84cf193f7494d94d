// Model I/O on the NPU stand-in: a model written by gemma4_model_tool, padded
// layouts, both inference calls, cache maintenance in strict coherence mode,
// and every runtime failure as the caller sees it.
#include "engine/model_io.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/npu_error.h"
#include "platform/npu/api/standin_ext.h"
#include "platform/npu/testing/temp_dir.h"

// POSIX leaves the declaration of environ to the program; RunProgram copies it into the child's
// environment.
extern char** environ;

namespace gemma4 {
namespace {

using standin::TempDir;

// Runs a program with `args` and extra environment entries; returns its exit
// status (-1 if it did not exit normally). Its standard output and error go
// to `output_path` when given.
int RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& output_path = "") {
  std::vector<char*> argv;
  // posix_spawn takes non-const pointers but does not change the strings, so the cast is only for
  // its signature.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The extra entries come first and the inherited ones follow, so a name present in both is
  // passed twice.
  std::vector<std::string> env_strings(env);
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  // Pointers are taken only now that env_strings is complete: a later emplace_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output_path.empty()) {
    // Descriptor 1 is opened first and then duplicated onto 2, so both streams share one file
    // offset and do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value; no child exists then, so there is
  // nothing to wait for.
  if (rc != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status and also counts as -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Every test runs in strict coherence mode on a model that the model tool
// wrote.
class ModelIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nq_strict_coherence, linked into this test, turned strict mode on.
    ASSERT_STREQ(std::getenv("NQ_STANDIN_STRICT_COHERENCE"), "1");
    ::unsetenv("GEMMA4_USE_DNN_V3");
    path_ = dir_.File("test.nqm");
    ASSERT_EQ(RunProgram({GEMMA4_MODEL_TOOL, "test-model", "--out=" + path_}), 0);
    const char* files[] = {path_.c_str()};
    ASSERT_EQ(nqDNNInitializeFromFiles(&packed_, files, 1), 0);
  }
  void TearDown() override {
    // Harmless for a graph the test never opened (empty lists) or has already freed through this
    // function (null addresses). The buffers go before the model is released.
    for (ModelIo* io : {&scale_, &multi_}) FreeModelIoBuffers(*io);
    if (packed_ != nullptr) nqDNNRelease(packed_);
    ::unsetenv("GEMMA4_USE_DNN_V3");
    ::unsetenv("NQ_STANDIN_DEVICE_MEMORY_LIMIT");
  }

  // Opens "scale" and writes kInput into its padded input.
  void OpenScale() {
    scale_ = InitModelIo(packed_, "scale");
    // The copy leaves padding bytes alone, so they are zeroed here first.
    std::memset(scale_.inputs[0].sys_mem.virt_addr, 0,
                scale_.inputs[0].properties.aligned_byte_size);
    CopyWithStridePadding(scale_.inputs[0].sys_mem.virt_addr, kInput, scale_.inputs[0].properties);
  }
  const float* ScaleOutput() const {
    return static_cast<const float*>(scale_.outputs[0].sys_mem.virt_addr);
  }
  // Reads the output as 15 adjacent floats, without padding between rows. Element 7, for example,
  // is in row 1, column 2: 2 * 7 + 1 + 1.5 = 16.5.
  void ExpectScaled() const {
    for (int i = 0; i < 15; ++i) {
      EXPECT_EQ(ScaleOutput()[i], 2 * kInput[i] + 1 + kBias[i % 5]) << "element " << i;
    }
  }

  // These inputs, the biases and the results are exact in binary floating point, so the tests can
  // compare with EXPECT_EQ and no tolerance.
  static constexpr float kInput[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  static constexpr float kBias[5] = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f};

  TempDir dir_;
  std::string path_;
  nqDNNPackedHandle packed_ = nullptr;
  ModelIo scale_;
  ModelIo multi_;
};

// Builds a properties record by hand, with all other fields zero. `strides` needs at least as many
// entries as `dims`, and `dims` must fit the record's fixed arrays, since neither is checked.
nqDNNTensorProperties Layout(int32_t type, std::vector<int32_t> dims, std::vector<int64_t> strides,
                             int64_t aligned) {
  nqDNNTensorProperties p;
  std::memset(&p, 0, sizeof(p));
  p.type = type;
  p.num_dims = static_cast<int32_t>(dims.size());
  for (size_t k = 0; k < dims.size(); ++k) {
    p.dims[k] = dims[k];
    p.strides[k] = strides[k];
  }
  p.aligned_byte_size = aligned;
  return p;
}

TEST(CopyWithStridePaddingTest, RowsLandAtTheirStrides) {
  // [3, 5] two-byte elements, rows 16 bytes apart.
  const nqDNNTensorProperties p = Layout(NQ_DNN_TYPE_INT16, {3, 5}, {16, 2}, 48);
  int16_t src[15];
  for (int i = 0; i < 15; ++i) src[i] = static_cast<int16_t>(100 + i);
  std::vector<unsigned char> dst(48, 0);
  CopyWithStridePadding(dst.data(), src, p);
  // Each row is 5 elements, 10 bytes, followed by 6 padding bytes up to the next multiple of 16.
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(std::memcmp(dst.data() + r * 16, src + r * 5, 10), 0) << "row " << r;
    for (int b = 10; b < 16; ++b) EXPECT_EQ(dst[r * 16 + b], 0) << "row " << r << " byte " << b;
  }
  // Padding bytes are never written.
  std::vector<unsigned char> marked(48, 0xEE);
  CopyWithStridePadding(marked.data(), src, p);
  // Byte 10 is the first padding byte of row 0 and byte 47 the last of row 2, so both ends of the
  // padding are probed.
  EXPECT_EQ(marked[10], 0xEE);
  EXPECT_EQ(marked[47], 0xEE);
  EXPECT_EQ(std::memcmp(marked.data() + 32, src + 10, 10), 0);
}

// The first case has 2 * 3 = 6 bytes in a buffer of 6 and takes the single memcpy; the next three
// go through the strided copy, and the last copies one element. In the three-dimensional case,
// index [1][1][0] is source element 9 and lands at 20 + 8 = 28.
TEST(CopyWithStridePaddingTest, Layouts) {
  struct Case {
    const char* what;
    nqDNNTensorProperties p;
    std::vector<int64_t> expected_offsets;  // where each source element lands
  } cases[] = {
      {"dense, one piece", Layout(NQ_DNN_TYPE_INT8, {2, 3}, {3, 1}, 6), {0, 1, 2, 3, 4, 5}},
      {"dense in a larger buffer",
       Layout(NQ_DNN_TYPE_INT8, {2, 3}, {3, 1}, 64),
       {0, 1, 2, 3, 4, 5}},
      {"three dimensions padded",
       Layout(NQ_DNN_TYPE_INT8, {2, 2, 3}, {20, 8, 1}, 40),
       {0, 1, 2, 8, 9, 10, 20, 21, 22, 28, 29, 30}},
      {"one dimension", Layout(NQ_DNN_TYPE_INT8, {4}, {1}, 64), {0, 1, 2, 3}},
      {"no dimensions", Layout(NQ_DNN_TYPE_INT8, {}, {}, 64), {0}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> src(c.expected_offsets.size());
    // Values start at 1, so a copied byte differs from the zeros of an untouched buffer.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i + 1);
    std::vector<unsigned char> dst(c.p.aligned_byte_size, 0);
    CopyWithStridePadding(dst.data(), src.data(), c.p);
    std::vector<unsigned char> expected(dst.size(), 0);
    for (size_t i = 0; i < src.size(); ++i) expected[c.expected_offsets[i]] = src[i];
    // Comparing whole buffers also catches a write into padding or past the data.
    EXPECT_EQ(dst, expected) << c.what;
  }
}

TEST(CopyWithStridePaddingTest, RefusesUnknownTypesAndOversizedLayouts) {
  unsigned char src[64] = {};
  unsigned char dst[64] = {};
  // 1 and 14 lie just outside the accepted range 2..13.
  for (int32_t type : {0, 1, 14, -3}) {
    try {
      CopyWithStridePadding(dst, src, Layout(type, {2}, {1}, 2));
      ADD_FAILURE() << "type " << type << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported tensor type " + std::to_string(type));
    }
  }
  // The last row ends at 2 * 16 + 10 = 42, two bytes past the aligned size of 40.
  EXPECT_THROW(CopyWithStridePadding(dst, src, Layout(NQ_DNN_TYPE_INT16, {3, 5}, {16, 2}, 40)),
               std::runtime_error);
  // The count is changed only after Layout returns, because Layout would otherwise write eleven
  // entries into the record's arrays. CopyWithStridePadding must refuse the count before it uses
  // it as an index.
  nqDNNTensorProperties eleven = Layout(NQ_DNN_TYPE_INT8, {1}, {1}, 2);
  eleven.num_dims = 11;
  EXPECT_THROW(CopyWithStridePadding(dst, src, eleven), std::runtime_error);
  nqDNNTensorProperties negative = Layout(NQ_DNN_TYPE_INT8, {1}, {1}, 2);
  negative.num_dims = -1;
  EXPECT_THROW(CopyWithStridePadding(dst, src, negative), std::runtime_error);
}

TEST_F(ModelIoTest, OpensGraphsWithZeroedBuffers) {
  OpenScale();
  EXPECT_EQ(scale_.rows, 3);
  ASSERT_EQ(scale_.inputs.size(), 1u);
  ASSERT_EQ(scale_.outputs.size(), 1u);
  // Three rows of 20 bytes at stride 32 need 96 bytes, and the buffer has 128. The dense size is
  // 60, so copies into this input take the strided path.
  EXPECT_EQ(scale_.inputs[0].sys_mem.size, 128u);
  EXPECT_EQ(scale_.inputs[0].properties.strides[0], 32);
  const auto* out = static_cast<const unsigned char*>(scale_.outputs[0].sys_mem.virt_addr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 0);
  for (const char* name : {"prefill", "decode"}) {
    // A local record is out of TearDown's reach, so the test frees it itself and can check the
    // result.
    ModelIo io = InitModelIo(packed_, name);
    EXPECT_EQ(io.rows, std::string(name) == "prefill" ? 256 : 1);
    EXPECT_EQ(io.inputs.size(), 35u);
    EXPECT_EQ(io.outputs.size(), 31u);
    EXPECT_TRUE(FreeModelIoBuffers(io));
    EXPECT_EQ(io.inputs[5].sys_mem.virt_addr, nullptr);
  }
}

TEST_F(ModelIoTest, RunInferRunsThroughThePaddedLayout) {
  OpenScale();
  // With the size wiped, only the property refresh after the run can bring back the 64 checked
  // below.
  scale_.outputs[0].properties.aligned_byte_size = 0;  // refreshed by the run
  // The counters are compared as differences, so runs made by earlier tests do not matter.
  const uint64_t v2 = nqStandinInferCount(2);
  RunInfer(scale_.handle, scale_.inputs, scale_.outputs);
  EXPECT_EQ(nqStandinInferCount(2), v2 + 1);
  ExpectScaled();
  EXPECT_EQ(scale_.outputs[0].properties.aligned_byte_size, 64);
}

TEST_F(ModelIoTest, TheV3PathIsTakenOnlyForExactlyOne) {
  OpenScale();
  struct Case {
    const char* value;  // null: unset
    int version;
  } cases[] = {{nullptr, 2}, {"1", 3}, {"01", 2}, {"true", 2}, {"1 ", 2}, {"0", 2}, {"", 2}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("GEMMA4_USE_DNN_V3");
    } else {
      ::setenv("GEMMA4_USE_DNN_V3", c.value, 1);
    }
    const uint64_t v2 = nqStandinInferCount(2);
    const uint64_t v3 = nqStandinInferCount(3);
    // Wipes the previous iteration's result, so ExpectScaled can pass only on what this run
    // produced.
    std::memset(scale_.outputs[0].sys_mem.virt_addr, 0, 64);
    RunInfer(scale_.handle, scale_.inputs, scale_.outputs);
    EXPECT_EQ(nqStandinInferCount(2), v2 + (c.version == 2 ? 1 : 0)) << c.value;
    EXPECT_EQ(nqStandinInferCount(3), v3 + (c.version == 3 ? 1 : 0)) << c.value;
    ExpectScaled();
  }
}

TEST_F(ModelIoTest, SelectiveRunMaintainsOnlyTheListedTensors) {
  // As the checks below show, output 0 is input 0 plus 1, and output 2 is input 1 negated.
  multi_ = InitModelIo(packed_, "multi");
  const float a[4] = {1, 2, 3, 4};
  const float b[4] = {5, 6, 7, 8};
  CopyWithStridePadding(multi_.inputs[0].sys_mem.virt_addr, a, multi_.inputs[0].properties);
  CopyWithStridePadding(multi_.inputs[1].sys_mem.virt_addr, b, multi_.inputs[1].properties);
  auto out = [this](int i) {
    return static_cast<const float*>(multi_.outputs[i].sys_mem.virt_addr);
  };

  // Input 0 is not cleaned, so the device adds 1 to zeros; output 0 is not
  // invalidated, so the CPU does not even see that. Out-of-range indexes
  // are skipped.
  RunInferSelective(multi_.handle, multi_.inputs, multi_.outputs, {1, -1, 2, 99}, {2, -3, 3});
  // Still the zero that InitModelIo wrote, although the device has already computed 0 + 1 = 1.
  EXPECT_EQ(out(0)[0], 0.0f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out(2)[i], -b[i]);

  // An empty invalidate list means every output.
  RunInferSelective(multi_.handle, multi_.inputs, multi_.outputs, {}, {});
  // Input 0 has still not been cleaned, so the device again computes 0 + 1, and this time the CPU
  // sees it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out(0)[i], 1.0f) << "stale device input";

  // Cleaning both inputs finally gives the real results: 2, 3, 4, 5 in output 0.
  RunInferSelective(multi_.handle, multi_.inputs, multi_.outputs, {0, 1}, {});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out(0)[i], a[i] + 1);
    EXPECT_EQ(out(2)[i], -b[i]);
  }
}

TEST_F(ModelIoTest, StrictCoherenceCatchesAMissingClean) {
  OpenScale();
  // A run that forgets to clean its input computes on what the device held.
  RunInferSelective(scale_.handle, scale_.inputs, scale_.outputs, {}, {});
  // The device held zeros, so 2 * 0 + 1 + bias remains; element 7 is 2.5 instead of 16.5.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(ScaleOutput()[i], 1 + kBias[i % 5]);
  // The input was not rewritten in between: its data was in the CPU's view all along and only the
  // clean was needed.
  RunInferSelective(scale_.handle, scale_.inputs, scale_.outputs, {0}, {});
  ExpectScaled();
}

// The message a call raises, or "" if it raises nothing.
template <typename Call>
std::string ErrorOf(Call call) {
  // Other exception types are not caught here and fail the test that made the call.
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST_F(ModelIoTest, RuntimeFailuresReachTheCaller) {
  OpenScale();
  multi_ = InitModelIo(packed_, "multi");
  ModelIo fail = InitModelIo(packed_, "fail");
  // A first element of -1 is the marker that makes the "fail" graph's run fail, which is reported
  // by the wait, not by the submit.
  const float marker[2] = {-1, 0};
  CopyWithStridePadding(fail.inputs[0].sys_mem.virt_addr, marker, fail.inputs[0].properties);
  ModelIo freed_input = InitModelIo(packed_, "fail");
  // Freed directly through the runtime, so the list entry stays and the run still uses it.
  // RunInfer cleans inputs first, so this fails before a task exists.
  nqUCPFree(&freed_input.inputs[0].sys_mem);
  ModelIo freed_output = InitModelIo(packed_, "fail");
  // Outputs are not touched before the task is created, so this one is reported by the infer call
  // and not by a flush.
  nqUCPFree(&freed_output.outputs[0].sys_mem);
  // Copies the records but not the buffers: both lists refer to the same device memory, which
  // scale_ still owns, so bad_layout must not be freed.
  std::vector<nqDNNTensor> bad_layout = scale_.inputs;
  // 20 is the dense row size of 5 floats; the graph expects 32.
  bad_layout[0].properties.strides[0] = 20;

  // The calls run while this table is being built, in the order written; the loop after it only
  // compares the collected messages. The label in brackets at the end of each message names the
  // step that failed.
  struct Case {
    const char* what;
    std::string message;
    std::string expected;
  } cases[] = {
      {"unknown graph", ErrorOf([&] { InitModelIo(packed_, "nope"); }),
       "DNN error -12: unknown graph name: 'nope' (nope)"},
      {"released model handle",
       ErrorOf([&] { InitModelIo(reinterpret_cast<nqDNNPackedHandle>(uintptr_t{9}), "scale"); }),
       "DNN error -3: invalid or released handle: not a live packed model (scale)"},
      {"failed run", ErrorOf([&] { RunInfer(fail.handle, fail.inputs, fail.outputs); }),
       "UCP error -20: graph run failed: graph 'fail': input 0 starts with the fail marker "
       "(wait)"},
      {"freed input",
       ErrorOf([&] { RunInfer(freed_input.handle, freed_input.inputs, freed_input.outputs); }),
       "UCP error -16: not a live device buffer of sufficient size: record does not describe a "
       "live buffer (flush clean)"},
      {"freed output",
       ErrorOf([&] { RunInfer(freed_output.handle, freed_output.inputs, freed_output.outputs); }),
       "DNN error -16: not a live device buffer of sufficient size: output 0 ('y'): address is "
       "not in a live buffer (infer)"},
      {"layout changed",
       ErrorOf([&] { RunInferSelective(scale_.handle, bad_layout, scale_.outputs, {}, {}); }),
       "DNN error -17: tensor properties do not match the graph: input 0 ('x') (infer)"},
      {"flush clean", ErrorOf([&] { FlushClean(freed_input.inputs[0].sys_mem); }),
       "UCP error -16: not a live device buffer of sufficient size: record does not describe a "
       "live buffer (flush clean)"},
      {"flush invalidate", ErrorOf([&] { FlushInvalidate(freed_output.outputs[0].sys_mem); }),
       "UCP error -16: not a live device buffer of sufficient size: record does not describe a "
       "live buffer (flush invalidate)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message, c.expected) << c.what;
  for (ModelIo* io : {&fail, &freed_input, &freed_output}) FreeModelIoBuffers(*io);

  // After a failed run the graph still runs (its task was released).
  RunInfer(scale_.handle, scale_.inputs, scale_.outputs);
  ExpectScaled();
  // A released model fails the next run with the infer label.
  ASSERT_EQ(nqDNNRelease(packed_), 0);
  // Keeps TearDown from releasing the model a second time.
  packed_ = nullptr;
  // The label is infer because cleaning the inputs still succeeds: the tensor buffers outlive the
  // released model.
  EXPECT_EQ(ErrorOf([&] { RunInfer(scale_.handle, scale_.inputs, scale_.outputs); }),
            "DNN error -3: invalid or released handle: not a live graph handle (infer)");
}

TEST_F(ModelIoTest, AFailedAllocationLeavesNothingBehind) {
  // Room for inputs 0 and 1 of "decode" but not for input 2.
  nqDNNModelHandle decode = nullptr;
  ASSERT_EQ(nqDNNGetModelHandle(&decode, packed_, "decode"), 0);
  // Starts from what is already live, because the limit is meant to cover those bytes too.
  int64_t room = static_cast<int64_t>(nqStandinLiveDeviceBytes());
  for (int32_t i = 0; i < 2; ++i) {
    nqDNNTensorProperties p;
    ASSERT_EQ(nqDNNGetInputTensorProperties(&p, decode, i), 0);
    room += p.aligned_byte_size;
  }
  const uint64_t before = nqStandinLiveDeviceBytes();
  ::setenv("NQ_STANDIN_DEVICE_MEMORY_LIMIT", std::to_string(room + 10).c_str(), 1);
  // The limit leaves 10 spare bytes, fewer than the 64 that input 2 asks for. OpenTensors
  // therefore throws with two buffers in the list, and OpenModelTensors must free them before
  // passing the exception on.
  const std::string message = ErrorOf([&] { InitModelIo(packed_, "decode"); });
  // rfind with position 0 tests for a prefix, so the rest of the message may vary.
  EXPECT_EQ(message.rfind("UCP error -5: out of device memory: 64 bytes requested", 0), 0u)
      << message;
  // "(malloc tensor)" is 15 characters long.
  EXPECT_EQ(message.substr(message.size() - 15), "(malloc tensor)") << message;
  EXPECT_EQ(nqStandinLiveDeviceBytes(), before);
}

TEST_F(ModelIoTest, ErrorMessageForms) {
  EXPECT_EQ(DnnErrorMessage(-4, "get input tensor props"),
            "DNN error -4: index out of range (get input tensor props)");
  EXPECT_EQ(UcpErrorMessage(-19, "wait"), "UCP error -19: wait timed out (wait)");
  // A code without a known text still gets a message with its number.
  EXPECT_EQ(DnnErrorMessage(7, "x"), "DNN error 7: unknown error code (x)");
  EXPECT_NO_THROW(CheckDnn(0, "x"));
  EXPECT_THROW(CheckUcp(-1, "x"), std::runtime_error);
  EXPECT_EQ(TensorElementSize(4), 2);
  EXPECT_EQ(TensorElementSize(7), 4);
  EXPECT_EQ(TensorElementSize(13), 1);
  // CopyWithStridePadding gets its refusal of unknown types from this same call.
  EXPECT_EQ(ErrorOf([] { TensorElementSize(1); }), "unsupported tensor type 1");
}

// Run in a child process whose libdnn lacks "nqDNNInferV3" (see the parent
// test below); disabled so that it runs only there.
TEST_F(ModelIoTest, DISABLED_ChildRunsWithoutInferV3) {
  // Proves that the child really loaded the library without the entry point; otherwise the checks
  // below would say nothing about the fallback.
  ASSERT_EQ(::dlsym(RTLD_DEFAULT, "nqDNNInferV3"), nullptr);
  ASSERT_STREQ(std::getenv("GEMMA4_USE_DNN_V3"), nullptr);
  ::setenv("GEMMA4_USE_DNN_V3", "1", 1);
  OpenScale();
  const uint64_t v2 = nqStandinInferCount(2);
  RunInfer(scale_.handle, scale_.inputs, scale_.outputs);
  // The variable asks for V3, but the lookup gives null, so DNNInfer falls back to V2 without an
  // error.
  EXPECT_EQ(nqStandinInferCount(2), v2 + 1);
  ExpectScaled();
}

TEST(ModelIoFallbackTest, WithoutInferV3TheV2PathRunsSilently) {
  TempDir dir;
  const std::string output = dir.File("output.txt");
  // Runs this same test binary again. A new process is needed because the library search path
  // takes effect at program start and the lookup result is cached for the life of a process.
  const int status = RunProgram({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=ModelIoTest.DISABLED_ChildRunsWithoutInferV3"},
                                {std::string("LD_LIBRARY_PATH=") + DNN_WITHOUT_V3_DIR}, output);
  const std::vector<unsigned char> bytes = standin::ReadFileBytes(output);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(status, 0) << text;
  // The exit status alone is not enough: a filter that matches no test can also end with 0.
  EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
  // Nothing but gtest's own lines and the model tool's: no message about
  // the missing entry point.
  std::string others;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then passes it and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '[' || line.rfind("Running main", 0) == 0 ||
        line.rfind("Note: Google Test filter", 0) == 0 || line.rfind("wrote ", 0) == 0) {
      continue;
    }
    others += line + "\n";
  }
  EXPECT_EQ(others, "");
}

}  // namespace
}  // namespace gemma4
