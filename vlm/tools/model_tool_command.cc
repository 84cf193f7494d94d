/*
 * Routes a command line to one of the tool's subcommands and parses the options that follow it.
 * RunModelTool looks up the word after the program name in a constant table and passes the
 * remaining words to that row's function, whose exit status becomes its own. Such a function fills
 * a ToolArgs with Parse first and then queries it, since the getters see only what Parse stored.
 * The help text comes from the same table, so a new row is at once callable and listed.
 */
#include "tools/model_tool_command.h"

#include <algorithm>
#include <cstdlib>

namespace gemma4 {
namespace {

// The usage strings are only printed. The names that Parse accepts are passed by each Run
// function, as RunConvertCommand does with checkpoint, out and weights, so an option has to be
// changed in both places. Each usage line carries its own newline, because help adds none.
constexpr ToolCommand kCommands[] = {
    {"info", "print and check a model file's header, graphs and blobs",
     "  --model=PATH   the model file\n"
     "  --verify       also check every blob's checksum\n",
     &RunInfoCommand},
    {"test-model", "write a small model of test graphs (kind test_elementwise)",
     "  --out=PATH     the model file to write\n", &RunTestModelCommand},
    {"synth", "write a synthetic Gemma 4 model home with deterministic random weights",
     "  --preset=NAME     tiny (small, for tests) or e2b (the published shapes)\n"
     "  --seed=N          seed of the weights (default 1)\n"
     "  --out=HOME        the model home: writes HOME/model/ (and HOME/tokenizer/)\n"
     "  --tokenizer=DIR   copy tokenizer.json and tokenizer_config.json from DIR\n",
     &RunSynthCommand},
    {"synth-vision", "write a synthetic vision model (kind gemma4_vision) with random weights",
     "  --preset=NAME       tiny (test size) or e2b (published shapes)\n"
     "  --seed=N            random seed (default 1)\n"
     "  --out=FILE          the model file to write\n"
     "  --output-type=T     f32 (default) or f16 features\n"
     "  --weights=T         linear weights: i8 (default), f16, bf16 or f32\n",
     &RunSynthVisionCommand},
    {"convert", "convert a Hugging Face Gemma 4 checkpoint into a model home",
     "  --checkpoint=DIR  config.json, model.safetensors (or shards), tokenizer files\n"
     "  --out=HOME        the model home to create (must not exist)\n"
     "  --weights=T       int8 (default; per-row weights) or bfloat16 (unquantised)\n",
     &RunConvertCommand},
    {"ask", "one completion about an image on the terminal, without the server",
     "  --home=HOME       the model home\n"
     "  --image=FILE      a JPEG or PNG image\n"
     "  --prompt=TEXT     the question\n"
     "  --max_tokens=N    at most N generated tokens, 1 to 256 (default 64)\n",
     &RunAskCommand},
};

void PrintCommandList(std::ostream& out) {
  out << "usage: gemma4_model_tool COMMAND [--option=value ...]\n\ncommands:\n";
  for (const ToolCommand& c : kCommands) out << "  " << c.name << ": " << c.summary << "\n";
  out << "\n'gemma4_model_tool help COMMAND' lists a command's options.\n";
}

}  // namespace

// Stops at the first bad word, leaving the options before it stored. Nothing clears values_, so a
// second call on the same object adds to the first; a repeated option keeps its last value.
bool ToolArgs::Parse(std::span<const std::string> args, const std::vector<std::string>& known,
                     std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The length test refuses a bare "--", which has no name.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
    const size_t eq = arg.find('=');
    // For "--out=/x" the '=' is at index 5, so 3 characters from index 2 give "out".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      *error = "unknown option --" + name;
      return false;
    }
    // Only the first '=' splits, so "--prompt=a=b" stores "a=b", and "--out=" stores an empty
    // value that still counts as present.
    if (eq != std::string::npos) {
      values_[name] = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0) {
      // Advancing i consumes the value so that the loop does not parse it as an option. A value
      // that itself starts with "--" needs the '=' form; "-1" works in both.
      values_[name] = args[++i];  // --name value
    } else {
      values_[name] = "true";
    }
  }
  return true;
}

// The fallback covers only an absent option. "--weights=" returns the empty string, which convert
// then refuses.
std::string ToolArgs::GetString(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

bool ToolArgs::GetInt(const std::string& name, int64_t fallback, int64_t* out,
                      std::string* error) const {
  auto it = values_.find(name);
  if (it == values_.end()) {
    *out = fallback;
    return true;
  }
  const std::string& text = it->second;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old error would make a good number
  // fail.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test because end then already points at the terminator. "12x" fails
  // as end stops at 'x', and a bare --name fails because Parse stored "true".
  if (text.empty() || *end != '\0' || errno != 0) {
    *error = "--" + name + " needs an integer, got '" + text + "'";
    return false;
  }
  *out = value;
  return true;
}

std::span<const ToolCommand> ToolCommands() { return kCommands; }

// The size is tested first, so argv[1] is not read when only the program name was given.
int RunModelTool(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
  if (argv.size() < 2 || argv[1] == "help" || argv[1] == "--help") {
    // Help for a name that is not in the table falls through to the full list, still with status
    // 0.
    if (argv.size() >= 3) {
      for (const ToolCommand& c : kCommands) {
        if (argv[2] == c.name) {
          out << "usage: gemma4_model_tool " << c.name << " [options]\n"
              << c.summary << "\n"
              << c.usage;
          return 0;
        }
      }
    }
    // Asked-for help is a result (out, 0); a missing command is a usage error (err, 2).
    PrintCommandList(argv.size() < 2 ? err : out);
    return argv.size() < 2 ? 2 : 0;
  }
  for (const ToolCommand& c : kCommands) {
    // Drops the program and command names; with no options the command gets an empty span.
    if (argv[1] == c.name) return c.run(argv.subspan(2), out, err);
  }
  err << "gemma4_model_tool: unknown command '" << argv[1] << "'\n";
  PrintCommandList(err);
  return 2;
}

}  // namespace gemma4
