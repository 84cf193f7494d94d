// gemma4_model_tool synth: writes a model home of synthetic models:
//   HOME/model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm   text decoder
//   HOME/model/tok_embeddings.bin                           host embedding table
//   HOME/model/gemma4-e2b_vit_ptq.nqm                       vision encoder
//   HOME/tokenizer/tokenizer.json, tokenizer_config.json    with --tokenizer
#include <filesystem>
#include <system_error>

#include "platform/npu/kinds/gemma4/synth_text_model.h"
#include "platform/npu/kinds/gemma4/synth_vision_model.h"
#include "tools/model_tool_command.h"

namespace gemma4 {
namespace {

namespace fs = std::filesystem;

constexpr char kTextModelName[] = "gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm";
constexpr char kVisionModelName[] = "gemma4-e2b_vit_ptq.nqm";
constexpr char kEmbeddingsName[] = "tok_embeddings.bin";

}  // namespace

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
  const fs::path model_dir = home / "model";
  std::error_code ec;
  fs::create_directories(model_dir, ec);
  if (ec) {
    err << "synth: cannot create " << model_dir.string() << ": " << ec.message() << "\n";
    return 1;
  }
  const uint64_t useed = static_cast<uint64_t>(seed);
  standin::Status status =
      WriteSynthTextModel(preset, useed, (model_dir / kTextModelName).string());
  if (status.ok())
    status = WriteSynthEmbeddings(preset, useed, (model_dir / kEmbeddingsName).string());
  if (status.ok()) {
    status = WriteSynthVisionModel(options.GetString("preset"), useed,
                                   (model_dir / kVisionModelName).string());
  }
  if (!status.ok()) {
    err << "synth: " << status.ToString() << "\n";
    return 1;
  }
  if (options.Has("tokenizer")) {
    const fs::path source = options.GetString("tokenizer");
    const fs::path target = home / "tokenizer";
    fs::create_directories(target, ec);
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
      if (!ec) {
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
