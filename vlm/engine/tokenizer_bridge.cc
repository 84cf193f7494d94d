/*
 * Turns chat messages in JSON into prompt ids, and ids back into text. The constructor settles on
 * one directory, loads the tokenizer from it and measures one image block in ids. Encoding then
 * renders the chat, expands placeholders if asked and runs the tokenizer, while counting stops at
 * the unexpanded text and adds the blocks by arithmetic. Both start from the same rendering, so a
 * template change reaches both.
 */
#include "engine/tokenizer_bridge.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "engine/debug_switch.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_home.h"

namespace gemma4 {
namespace {

namespace fs = std::filesystem;

// The chat's image placeholder, which the tokenizer encodes as kImageTokenId;
// an image block holds kImageTokens of them, one per vision feature row.
constexpr char kImagePlaceholder[] = "\xF0\x9F\x96\xBC";  // U+1F5BC
// Must equal the byte length of kImagePlaceholder, since ExpandImages skips this many bytes after
// each match.
constexpr size_t kPlaceholderBytes = 4;

bool HasTokenizer(const fs::path& dir) { return fs::exists(dir / kTokenizerFileName); }

// The first candidate that holds the tokenizer file wins. Any regular file leads to its parent, so
// x/notes.txt gives x when tokenizer.json lies beside it.
std::string LocateTokenizerDirectory(const std::string& path, const std::string& model_home) {
  if (!path.empty()) {
    const fs::path p(path);
    if (fs::is_regular_file(p)) {
      // A bare file name has an empty parent: the current directory.
      const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
      if (HasTokenizer(parent)) return parent.string();
    }
    if (HasTokenizer(p)) return path;
  }
  if (!model_home.empty()) {
    const std::string candidate = Gemma4ModelHome(model_home).tokenizer_dir;
    if (HasTokenizer(candidate)) return candidate;
  }
  // Relative to the current directory at the time of the call; the relative string itself is
  // handed to Create.
  for (const char* candidate : {"tokenizer", "../tokenizer", "../../tokenizer"}) {
    if (HasTokenizer(candidate)) return candidate;
  }
  throw std::runtime_error(
      "TokenizerBridge: cannot locate tokenizer.json. Set GEMMA4_HOME or pass "
      "the tokenizer directory explicitly.");
}

void RenderMessage(const nlohmann::json& message, std::string& out) {
  // value() and at() throw the library's type error for a message that is
  // not an object, and for members of the wrong type.
  std::string role = message.value("role", std::string("user"));
  if (role == "assistant") role = "model";
  out += "<|turn>";
  out += role;
  out += "\n";
  // A message must carry "content"; at() refuses one without it.
  const nlohmann::json& content = message.at("content");
  // Content of another type, such as 42 or null, adds nothing, yet the turn is still opened and
  // closed.
  if (content.is_string()) {
    out += content.get_ref<const std::string&>();
  } else if (content.is_array()) {
    for (const nlohmann::json& part : content) {
      const std::string type = part.value("type", std::string());
      if (type == "text") {
        out += part.value("text", std::string());
      } else if (type == "image") {
        out += kImagePlaceholder;
      }
    }
  }
  out += "<turn|>";
  out += "\n";
}

// The model's chat template, fixed in code.
std::string RenderChat(const std::string& messages_json) {
  const nlohmann::json messages = nlohmann::json::parse(messages_json);
  std::string out = "<bos>";
  if (messages.is_array() || messages.is_object()) {
    // Object members iterate in ascending key order.
    for (const nlohmann::json& message : messages) RenderMessage(message, out);
  } else if (!messages.is_null()) {
    // A scalar goes on to RenderMessage so that value() throws its type error; null alone counts
    // as an empty chat.
    RenderMessage(messages, out);
  }
  // The last turn is left open, so that generation continues it as the model's answer.
  out += "<|turn>";
  out += "model\n";
  return out;
}

// What one placeholder of the rendered chat becomes.
std::string ImageBlock() {
  std::string block;
  // The 16 extra bytes are the two markers of 8 bytes each.
  block.reserve(kImageTokens * kPlaceholderBytes + 16);
  block += "<|image>";
  for (int i = 0; i < kImageTokens; ++i) block += kImagePlaceholder;
  block += "<image|>";
  return block;
}

// One pass from left to right. The search runs over the input and not over the output, so
// placeholders inside an inserted block are not expanded again.
std::string ExpandImages(const std::string& rendered) {
  const std::string block = ImageBlock();
  std::string out;
  size_t prev = 0;
  for (size_t pos = rendered.find(kImagePlaceholder); pos != std::string::npos;
       pos = rendered.find(kImagePlaceholder, prev)) {
    out.append(rendered, prev, pos - prev);
    out += block;
    prev = pos + kPlaceholderBytes;
  }
  out.append(rendered, prev, std::string::npos);
  return out;
}

}  // namespace

TokenizerBridge::TokenizerBridge(const std::string& path, const std::string& model_home) {
  const std::string dir = LocateTokenizerDirectory(path, model_home);
  tokenizer_ = Tokenizer::Create(dir);
  // Refusing null here lets the other methods use tokenizer_ unchecked.
  if (tokenizer_ == nullptr) {
    throw std::runtime_error("TokenizerBridge: failed to create tokenizer from " + dir);
  }
  image_block_ids_ = tokenizer_->Encode(ImageBlock()).size();
}

std::vector<int64_t> TokenizerBridge::EncodeMessagesJson(const std::string& messages_json,
                                                         bool expand_images) const {
  std::string rendered = RenderChat(messages_json);
  if (expand_images) rendered = ExpandImages(rendered);
  if (RuntimeDebugEnabled()) {
    std::fputs("[DEBUG] Rendered chat begin\n", stderr);
    std::fwrite(rendered.data(), 1, rendered.size(), stderr);
    std::fputs("\n[DEBUG] Rendered chat end\n", stderr);
  }
  const std::vector<int32_t> ids = tokenizer_->Encode(rendered);
  if (RuntimeDebugEnabled()) {
    std::fprintf(stderr, "[DEBUG] Encoded prompt tokens=%zu\n", ids.size());
  }
  return std::vector<int64_t>(ids.begin(), ids.end());
}

size_t TokenizerBridge::CountMessageTokens(const std::string& messages_json) const {
  const std::vector<int32_t> ids = tokenizer_->Encode(RenderChat(messages_json));
  const auto placeholders =
      static_cast<size_t>(std::count(ids.begin(), ids.end(), static_cast<int32_t>(kImageTokenId)));
  // With 10 ids, 2 of them placeholders, and a block of 282 ids this gives 10 - 2 + 564 = 572.
  return ids.size() - placeholders + placeholders * image_block_ids_;
}

std::string TokenizerBridge::DecodeIds(const std::vector<int64_t>& ids) const {
  std::vector<int32_t> narrow;
  narrow.reserve(ids.size());
  for (int64_t id : ids) {
    // 4294967401 (2^32 + 105) becomes 105, and -1 stays -1.
    narrow.push_back(static_cast<int32_t>(static_cast<uint32_t>(id)));
  }
  return tokenizer_->Decode(narrow);
}

}  // namespace gemma4
