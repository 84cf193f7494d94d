// Fuzzes the path a client's prompt takes before the model sees it: the
// backend's one-message chat JSON (an image, then the prompt text), rendered
// into the turn format with the 280-placeholder image block and encoded by
// the tokenizer bridge. Prompts are what the completion parser admits:
// 1 to 2000 bytes of valid UTF-8. Every prompt must encode to ids inside the
// vocabulary, and the ids must decode again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/tokenizer_bridge.h"
#include "platform/tokenizers/fuzz/fuzz_tokenizers.h"

namespace {

const gemma4::TokenizerBridge& Bridge() {
  static const gemma4::TokenizerBridge* bridge = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir =
        std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
        ("chat_prompt_fuzzer." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << tokenizers::kFuzzByteFallbackJson;
    std::ofstream(dir / "tokenizer_config.json") << R"({"eos_token": "<|turn>"})";
    auto* made = new gemma4::TokenizerBridge((dir / "tokenizer.json").string(), "");
    std::filesystem::remove_all(dir);
    return made;
  }();
  return *bridge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2000) return 0;
  const std::string prompt(reinterpret_cast<const char*>(data), size);
  nlohmann::json text_part = {{"type", "text"}, {"text", prompt}};
  nlohmann::json message = {
      {"role", "user"},
      {"content", nlohmann::json::array({{{"type", "image"}}, std::move(text_part)})}};
  std::string messages;
  try {
    messages = nlohmann::json::array({std::move(message)}).dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;  // not UTF-8: the completion parser refuses such prompts
  }
  const std::vector<int64_t> ids = Bridge().EncodeMessagesJson(messages, true);
  if (ids.empty()) std::abort();
  for (int64_t id : ids) {
    if (id < 0 || id > 262143) std::abort();
  }
  (void)Bridge().DecodeIds(ids);
  return 0;
}
