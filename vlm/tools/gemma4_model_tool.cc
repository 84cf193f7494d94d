// gemma4_model_tool: writes and inspects model files for the NPU stand-in.
#include <iostream>
#include <string>
#include <vector>

#include "tools/model_tool_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return gemma4::RunModelTool(args, std::cout, std::cerr);
}
