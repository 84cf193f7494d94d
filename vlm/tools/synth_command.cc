// gemma4_model_tool synth: writes a model home of synthetic models, laid out
// as platform/npu/gemma4_model_home.h says: the text decoder, the host
// embedding table and the vision encoder, and with --tokenizer the two
// tokenizer files.
#include <filesystem>
#include <system_error>

#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/kinds/gemma4/synth_text_model.h"
#include "platform/npu/kinds/gemma4/synth_vision_model.h"
#include "tools/model_tool_command.h"

namespace gemma4 {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Returns 2 for bad options, 1 when writing fails and 0 on success. All required options are
// checked before the first directory is created, so a usage error leaves the disk untouched.
int RunSynthCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  ToolArgs options;
  std::string error;
  int64_t seed = 1;
  if (!options.Parse(args, {"preset", "seed", "out", "tokenizer"}, &error) ||
      !options.GetInt("seed", 1, &seed, &error)) {
    err << "synth: " << error << "\n";
    return 2;
  }
  SynthPreset preset;
  if (!ParseSynthPreset(options.GetString("preset"), &preset)) {
    err << "synth: --preset must be tiny or e2b\n";
    return 2;
  }
  if (!options.Has("out")) {
    err << "synth: --out=HOME is required\n";
    return 2;
  }
  const fs::path home = options.GetString("out");
  const fs::path model_dir = home / kModelDirName;
  std::error_code ec;
  // Creates the home as well when it is missing; directories that already exist are no error.
  fs::create_directories(model_dir, ec);
  if (ec) {
    err << "synth: cannot create " << model_dir.string() << ": " << ec.message() << "\n";
    return 1;
  }
  // All three writers get the same seed. A negative one wraps around: -1 becomes 2^64 - 1.
  const uint64_t useed = static_cast<uint64_t>(seed);
  standin::Status status =
      WriteSynthTextModel(preset, useed, (model_dir / kTextModelFileName).string());
  // Each later writer runs only if the one before succeeded, so status keeps the first failure.
  // Files written before it stay on disk.
  if (status.ok())
    status = WriteSynthEmbeddings(preset, useed, (model_dir / kTokenEmbeddingsFileName).string());
  if (status.ok()) {
    status = WriteSynthVisionModel(options.GetString("preset"), useed,
                                   (model_dir / kVisionModelFileName).string());
  }
  if (!status.ok()) {
    err << "synth: " << status.ToString() << "\n";
    return 1;
  }
  if (options.Has("tokenizer")) {
    const fs::path source = options.GetString("tokenizer");
    const fs::path target = home / kTokenizerDirName;
    fs::create_directories(target, ec);
    for (const char* name : kTokenizerFileNames) {
      // A successful filesystem call clears ec, so without this test a later copy could hide an
      // earlier failure, including that of creating the directory.
      if (!ec) {
        // Overwriting lets the command run again on the same home.
        fs::copy_file(source / name, target / name, fs::copy_options::overwrite_existing, ec);
      }
    }
    if (ec) {
      err << "synth: cannot copy the tokenizer from " << source.string() << ": " << ec.message()
          << "\n";
      return 1;
    }
  }
  out << "wrote " << home.string() << "\n";
  return 0;
}

}  // namespace gemma4
