// UTF-8 helpers shared by the tokenizer stages: strict decoding, lossy
// repair of invalid input, Unicode normal forms and character classes.
// All functions are pure and thread-safe.
#ifndef VLM_PLATFORM_TOKENIZERS_UNICODE_TEXT_H_
#define VLM_PLATFORM_TOKENIZERS_UNICODE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tokenizers {

// Length of the valid UTF-8 sequence starting at text[pos], or 0 when the
// bytes there are not a complete, well-formed sequence.
size_t ValidSequenceLength(std::string_view text, size_t pos);

// Replaces every maximal ill-formed subsequence with U+FFFD, the policy of
// the Unicode standard (and of WHATWG decoders). Valid text is returned
// unchanged.
std::string RepairUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

// REQUIRES: text[pos] starts a valid sequence (text is valid UTF-8).
char32_t DecodeAt(std::string_view text, size_t pos, size_t* length);
void AppendUtf8(char32_t code_point, std::string* out);

enum class NormalForm { kNfc, kNfd, kNfkc, kNfkd };
// REQUIRES: text is valid UTF-8. Returns false only on allocation failure.
bool Normalize(std::string_view text, NormalForm form, std::string* out);
// Per-character lowercase mapping (U+0130 maps to "i" + U+0307).
std::string Lowercase(std::string_view text);

// White_Space property (what Rust's char::is_whitespace answers).
bool IsWhitespace(char32_t c);
// Letters, marks-free alphabetic and numeric characters, plus '_'.
bool IsWordCharacter(char32_t c);

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_UNICODE_TEXT_H_
