// Tokenizer::FromBlobJSON: reads a Hugging Face tokenizer.json with a BPE
// model. The post-processor is not read: Encode adds no special tokens, so
// it never applies. Truncation and padding settings are ignored for the same
// reason (Encode takes one text and returns all of its ids).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/tokenizers/bpe_tokenizer.h"
#include "platform/tokenizers/json_config.h"
#include "platform/tokenizers/tokenizer.h"

namespace tokenizers {
namespace {

TokenTable ReadVocab(JsonValue model) {
  simdjson::dom::object vocab;
  if (model["vocab"].get_object().get(vocab) != simdjson::SUCCESS) {
    throw LoadError("model without a \"vocab\" object");
  }
  TokenTable out;
  out.Reserve(vocab.size());
  for (auto [key, value] : vocab) {
    int64_t id = 0;
    // The range is checked on the 64-bit value, before the cast, so that a large id cannot wrap
    // into a valid one. Strings and fractions already fail get_int64.
    if (value.get_int64().get(id) != simdjson::SUCCESS || id < 0 || id > INT32_MAX) {
      throw LoadError("vocab ids must be integers in 0..2^31-1");
    }
    RequireUtf8(key, "vocab token");
    // The simdjson DOM keeps repeated object keys, so a duplicate token reaches this point and
    // refuses the file instead of one entry silently winning.
    if (!out.Insert(key, static_cast<int32_t>(id))) {
      throw LoadError("vocab token appears twice");
    }
  }
  return out;
}

// Returns the merges in file order, which is their rank order. The views point into the parser's
// buffers, so they are valid only while the parser in FromBlobJSON lives. A missing or null list
// gives no merges.
std::vector<std::pair<std::string_view, std::string_view>> ReadMerges(JsonValue model) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  JsonValue merges_value;
  if (model["merges"].get(merges_value) != simdjson::SUCCESS || merges_value.is_null()) {
    return out;
  }
  simdjson::dom::array merges;
  if (merges_value.get_array().get(merges) != simdjson::SUCCESS) {
    throw LoadError("\"merges\" must be a list");
  }
  out.reserve(merges.size());
  for (JsonValue m : merges) {
    std::string_view line;
    if (m.get_string().get(line) == simdjson::SUCCESS) {
      // Exactly one space is required: "a b" gives the pair a, b, while "a b c" has a second space
      // and is refused because the split would be ambiguous.
      const size_t space = line.find(' ');
      if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos) {
        throw LoadError("merge \"" + std::string(line) +
                        "\" is not two tokens separated by one space");
      }
      out.emplace_back(line.substr(0, space), line.substr(space + 1));
      continue;
    }
    // The list form needs no separator, so its tokens may contain spaces themselves. The size is
    // checked before the elements are read.
    simdjson::dom::array pair;
    std::string_view a;
    std::string_view b;
    if (m.get_array().get(pair) != simdjson::SUCCESS || pair.size() != 2 ||
        pair.at(0).get_string().get(a) != simdjson::SUCCESS ||
        pair.at(1).get_string().get(b) != simdjson::SUCCESS) {
      throw LoadError("a merge must be \"a b\" or [\"a\", \"b\"]");
    }
    out.emplace_back(a, b);
  }
  return out;
}

std::vector<AddedToken> ReadAddedTokens(JsonValue root) {
  std::vector<AddedToken> out;
  JsonValue list_value;
  if (root["added_tokens"].get(list_value) != simdjson::SUCCESS || list_value.is_null()) {
    return out;
  }
  simdjson::dom::array list;
  if (list_value.get_array().get(list) != simdjson::SUCCESS) {
    throw LoadError("\"added_tokens\" must be a list");
  }
  for (JsonValue item : list) {
    AddedToken t;
    // The default of -1 makes a missing id fail the same check as a negative one.
    const int64_t id = GetInt(item, "id", -1);
    if (id < 0 || id > INT32_MAX) throw LoadError("added token without a valid id");
    t.id = static_cast<int32_t>(id);
    t.content = GetString(item, "content", "");
    RequireUtf8(t.content, "added token");
    // Missing content reads as the empty string, so both cases are refused here.
    if (t.content.empty()) throw LoadError("added token with empty content");
    t.special = GetBool(item, "special", false);
    t.lstrip = GetBool(item, "lstrip", false);
    t.rstrip = GetBool(item, "rstrip", false);
    t.single_word = GetBool(item, "single_word", false);
    // The default depends on special, which must therefore be read first: a special token with no
    // "normalized" entry gets false, an ordinary one gets true.
    t.normalized = GetBool(item, "normalized", !t.special);
    out.push_back(std::move(t));
  }
  return out;
}

std::unique_ptr<BpeModel> ReadModel(JsonValue root) {
  JsonValue model;
  if (root["model"].get(model) != simdjson::SUCCESS || !model.is_object()) {
    throw LoadError("no \"model\" object");
  }
  std::string type = GetString(model, "type", "");
  // A model that names no type is accepted as BPE if it has merges. Otherwise the type stays empty
  // and is refused below.
  if (type.empty() && HasMember(model, "merges")) type = "BPE";
  if (type != "BPE") {
    throw LoadError("unsupported model \"" + type + "\" (only BPE)");
  }
  JsonValue dropout;
  // Absent, null and zero dropout all mean that encoding is deterministic, so they pass. A value
  // such as 0.1 would make merges random and is refused.
  if (model["dropout"].get(dropout) == simdjson::SUCCESS && !dropout.is_null()) {
    double p = 0;
    if (dropout.get_double().get(p) != simdjson::SUCCESS || p != 0.0) {
      throw LoadError("BPE dropout is not supported");
    }
  }
  BpeOptions options;
  options.unk_token = GetString(model, "unk_token", "");
  options.continuing_subword_prefix = GetString(model, "continuing_subword_prefix", "");
  options.end_of_word_suffix = GetString(model, "end_of_word_suffix", "");
  options.byte_fallback = GetBool(model, "byte_fallback", false);
  options.fuse_unk = GetBool(model, "fuse_unk", false);
  options.ignore_merges = GetBool(model, "ignore_merges", false);
  TokenTable vocab = ReadVocab(model);
  // These views outlive the call to Create but not the load itself, because the parser is a local
  // of FromBlobJSON.
  const auto merges = ReadMerges(model);
  return BpeModel::Create(std::move(vocab), merges, std::move(options));
}

// A section of the document, or a JSON null when it is absent.
JsonValue Section(JsonValue root, std::string_view key) {
  JsonValue v;
  if (root[key].get(v) == simdjson::SUCCESS) return v;
  // One parsed null shared by every load; read-only after initialisation.
  static const JsonValue null_value = [] {
    // A JsonValue is only a handle into its parser's memory, so the parser has to be static as
    // well. With a local parser the shared null would dangle.
    static const simdjson::padded_string text(std::string_view("null"));
    static simdjson::dom::parser parser;
    return parser.parse(text).value();
  }();
  return null_value;
}

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::FromBlobJSON(const std::string& json_blob) {
  try {
    // Owns the memory behind root and the string views taken from it, so it must stay in scope
    // until the pipeline is complete.
    simdjson::dom::parser parser;
    JsonValue root;
    if (auto error = parser.parse(json_blob).get(root); error != simdjson::SUCCESS) {
      throw LoadError(std::string("invalid JSON: ") + simdjson::error_message(error));
    }
    if (!root.is_object()) throw LoadError("top level is not an object");
    BpePipeline pipeline;
    // The builders signal an unsupported feature by throwing, so the first problem found ends the
    // load and gives the one reason printed. Absent sections reach them as JSON null, which lets
    // each builder choose what absence means.
    pipeline.model = ReadModel(root);
    pipeline.normalizer = BuildNormalizer(Section(root, "normalizer"));
    pipeline.pre_tokenizer = BuildPreTokenizer(Section(root, "pre_tokenizer"));
    pipeline.decoder = BuildDecoder(Section(root, "decoder"));
    pipeline.added_tokens = ReadAddedTokens(root);
    return std::make_unique<BpeTokenizer>(std::move(pipeline));
  } catch (const LoadError& e) {
    std::fprintf(stderr, "[E][tokenizers] cannot load tokenizer.json: %s\n", e.what());
  } catch (const std::exception& e) {
    // Other standard exceptions, such as a failed allocation, also end as a null result, so
    // callers need only one check.
    std::fprintf(stderr, "[E][tokenizers] cannot load tokenizer.json: %s\n", e.what());
  }
  return nullptr;
}

}  // namespace tokenizers
