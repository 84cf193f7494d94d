// Reading helpers for tokenizer.json sections (simdjson DOM). Builders of
// normalizers, pre-tokenizers and decoders throw LoadError for a section
// they cannot honour exactly; the loader turns it into a refusal.
#ifndef VLM_PLATFORM_TOKENIZERS_JSON_CONFIG_H_
#define VLM_PLATFORM_TOKENIZERS_JSON_CONFIG_H_

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tokenizers/pattern.h"

namespace tokenizers {

class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using JsonValue = simdjson::dom::element;

// Member lookups; a missing member or null gives the fallback, a member of
// another type throws LoadError naming the key.
bool HasMember(JsonValue object, std::string_view key);
std::string GetString(JsonValue object, std::string_view key, std::string_view fallback);
bool GetBool(JsonValue object, std::string_view key, bool fallback);
int64_t GetInt(JsonValue object, std::string_view key, int64_t fallback);
// The "type" member, required.
std::string GetType(JsonValue object, std::string_view section);
// {"String": s} or {"Regex": r}.
std::unique_ptr<Pattern> BuildPattern(JsonValue object, std::string_view key);
// Throws LoadError when text is not valid UTF-8.
void RequireUtf8(std::string_view text, std::string_view what);

// The parts of a "Sequence" section (normalizers, pre-tokenizers and decoders
// alike): each element of its `key` list built by `build`, in order, leaving
// out the parts `build` returns as null (those that do nothing). Throws
// LoadError "Sequence <what> without "<key>" list" when the list is missing,
// and whatever `build` throws for a part.
template <typename Part>
std::vector<std::unique_ptr<Part>> BuildSequenceParts(JsonValue config, std::string_view key,
                                                      std::string_view what,
                                                      std::unique_ptr<Part> (*build)(JsonValue)) {
  simdjson::dom::array list;
  if (config[key].get_array().get(list) != simdjson::SUCCESS) {
    throw LoadError("Sequence " + std::string(what) + " without \"" + std::string(key) + "\" list");
  }
  std::vector<std::unique_ptr<Part>> parts;
  for (JsonValue item : list) {
    if (auto part = build(item)) parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_JSON_CONFIG_H_
