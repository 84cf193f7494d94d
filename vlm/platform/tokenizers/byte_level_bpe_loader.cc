// Tokenizer::FromBlobByteLevelBPE: GPT-2 style vocab.json, merges.txt and
// added_tokens.json, tokenized as the GPT-2 byte-level pipeline (regex
// split, byte-to-character mapping, BPE; byte-level decoding). Added tokens
// are special and matched in the raw text.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/tokenizers/bpe_tokenizer.h"
#include "platform/tokenizers/json_config.h"
#include "platform/tokenizers/tokenizer.h"

namespace tokenizers {
namespace {

// Reads a flat object of token to id, in file order. The keys are copied into strings because the
// parser that holds them dies on return.
std::vector<std::pair<std::string, int32_t>> ReadTokenMap(const std::string& blob,
                                                          const char* what) {
  std::vector<std::pair<std::string, int32_t>> out;
  // A blank blob counts as an empty map, so added tokens can be left out; the caller refuses an
  // empty vocabulary itself.
  if (blob.find_first_not_of(" \t\r\n") == std::string::npos) return out;
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(blob).get_object().get(object) != simdjson::SUCCESS) {
    throw LoadError(std::string(what) + " is not a JSON object");
  }
  out.reserve(object.size());
  for (auto [key, value] : object) {
    int64_t id = 0;
    if (value.get_int64().get(id) != simdjson::SUCCESS || id < 0 || id > INT32_MAX) {
      throw LoadError(std::string(what) + " ids must be integers in 0..2^31-1");
    }
    RequireUtf8(key, what);
    if (key.empty()) throw LoadError(std::string(what) + " has an empty token");
    out.emplace_back(std::string(key), static_cast<int32_t>(id));
  }
  return out;
}

// Returns views into blob, one pair per merge in rank order, so blob must outlive the result.
std::vector<std::pair<std::string_view, std::string_view>> ReadMergeLines(std::string_view blob) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t line_no = 0;
  while (!blob.empty()) {
    size_t eol = blob.find('\n');
    std::string_view line = blob.substr(0, eol);
    blob = eol == std::string_view::npos ? std::string_view() : blob.substr(eol + 1);
    // Counted before blank lines are skipped, so that error messages give the line's real position
    // in the file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Only the first line can be a header; further down, a line starting this way is read as a
    // merge.
    if (line_no == 1 && line.substr(0, 8) == "#version") continue;
    const size_t space = line.find(' ');
    // "a b" has its space at 1 and gives "a" and "b"; "ab", " b", "a " and "a b c" are refused.
    if (space == std::string_view::npos || space == 0 ||
        line.find(' ', space + 1) != std::string_view::npos || space + 1 == line.size()) {
      throw LoadError("merges.txt line " + std::to_string(line_no) +
                      " is not two tokens separated by one space");
    }
    RequireUtf8(line, "merges.txt");
    out.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return out;
}

}  // namespace

// Parses all three blobs, then builds the model, the pipeline and the tokenizer inside one try
// block, so a clash of added ids found by the BpeTokenizer constructor also ends in null.
std::unique_ptr<Tokenizer> Tokenizer::FromBlobByteLevelBPE(const std::string& vocab_blob,
                                                           const std::string& merges_blob,
                                                           const std::string& added_tokens_blob) {
  try {
    TokenTable vocab;
    for (const auto& [token, id] : ReadTokenMap(vocab_blob, "vocab.json")) {
      if (!vocab.Insert(token, id)) throw LoadError("vocab.json repeats a token");
    }
    if (vocab.size() == 0) throw LoadError("vocab.json is empty");
    const auto added = ReadTokenMap(added_tokens_blob, "added_tokens.json");
    const auto merges = ReadMergeLines(merges_blob);

    BpePipeline pipeline;
    // The merges are views into merges_blob, which the caller keeps alive for the whole call.
    // Default options set no unknown token, so characters without a token are dropped.
    pipeline.model = BpeModel::Create(std::move(vocab), merges, BpeOptions());
    // The parsed element refers to memory of this parser, which must therefore live until
    // BuildPreTokenizer has returned.
    simdjson::dom::parser parser;
    const std::string pre = R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})";
    pipeline.pre_tokenizer = BuildPreTokenizer(parser.parse(pre).value());
    pipeline.decoder = MakeByteLevelDecoder();
    for (const auto& [content, id] : added) {
      AddedToken t;
      t.content = content;
      t.id = id;
      t.special = true;
      pipeline.added_tokens.push_back(std::move(t));
    }
    return std::make_unique<BpeTokenizer>(std::move(pipeline));
  } catch (const std::exception& e) {
    // A std::exception raised while loading is logged here and reported to the caller as null.
    std::fprintf(stderr, "[E][tokenizers] cannot load byte-level BPE files: %s\n", e.what());
  }
  return nullptr;
}

}  // namespace tokenizers
