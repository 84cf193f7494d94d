/*
 * Turns a "normalizer" section into an object that rewrites text. BuildNormalizer picks the class
 * from "type" and checks configured text as UTF-8, so that the results stay valid UTF-8 as the
 * interface demands. A Sequence calls the builder again for its parts and later feeds the output
 * of one part into the next. The built objects hold only their settings, and Normalize is const.
 */
#include "platform/tokenizers/normalizers.h"

#include <vector>

#include "platform/tokenizers/pattern.h"
#include "platform/tokenizers/unicode_text.h"

namespace tokenizers {
namespace {

// Owns its pattern; an empty literal pattern matches nothing and leaves the text as it was.
class ReplaceNormalizer : public Normalizer {
 public:
  ReplaceNormalizer(std::unique_ptr<Pattern> pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  std::string Normalize(std::string_view text) const override {
    return ReplaceAll(*pattern_, text, content_);
  }

 private:
  std::unique_ptr<Pattern> pattern_;
  std::string content_;
};

class PrependNormalizer : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string Normalize(std::string_view text) const override {
    // Empty input stays empty, so no token arises from nothing. Other text gets the prefix even if
    // it already starts with it.
    if (text.empty()) return std::string();
    return prefix_ + std::string(text);
  }

 private:
  std::string prefix_;
};

class UnicodeNormalizer : public Normalizer {
 public:
  explicit UnicodeNormalizer(NormalForm form) : form_(form) {}
  std::string Normalize(std::string_view text) const override {
    std::string out;
    // The qualified name is needed because the member Normalize hides the free function. If that
    // function reports failure, the input is passed on unchanged.
    if (!tokenizers::Normalize(text, form_, &out)) return std::string(text);
    return out;
  }

 private:
  NormalForm form_;
};

class LowercaseNormalizer : public Normalizer {
 public:
  std::string Normalize(std::string_view text) const override { return Lowercase(text); }
};

// Strips whole characters, not bytes, by decoding one at a time from either end.
class StripNormalizer : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  std::string Normalize(std::string_view text) const override {
    size_t begin = 0;
    size_t end = text.size();
    if (left_) {
      while (begin < end) {
        size_t n = 0;
        if (!IsWhitespace(DecodeAt(text, begin, &n))) break;
        begin += n;
      }
    }
    if (right_) {
      // Begin is already final here, so text made only of whitespace ends with begin == end and
      // gives an empty string.
      while (end > begin) {
        size_t start = end - 1;
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For a trailing E3
        // 80 80, start moves back two bytes to E3, and the three bytes are then dropped together.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
          --start;
        }
        size_t n = 0;
        if (!IsWhitespace(DecodeAt(text, start, &n))) break;
        end = start;
      }
    }
    return std::string(text.substr(begin, end - begin));
  }

 private:
  bool left_;
  bool right_;
};

class SequenceNormalizer : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts)
      : parts_(std::move(parts)) {}
  std::string Normalize(std::string_view text) const override {
    std::string current(text);
    // The view of current stays valid during the call because the result is a separate string,
    // assigned only afterwards. With no parts the text comes back unchanged.
    for (const auto& part : parts_) current = part->Normalize(current);
    return current;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

// A null section gives null, which BuildSequenceParts leaves out when this function is called for
// a list item.
std::unique_ptr<Normalizer> BuildNormalizer(JsonValue config) {
  if (config.is_null()) return nullptr;
  const std::string type = GetType(config, "normalizer");
  if (type == "Replace") {
    // Without "content" the replacement is empty, so matches are deleted. A missing "pattern" is
    // an error, thrown by BuildPattern.
    std::string content = GetString(config, "content", "");
    RequireUtf8(content, "Replace content");
    return std::make_unique<ReplaceNormalizer>(BuildPattern(config, "pattern"), std::move(content));
  }
  if (type == "Prepend") {
    std::string prefix = GetString(config, "prepend", "");
    RequireUtf8(prefix, "Prepend text");
    return std::make_unique<PrependNormalizer>(std::move(prefix));
  }
  if (type == "NFC") return std::make_unique<UnicodeNormalizer>(NormalForm::kNfc);
  if (type == "NFD") return std::make_unique<UnicodeNormalizer>(NormalForm::kNfd);
  if (type == "NFKC") {
    return std::make_unique<UnicodeNormalizer>(NormalForm::kNfkc);
  }
  if (type == "NFKD") {
    return std::make_unique<UnicodeNormalizer>(NormalForm::kNfkd);
  }
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "Strip") {
    return std::make_unique<StripNormalizer>(GetBool(config, "strip_left", true),
                                             GetBool(config, "strip_right", true));
  }
  if (type == "Sequence") {
    return std::make_unique<SequenceNormalizer>(
        BuildSequenceParts<Normalizer>(config, "normalizers", "normalizer", BuildNormalizer));
  }
  // Refusing an unknown type stops the tokenizer from loading with a step silently left out, which
  // would change its ids.
  throw LoadError("unsupported normalizer \"" + type + "\"");
}

}  // namespace tokenizers
