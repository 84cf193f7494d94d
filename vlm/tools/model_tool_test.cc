// gemma4_model_tool's commands, and a model file written by an independent
// writer (tools/examples/write_model.py) that follows docs/model-format.md.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model_io.h"
#include "platform/npu/testing/temp_dir.h"
#include "tools/model_tool_command.h"

// POSIX leaves this declaration to the program. Spawn passes it on so that the child inherits the
// test's environment.
extern char** environ;

namespace gemma4 {
namespace {

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool inside the test process with string streams for its output. The program name is
// put in front because RunModelTool looks for the command at index 1; args is a copy, so the
// caller's list stays as it was.
Result Tool(std::vector<std::string> args) {
  args.insert(args.begin(), "gemma4_model_tool");
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunModelTool(args, out, err);
  return {status, out.str(), err.str()};
}

// An empty part is found at position 0 of any text, so it always gives true.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ModelToolTest, DispatchesSubcommands) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // part of standard output ("" for none expected)
    const char* err;  // part of standard error
  } cases[] = {
      {{}, 2, "", "commands:"},
      {{"help"}, 0, "test-model", ""},
      {{"help", "info"}, 0, "--model=PATH", ""},
      {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
      {{"test-model"}, 2, "", "--out=PATH is required"},
      {{"test-model", "--out=/x", "--colour=red"}, 2, "", "unknown option --colour"},
      {{"test-model", "stray"}, 2, "", "unexpected argument 'stray'"},
      {{"info"}, 2, "", "--model=PATH is required"},
  };
  for (const Case& c : cases) {
    const Result r = Tool(c.args);
    // The case without arguments has no args[0] to name it in a failure message.
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(Contains(r.out, c.out)) << what << ": " << r.out;
    EXPECT_TRUE(Contains(r.err, c.err)) << what << ": " << r.err;
  }
}

TEST(ModelToolTest, WritesAndDescribesTheTestModel) {
  standin::TempDir dir;
  const std::string path = dir.File("test.nqm");
  Result r = Tool({"test-model", "--out=" + path});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tool({"info", "--model=" + path, "--verify"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "graphs: 6")) << r.out;
  EXPECT_TRUE(Contains(r.out, "x: float32 [3, 5] strides [32, 4] aligned 128 (padded)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "blob checksums: ok")) << r.out;

  // The command line is well formed here and the file is what fails, hence status 1 rather than 2.
  r = Tool({"info", "--model=" + dir.File("missing.nqm")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "cannot open model file")) << r.err;
  std::vector<unsigned char> bytes = standin::ReadFileBytes(path);
  // Takes 10 bytes off the end of the file that info has just accepted, so the cut is the only
  // difference.
  bytes.resize(bytes.size() - 10);
  standin::WriteFileBytes(dir.File("cut.nqm"), bytes);
  r = Tool({"info", "--model=" + dir.File("cut.nqm")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "model file truncated")) << r.err;
  // A destination that cannot be created.
  r = Tool({"test-model", "--out=" + dir.File("no/such/dir/m.nqm")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "cannot open model file")) << r.err;
}

// Returns the child's exit code, or -1 if it could not be started or was ended by a signal. The
// pointers in argv borrow from args, which outlives the call, and the list must end in a null
// pointer.
int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // The p variant searches PATH, which lets the caller pass plain "python3".
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // Waiting also ensures that the child has finished writing before the caller opens its file.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ModelFormatTest, AFileWrittenFromTheDocumentationRuns) {
  standin::TempDir dir;
  const std::string path = dir.File("python.nqm");
  ASSERT_EQ(Spawn({"python3", WRITE_MODEL_EXAMPLE, path}), 0);
  // The variable must be set by whatever starts the test; if it is unset, getenv gives null and
  // the assertion fails.
  ASSERT_STREQ(std::getenv("NQ_STANDIN_STRICT_COHERENCE"), "1");  // nq_strict_coherence
  const char* files[] = {path.c_str()};
  nqDNNPackedHandle packed = nullptr;
  ASSERT_EQ(nqDNNInitializeFromFiles(&packed, files, 1), 0) << nqDNNGetErrorDesc(-8);
  ModelIo io = InitModelIo(packed, "affine");
  const float x[6] = {1, 2, 3, 4, 5, 6};
  // The input is copied by the tensor's own properties, whereas the output is read below as six
  // adjacent floats.
  CopyWithStridePadding(io.inputs[0].sys_mem.virt_addr, x, io.inputs[0].properties);
  RunInfer(io.handle, io.inputs, io.outputs);
  const float bias[3] = {0.25f, 0.5f, 0.75f};
  const auto* y = static_cast<const float*>(io.outputs[0].sys_mem.virt_addr);
  // The three biases repeat for each row of three: at i = 4, 3 * 5 + 0.5 = 15.5. These values are
  // exact in binary floating point, so plain equality holds.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(y[i], 3 * x[i] + bias[i % 3]) << i;
  // y points into these buffers, so they are freed only after the last comparison, and before the
  // packed handle is released.
  FreeModelIoBuffers(io);
  EXPECT_EQ(nqDNNRelease(packed), 0);
}

}  // namespace
}  // namespace gemma4
