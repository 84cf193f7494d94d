/*
 * Loads a text tokenizer from a model directory, shares it between users of the same path and
 * turns ids back into text, also piece by piece while they are being generated. Create looks in a
 * process-wide map first; on a miss it reads the end token, picks a loader by which files exist
 * and stores the result with a reference count that the destructor lowers again. The map and its
 * counts are touched only under one mutex. DecodeIncremental keeps a small window of ids between
 * calls and holds back text that is not complete yet, so a stream has to end with Finish to get
 * the rest. Those two methods carry state per object, so each stream needs its own Tokenizer.
 */
#include "engine/tokenizer.h"

#include <simdjson.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "engine/debug_switch.h"

namespace gemma4 {
namespace {

namespace fs = std::filesystem;

// U+FFFD in UTF-8, the character that decoders put in place of bytes that form no valid character.
constexpr char kReplacementMarker[] = "\xEF\xBF\xBD";

// An empty prefix matches any text, which is how the first id of a stream takes the normal path in
// DecodeIncremental.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWithReplacement(const std::string& text) {
  // The length test comes first because size() - 3 would wrap around for shorter text.
  return text.size() >= 3 && text.compare(text.size() - 3, 3, kReplacementMarker) == 0;
}

void ParseFailed(const std::string& path) {
  std::fprintf(stderr, "[E][tokenizer] Parse config file failed: '%s' !!!\n", path.c_str());
}

// The classification of GetPostprocType over a parsed document; kinds are
// those of the JSON value model.
enum class Kind { kNull, kObject, kArray, kOther };

// False means the document is unusable; true may still leave type as the caller set it. An object
// with a "model" object whose byte_fallback is not true changes nothing, while {"a": 1}, [1] and
// 42 all give "byte_level". The empty values {} and [] and null are refused.
bool ClassifyPostproc(Kind top, bool top_empty, bool has_model_object, bool byte_fallback,
                      const std::string& path, std::string& type) {
  switch (top) {
    case Kind::kObject:
      if (top_empty) {
        ParseFailed(path);
        return false;
      }
      if (has_model_object) {
        if (byte_fallback) type = "byte_fallback";
      } else {
        type = "byte_level";
      }
      return true;
    case Kind::kNull:
      ParseFailed(path);
      return false;
    case Kind::kArray:
      if (top_empty) {
        ParseFailed(path);
        return false;
      }
      type = "byte_level";
      return true;
    case Kind::kOther:
      type = "byte_level";
      return true;
  }
  return false;
}

}  // namespace

std::unordered_map<std::string, TokenizerInfo> Tokenizer::global_tokenizer_;
// Guards the map and the ref_count of each entry. It is not recursive, so no Tokenizer may be
// destroyed by code that already holds it.
std::mutex Tokenizer::global_tokenizer_mutex_;

std::string LoadBytesFromFile(const std::string& path) {
  // A directory opens as a stream whose end is at 2^63-1: refuse anything
  // that is not a regular file before trusting the size.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw std::runtime_error("cannot open file: " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open file: " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size < 0) throw std::runtime_error("cannot read file: " + path);
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<size_t>(size), '\0');
  // An empty file skips the read and yields an empty string.
  if (size > 0 && !in.read(bytes.data(), size)) {
    throw std::runtime_error("cannot read file: " + path);
  }
  return bytes;
}

// Replaces the three bytes of U+2581, which marks a space in SentencePiece vocabularies, with a
// plain space. A marker cut off at the end of the text fails the length test and is copied byte by
// byte. The output never grows beyond the input, so the reserve is enough.
std::string SpaceReplacerDecoder(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x96' &&
        text[i + 2] == '\x81') {
      out.push_back(' ');
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Accepts "eos_token" as a string or as an object with a string "content". A missing key is no
// failure: the result is true and eos stays untouched. A key with any other value, null included,
// returns false. Malformed JSON leaves as an exception from the parser, not as false.
bool GetEosToken(const std::string& config_path, std::string& eos) {
  std::ifstream in(config_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "[E][tokenizer] Read file failed: %s !!!\n", config_path.c_str());
    return false;
  }
  const nlohmann::json config = nlohmann::json::parse(in);
  if (config.is_object()) {
    auto it = config.find("eos_token");
    if (it == config.end()) return true;
    if (it->is_string()) {
      eos = it->get<std::string>();
      return true;
    }
    if (it->is_object()) {
      auto content = it->find("content");
      if (content != it->end() && content->is_string()) {
        eos = content->get<std::string>();
        return true;
      }
    }
    return false;
  }
  if (config.is_null() || (config.is_array() && config.empty())) {
    ParseFailed(config_path);
    return false;
  }
  // A number, a string or a filled array is accepted as a config that names no end token.
  return true;
}

bool GetPostprocType(const std::string& path, std::string& type) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "[E][tokenizer] Read file failed: %s !!!\n", path.c_str());
    return false;
  }
  // Copied through the stream buffer in blocks: a character iterator took a
  // second per start of the server under the sanitizers.
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = std::move(buffer).str();
  // tokenizer.json files run to tens of megabytes: simdjson reads them in
  // milliseconds. Only when it refuses the text does the JSON library parse
  // it, so that a syntax error is reported as that library's parse error.
  simdjson::dom::parser parser;
  // Elements point into memory owned by the parser, so root is valid only while parser lives and
  // parses nothing else.
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS) {
    const nlohmann::json j = nlohmann::json::parse(text);  // throws
    // Code from here on runs when the JSON library accepts text that simdjson refused, such as
    // nesting beyond simdjson's depth limit. It must reach the same classification as the simdjson
    // path below.
    const auto model = j.is_object() ? j.find("model") : j.end();
    const bool has_model = j.is_object() && model != j.end() && model->is_object();
    bool byte_fallback = false;
    if (has_model) {
      auto bf = model->find("byte_fallback");
      byte_fallback = bf != model->end() && bf->is_boolean() && bf->get<bool>();
    }
    const Kind kind = j.is_object()  ? Kind::kObject
                      : j.is_null()  ? Kind::kNull
                      : j.is_array() ? Kind::kArray
                                     : Kind::kOther;
    return ClassifyPostproc(kind, j.empty(), has_model, byte_fallback, path, type);
  }
  // Numbers, strings and booleans match none of the branches below and keep this default.
  Kind kind = Kind::kOther;
  bool empty = false;
  bool has_model = false;
  bool byte_fallback = false;
  if (root.is_object()) {
    kind = Kind::kObject;
    simdjson::dom::object object = root.get_object().value_unsafe();
    empty = object.size() == 0;
    simdjson::dom::element model;
    if (object.at_key("model").get(model) == simdjson::SUCCESS && model.is_object()) {
      has_model = true;
      bool flag = false;
      // A missing key or a value that is not a boolean comes back as an error code, which counts
      // as false.
      byte_fallback = model["byte_fallback"].get_bool().get(flag) == simdjson::SUCCESS && flag;
    }
  } else if (root.is_null()) {
    kind = Kind::kNull;
  } else if (root.is_array()) {
    kind = Kind::kArray;
    empty = root.get_array().value_unsafe().size() == 0;
  }
  return ClassifyPostproc(kind, empty, has_model, byte_fallback, path, type);
}

// The lock is held for the whole load, so a second thread asking for the same path waits and then
// finds the entry instead of loading it again; requests for other paths wait as well. Failures
// return nullptr or throw, and in both cases nothing has been added to the map.
std::unique_ptr<Tokenizer> Tokenizer::Create(const std::string& path) {
  std::lock_guard<std::mutex> lock(global_tokenizer_mutex_);
  auto cached = global_tokenizer_.find(path);
  if (cached != global_tokenizer_.end()) {
    if (RuntimeDebugEnabled()) {
      std::fprintf(stderr, "[D][tokenizer] Tokenizer loaded from global cache: %s\n", path.c_str());
    }
    // Counts living Tokenizer objects. Two calls for one path bring it to 2, the first destructor
    // takes it back to 1 and the second erases the entry.
    ++cached->second.ref_count;
    return std::make_unique<Tokenizer>(cached->second);
  }

  TokenizerInfo info;
  info.path = path;
  const fs::path p(path);
  if (!fs::exists(p)) {
    std::fprintf(stderr, "Cannot find tokenizer via path: %s", path.c_str());
  }
  // A path to a file stands for its directory, so /m/tokenizer.json and /m read the same files.
  // They remain separate cache entries, because the key is the path string as given.
  const fs::path dir = fs::is_directory(p) ? p : p.parent_path();
  const fs::path model_file = dir / "tokenizer.model";
  const fs::path json_file = dir / "tokenizer.json";
  const fs::path config_file = dir / "tokenizer_config.json";

  // Comes before the large files are read, so a directory without tokenizer_config.json fails
  // early.
  if (!GetEosToken(config_file.string(), info.eos_token)) {
    std::fprintf(stderr,
                 "[E][tokenizer] Get EosToken Failed, please check "
                 "tokenizer_config.json\n");
    return nullptr;
  }

  std::unique_ptr<tokenizers::Tokenizer> kit;
  // tokenizer.json wins whenever it exists, even next to a tokenizer.model. The byte-level files
  // are tried only when both are absent.
  if (fs::exists(json_file)) {
    if (!GetPostprocType(json_file.string(), info.token_postproc_method)) {
      std::fprintf(stderr,
                   "[E][tokenizer] Get PostprocType Failed, please check "
                   "tokenizer.json\n");
      return nullptr;
    }
    if (RuntimeDebugEnabled()) {
      std::fprintf(stderr, "[D][tokenizer] token_postproc_method %s\n",
                   info.token_postproc_method.c_str());
    }
    kit = tokenizers::Tokenizer::FromBlobJSON(LoadBytesFromFile(json_file.string()));
  } else if (!fs::exists(model_file)) {
    // Byte-level BPE files sit under the given path itself.
    const fs::path merges = p / "merges.txt";
    const fs::path vocab = p / "vocab.json";
    const fs::path added = p / "added_tokens.json";
    // All three files are needed; if one is missing, kit stays null and the check further down
    // reports the failure.
    if (fs::exists(merges) && fs::exists(vocab) && fs::exists(added)) {
      const std::string vocab_blob = LoadBytesFromFile(vocab.string());
      const std::string merges_blob = LoadBytesFromFile(merges.string());
      const std::string added_blob = LoadBytesFromFile(added.string());
      info.token_postproc_method = "byte_level";
      kit = tokenizers::Tokenizer::FromBlobByteLevelBPE(vocab_blob, merges_blob, added_blob);
    }
  } else {
    info.token_postproc_method = "byte_fallback";
    kit = tokenizers::Tokenizer::FromBlobSentencePiece(LoadBytesFromFile(model_file.string()));
  }

  if (kit == nullptr) {
    std::fprintf(stderr, "[E][tokenizer] Load tokenizer failed!!!\n");
    return nullptr;
  }
  if (RuntimeDebugEnabled()) {
    std::fprintf(stderr, "[D][tokenizer] Load tokenizer success: %s\n", path.c_str());
  }
  info.tokenizer = std::move(kit);
  info.ref_count = 1;
  // The key was absent above and the lock has been held since, so this always inserts. info is
  // moved from here, which is why the new object is built from the stored entry.
  auto [it, inserted] = global_tokenizer_.emplace(path, std::move(info));
  return std::make_unique<Tokenizer>(it->second);
}

// impl_ refers to the tokenizer held by the cache entry, so a further object for the same path
// costs one token lookup and no file access.
Tokenizer::Tokenizer(const TokenizerInfo& info)
    : eos_id_(-1),
      token_postproc_method_(info.token_postproc_method),
      impl_(info.tokenizer),
      cache_key_(info.path) {
  if (!info.eos_token.empty() && impl_ != nullptr) {
    eos_id_ = impl_->TokenToId(info.eos_token);
  }
}

// An object built from an info without a path never belonged to the cache and must not lower any
// count. Erasing the entry leaves impl_ usable until the members are destroyed.
Tokenizer::~Tokenizer() {
  if (cache_key_.empty()) return;
  std::lock_guard<std::mutex> lock(global_tokenizer_mutex_);
  auto it = global_tokenizer_.find(cache_key_);
  if (it == global_tokenizer_.end()) return;
  if (it->second.ref_count <= 1) {
    global_tokenizer_.erase(it);
    if (RuntimeDebugEnabled()) {
      std::fprintf(stderr, "[D][tokenizer] Tokenizer removed from global cache: %s\n",
                   cache_key_.c_str());
    }
  } else {
    --it->second.ref_count;
  }
}

std::vector<int32_t> Tokenizer::Encode(const std::string& text) const {
  return impl_->Encode(text);
}

std::vector<std::vector<int32_t>> Tokenizer::EncodeBatch(
    const std::vector<std::string>& texts) const {
  return impl_->EncodeBatch(texts);
}

std::string Tokenizer::Decode(const std::vector<int32_t>& ids) const { return impl_->Decode(ids); }

// In byte_fallback mode the vocabulary entry itself is returned with its space markers replaced,
// so an entry of U+2581 followed by "the" gives " the" with the leading space kept. Other modes
// decode the id as a sequence of one.
std::string Tokenizer::Decode(int32_t id) {
  if (token_postproc_method_ == "byte_fallback") {
    return SpaceReplacerDecoder(impl_->IdToToken(id));
  }
  return impl_->Decode(std::vector<int32_t>{id});
}

std::string Tokenizer::IdToToken(int32_t id) const { return impl_->IdToToken(id); }

int32_t Tokenizer::TokenToId(const std::string& token) const {
  if (token.empty()) return -1;
  return impl_->TokenToId(token);
}

// Without an end-of-sequence token eos_id_ is -1, which no id matches.
bool Tokenizer::IsEos(int32_t id) { return eos_id_ >= 0 && id == eos_id_; }

std::string Tokenizer::DecodeOrEmpty(const std::vector<int32_t>& ids) const {
  return ids.empty() ? std::string() : impl_->Decode(ids);
}

// Each id is decoded together with the ids before it, and only the text beyond the prefix is
// returned. If the prefix ids decode to "Hel" and prefix plus new id to "Hello", the output is
// "lo" and the new id becomes the next prefix. The work per id depends on this short window, not
// on the length of the stream.
std::string Tokenizer::DecodeIncremental(const std::vector<int32_t>& ids) {
  std::string output;
  for (int32_t id : ids) {
    pending_ids_.push_back(id);
    std::vector<int32_t> combined = prefix_ids_;
    combined.insert(combined.end(), pending_ids_.begin(), pending_ids_.end());
    const std::string prefix_text = DecodeOrEmpty(prefix_ids_);
    const std::string full = impl_->Decode(combined);

    // Ids moved out of pending, last first; restored in pending order.
    std::vector<int32_t> held_back;
    std::string new_text;
    // Shortens pending_ids_ and combined together, so combined stays equal to the prefix followed
    // by what is still pending.
    auto hold_back_last = [&] {
      held_back.insert(held_back.begin(), pending_ids_.back());
      pending_ids_.pop_back();
      combined.pop_back();
    };
    if (StartsWith(full, prefix_text)) {
      new_text = full.substr(prefix_text.size());
      // An incomplete character decodes as U+FFFD: wait for more ids.
      while (!pending_ids_.empty() && new_text.size() > 2 && EndsWithReplacement(new_text)) {
        // Say the prefix reads "Hi" and two ids each carry one byte of a two-byte character. The
        // first decodes to "Hi" plus U+FFFD, is held back and yields nothing; with the second the
        // text is complete and the character is returned once.
        hold_back_last();
        const std::string again = impl_->Decode(combined);
        new_text =
            again.size() >= prefix_text.size() ? again.substr(prefix_text.size()) : std::string();
      }
    } else if (pending_ids_.size() > 2) {
      // The joint text no longer begins with the prefix text, so up to three ids are dropped from
      // the end in search of a point where it does. With five pending ids and no match, the first
      // two are decoded on their own and the last three stay held back. With exactly three, the
      // last attempt leaves only the prefix, which matches itself and yields empty text.
      bool matched = false;
      for (int attempt = 0; attempt < 3 && !pending_ids_.empty(); ++attempt) {
        hold_back_last();
        const std::string again = impl_->Decode(combined);
        if (StartsWith(again, prefix_text)) {
          new_text = again.substr(prefix_text.size());
          matched = true;
          break;
        }
      }
      if (!matched) new_text = DecodeOrEmpty(pending_ids_);
    } else {
      // One or two ids whose decoding does not continue the prefix text:
      // they become the new prefix, so their text is returned now or never.
      // Return it on its own, as the give-up path above does.
      new_text = DecodeOrEmpty(pending_ids_);
    }
    // When all pending ids were held back, the old prefix stays, so the next id is decoded in the
    // same context. Replacing it with an empty list would lose that context.
    if (!pending_ids_.empty()) prefix_ids_ = pending_ids_;
    pending_ids_ = std::move(held_back);
    output += new_text;
  }
  return output;
}

// Returns the text of ids still held back, including a U+FFFD for a character that was never
// completed, and an empty string when nothing is pending. It leaves both id lists as they are, so
// the object does not start afresh for another stream.
std::string Tokenizer::Finish() {
  std::vector<int32_t> all = prefix_ids_;
  all.insert(all.end(), pending_ids_.begin(), pending_ids_.end());
  const std::string prefix_text = DecodeOrEmpty(prefix_ids_);
  const std::string full = DecodeOrEmpty(all);
  if (StartsWith(full, prefix_text)) return full.substr(prefix_text.size());
  return DecodeOrEmpty(pending_ids_);
}

}  // namespace gemma4
