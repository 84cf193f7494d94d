// gemma4_model_tool test-model: writes the model of test graphs.
#include "platform/npu/testing/test_model.h"
#include "tools/model_tool_command.h"

namespace gemma4 {

// Takes a single option, the output path. Returns 2 for a usage error, 1 when the model cannot be
// written and 0 on success.
int RunTestModelCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  ToolArgs options;
  std::string error;
  if (!options.Parse(args, {"out"}, &error) || !options.Has("out")) {
    // Parsing may succeed with the path absent; error is then empty and the fixed text is printed.
    err << "test-model: " << (error.empty() ? "--out=PATH is required" : error) << "\n";
    return 2;
  }
  const std::string path = options.GetString("out");
  standin::Status status = standin::WriteTestModel(path);
  if (!status.ok()) {
    err << "test-model: " << status.ToString() << "\n";
    return 1;
  }
  out << "wrote " << path << "\n";
  return 0;
}

}  // namespace gemma4
