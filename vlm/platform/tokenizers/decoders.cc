/*
 * Implements the decoder steps that turn token strings into text, and builds them from JSON. Each
 * step rewrites the token list in place, so a later step in a SequenceDecoder sees what the
 * earlier ones left. Some steps work token by token, while others merge tokens, which makes their
 * order matter. BuildDecoder checks the settings and calls itself for the parts of a sequence; the
 * classes rely on those checks.
 */
#include "platform/tokenizers/decoders.h"

#include <utility>

#include "platform/tokenizers/byte_level.h"
#include "platform/tokenizers/pattern.h"
#include "platform/tokenizers/unicode_text.h"

namespace tokenizers {
namespace {

constexpr char kReplacementChar[] = "\xEF\xBF\xBD";

class ReplaceDecoder : public Decoder {
 public:
  ReplaceDecoder(std::unique_ptr<Pattern> pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void Apply(std::vector<std::string>* tokens) const override {
    // Tokens are searched one at a time, so a match that spans two tokens is found only if an
    // earlier step has fused them.
    for (auto& t : *tokens) t = ReplaceAll(*pattern_, t, content_);
  }

 private:
  std::unique_ptr<Pattern> pattern_;
  std::string content_;
};

// "<0xAB>" -> 0xAB; -1 for any other token.
int ParseByteToken(const std::string& t) {
  if (t.size() != 6 || t[0] != '<' || t[1] != '0' || t[2] != 'x' || t[5] != '>') {
    return -1;
  }
  int value = 0;
  for (int i = 3; i < 5; ++i) {
    const char c = t[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return -1;
    }
    // For "<0x4F>" the digits are 4 and 15, giving 4 * 16 + 15 = 79.
    value = value * 16 + digit;
  }
  return value;
}

// Runs of byte tokens become the text they encode when that is valid
// UTF-8; otherwise each byte of the run becomes one U+FFFD.
class ByteFallbackDecoder : public Decoder {
 public:
  void Apply(std::vector<std::string>* tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens->size());
    std::string bytes;
    size_t count = 0;
    // Ends the current run of byte tokens. The run is checked as a whole because one character may
    // need several tokens: E2, 82 and AC together give the euro sign, while E2 and 82 alone give
    // two replacement characters.
    auto flush = [&] {
      if (count == 0) return;
      if (IsValidUtf8(bytes)) {
        out.push_back(bytes);
      } else {
        for (size_t i = 0; i < count; ++i) out.emplace_back(kReplacementChar);
      }
      bytes.clear();
      count = 0;
    };
    for (auto& t : *tokens) {
      const int b = ParseByteToken(t);
      if (b >= 0) {
        bytes.push_back(static_cast<char>(b));
        ++count;
      } else {
        // The pending run must be written out before this token, or the text would change order.
        flush();
        out.push_back(std::move(t));
      }
    }
    // A run at the very end has no ordinary token after it to trigger the flush.
    flush();
    *tokens = std::move(out);
  }
};

// Joins the list into a single token, so that later steps work on the whole text; an empty list
// becomes one empty string.
class FuseDecoder : public Decoder {
 public:
  void Apply(std::vector<std::string>* tokens) const override {
    std::string all;
    for (const auto& t : *tokens) all += t;
    tokens->assign(1, std::move(all));
  }
};

// Removes up to start_ copies of content_ from the front of each token and up to stop_ from its
// back. These are limits, not required counts: with a space and start 1, "  a" becomes " a" and
// "a" stays. content_ must not be empty, which BuildDecoder ensures.
class StripDecoder : public Decoder {
 public:
  StripDecoder(std::string content, size_t start, size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  void Apply(std::vector<std::string>* tokens) const override {
    for (auto& t : *tokens) {
      size_t begin = 0;
      for (size_t i = 0; i < start_ && t.compare(begin, content_.size(), content_) == 0; ++i) {
        begin += content_.size();
      }
      size_t end = t.size();
      // Stopping at begin keeps the two trims from overlapping: for two spaces with start 1 and
      // stop 2, begin is 1, end drops from 2 to 1 and the loop ends with an empty token.
      for (size_t i = 0; i < stop_ && end >= begin + content_.size() &&
                         t.compare(end - content_.size(), content_.size(), content_) == 0;
           ++i) {
        end -= content_.size();
      }
      t = t.substr(begin, end - begin);
    }
  }

 private:
  std::string content_;
  size_t start_;
  size_t stop_;
};

// Maps each character back to its byte; a token holding a character outside
// the byte table is kept as its own UTF-8 bytes (added tokens such as
// "<|special|>" are ASCII and map either way). The joined bytes are then
// read as UTF-8, invalid sequences becoming U+FFFD.
class ByteLevelDecoder : public Decoder {
 public:
  void Apply(std::vector<std::string>* tokens) const override {
    std::string bytes;
    for (const auto& t : *tokens) {
      std::string mapped;
      bool all_mapped = true;
      for (size_t i = 0; i < t.size();) {
        size_t n = 0;
        const int b = ByteLevelByte(DecodeAt(t, i, &n));
        if (b < 0) {
          // One unmapped character rejects the whole token, and the bytes mapped so far are thrown
          // away.
          all_mapped = false;
          break;
        }
        mapped.push_back(static_cast<char>(b));
        i += n;
      }
      bytes += all_mapped ? mapped : t;
    }
    // Repair has to wait until all tokens are joined, since the bytes of one character may be
    // spread over several tokens.
    tokens->assign(1, RepairUtf8(bytes));
  }
};

class MetaspaceDecoder : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, bool strip_first)
      : replacement_(Pattern::Literal(std::move(replacement))), strip_first_(strip_first) {}
  void Apply(std::vector<std::string>* tokens) const override {
    for (size_t i = 0; i < tokens->size(); ++i) {
      std::string& t = (*tokens)[i];
      t = ReplaceAll(*replacement_, t, " ");
      // Runs after the replacement, so the space may come from the marker itself. Just one space
      // goes, and only from the first token in the list; later tokens keep theirs as word breaks.
      if (i == 0 && strip_first_ && !t.empty() && t.front() == ' ') {
        t.erase(0, 1);
      }
    }
  }

 private:
  std::unique_ptr<Pattern> replacement_;
  bool strip_first_;
};

// Applies its parts in the order given, all on the same list. With Fuse before Strip, for example,
// Strip trims the ends of the whole text instead of each token.
class SequenceDecoder : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> parts)
      : parts_(std::move(parts)) {}
  void Apply(std::vector<std::string>* tokens) const override {
    for (const auto& part : parts_) part->Apply(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> parts_;
};

// A missing key counts as 0. The sign is checked before the cast, as a negative value would turn
// into a huge size_t.
size_t NonNegative(JsonValue config, std::string_view key) {
  const int64_t v = GetInt(config, key, 0);
  if (v < 0) throw LoadError("\"" + std::string(key) + "\" must not be negative");
  return static_cast<size_t>(v);
}

}  // namespace

std::unique_ptr<Decoder> MakeByteLevelDecoder() { return std::make_unique<ByteLevelDecoder>(); }

std::unique_ptr<Decoder> BuildDecoder(JsonValue config) {
  // With a null decoder, BpeTokenizer::Decode joins the tokens with spaces instead.
  if (config.is_null()) return nullptr;
  const std::string type = GetType(config, "decoder");
  if (type == "Replace") {
    std::string content = GetString(config, "content", "");
    RequireUtf8(content, "Replace content");
    return std::make_unique<ReplaceDecoder>(BuildPattern(config, "pattern"), std::move(content));
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    std::string content = GetString(config, "content", " ");
    RequireUtf8(content, "Strip content");
    if (content.empty()) throw LoadError("Strip content must not be empty");
    return std::make_unique<StripDecoder>(std::move(content), NonNegative(config, "start"),
                                          NonNegative(config, "stop"));
  }
  if (type == "ByteLevel") return MakeByteLevelDecoder();
  if (type == "Metaspace") {
    std::string replacement = GetString(config, "replacement", "\xE2\x96\x81");
    RequireUtf8(replacement, "Metaspace replacement");
    if (replacement.empty()) throw LoadError("empty Metaspace replacement");
    bool strip_first = true;
    // When prepend_scheme is present, add_prefix_space is not read. "always" and "first" act alike
    // here, as both strip the leading space; "never" keeps it.
    if (HasMember(config, "prepend_scheme")) {
      const std::string s = GetString(config, "prepend_scheme", "");
      if (s != "always" && s != "first" && s != "never") {
        throw LoadError("unsupported prepend_scheme \"" + s + "\"");
      }
      strip_first = s != "never";
    } else {
      strip_first = GetBool(config, "add_prefix_space", true);
    }
    return std::make_unique<MetaspaceDecoder>(std::move(replacement), strip_first);
  }
  if (type == "Sequence") {
    return std::make_unique<SequenceDecoder>(
        BuildSequenceParts<Decoder>(config, "decoders", "decoder", BuildDecoder));
  }
  throw LoadError("unsupported decoder \"" + type + "\"");
}

}  // namespace tokenizers
