#include "platform/npu/gemma4_model_home.h"

namespace gemma4 {
namespace {

// Joined as text rather than with std::filesystem, which would fold a home's
// trailing "/": a path in a message starts with the home exactly as given.
std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

Gemma4ModelHome::Gemma4ModelHome(const std::string& home_dir)
    : home(home_dir),
      model_dir(Join(home_dir, kModelDirName)),
      vision_model(Join(model_dir, kVisionModelFileName)),
      text_model(Join(model_dir, kTextModelFileName)),
      token_embeddings(Join(model_dir, kTokenEmbeddingsFileName)),
      tokenizer_dir(Join(home_dir, kTokenizerDirName)),
      tokenizer(Join(tokenizer_dir, kTokenizerFileName)),
      tokenizer_config(Join(tokenizer_dir, kTokenizerConfigFileName)) {}

std::array<std::string, 5> Gemma4ModelHome::Files() const {
  return {vision_model, text_model, token_embeddings, tokenizer, tokenizer_config};
}

}  // namespace gemma4
