// Subcommands of gemma4_model_tool. Each subcommand is one entry of the
// table in model_tool_commands.cc; adding one (for example "synth") means
// writing its Run function and adding its row there.
#ifndef VLM_TOOLS_MODEL_TOOL_COMMAND_H_
#define VLM_TOOLS_MODEL_TOOL_COMMAND_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace gemma4 {

// Options of one subcommand, given as --name=value or --name value (or
// --name alone for "true").
// Thread-compatible value type.
class ToolArgs {
 public:
  // Parses `args`; anything that is not --name[=value] or names an option not
  // in `known` is refused with a message in *error.
  bool Parse(std::span<const std::string> args, const std::vector<std::string>& known,
             std::string* error);

  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  std::string GetString(const std::string& name, const std::string& fallback = "") const;
  // False (and a message) if the value is present but not a decimal integer.
  bool GetInt(const std::string& name, int64_t fallback, int64_t* out, std::string* error) const;

 private:
  std::map<std::string, std::string> values_;
};

struct ToolCommand {
  const char* name;     // "info"
  const char* summary;  // one line for the command list
  const char* usage;    // the options, one per line
  // Runs the command with everything after its name; returns the exit status
  // (0 success, 1 failure, 2 usage error). Writes results to `out` and
  // diagnostics to `err`.
  int (*run)(std::span<const std::string> args, std::ostream& out, std::ostream& err);
};

// Every subcommand, in the order the help lists them.
std::span<const ToolCommand> ToolCommands();

// The tool's main: dispatches argv[1] to its subcommand ("help" and no
// argument print the list). Returns the exit status.
int RunModelTool(std::span<const std::string> argv, std::ostream& out, std::ostream& err);

// Subcommands (one source file each).
int RunInfoCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int RunSynthCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int RunTestModelCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int RunSynthVisionCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int RunAskCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int RunConvertCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace gemma4

#endif  // VLM_TOOLS_MODEL_TOOL_COMMAND_H_
