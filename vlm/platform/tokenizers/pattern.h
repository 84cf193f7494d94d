// A search pattern of tokenizer.json: either a literal string or a regular
// expression (PCRE2 with Unicode properties). Immutable after construction;
// Find may be called from several threads at once.
#ifndef VLM_PLATFORM_TOKENIZERS_PATTERN_H_
#define VLM_PLATFORM_TOKENIZERS_PATTERN_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers {

class Pattern {
 public:
  // Returns null (with *error set) when the regular expression does not
  // compile.
  static std::unique_ptr<Pattern> Literal(std::string text);
  static std::unique_ptr<Pattern> Regex(const std::string& expression, std::string* error);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Non-overlapping matches, left to right, as [begin, end) byte ranges.
  // An empty literal matches nothing. After an empty regex match the search
  // resumes one character later. REQUIRES: text is valid UTF-8.
  std::vector<std::pair<size_t, size_t>> Find(std::string_view text) const;

 private:
  Pattern() = default;
  std::string literal_;
  void* code_ = nullptr;  // pcre2_code_8*, owned
};

// Replaces every match of pattern in text with content.
std::string ReplaceAll(const Pattern& pattern, std::string_view text, std::string_view content);

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_PATTERN_H_
