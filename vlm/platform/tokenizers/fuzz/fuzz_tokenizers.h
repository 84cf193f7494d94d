// Small tokenizer.json documents for the fuzz targets: one shaped like the
// Gemma files (byte fallback, replace normalizer, special tokens) and one
// byte-level BPE with the GPT-2 regex split and an NFKC normalizer.
#ifndef VLM_PLATFORM_TOKENIZERS_FUZZ_FUZZ_TOKENIZERS_H_
#define VLM_PLATFORM_TOKENIZERS_FUZZ_FUZZ_TOKENIZERS_H_

namespace tokenizers {

// Two small tokenizer.json documents, held as raw string literals, give the text fuzzer one
// tokenizer of each kind. It parses both with Tokenizer::FromBlobJSON and aborts if either is
// refused, so an edit here must leave both loadable. In this first one the added tokens take ids 0
// to 3 and the vocabulary 4 to 21 without a gap, and each merge has its result in the vocabulary,
// as "a b" has "ab" at 7. Only ten byte tokens exist: <0xC3> and <0xA9> together spell one
// character, while many other bytes have no token.
inline constexpr char kFuzzByteFallbackJson[] = R"({
 "added_tokens": [
  {"id": 0, "content": "<bos>", "special": true, "normalized": false},
  {"id": 1, "content": "<|turn>", "special": true, "normalized": false, "lstrip": true},
  {"id": 2, "content": "\ud83d\uddbc", "special": true, "normalized": false, "rstrip": true},
  {"id": 3, "content": "hello", "special": false, "normalized": true, "single_word": true}],
 "normalizer": {"type": "Sequence", "normalizers": [
  {"type": "NFC"}, {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
 "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\p{N}"}, "behavior": "MergedWithNext"},
 "decoder": {"type": "Sequence", "decoders": [
  {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
  {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
 "model": {"type": "BPE", "unk_token": "<unk>", "byte_fallback": true, "fuse_unk": true,
  "vocab": {"<unk>": 4, "a": 5, "b": 6, "ab": 7, "\u2581": 8, "\u2581ab": 9, "1": 10, "1a": 11,
   "<0x00>": 12, "<0x41>": 13, "<0xC3>": 14, "<0xA9>": 15, "<0xE6>": 16, "<0x97>": 17, "<0xA5>": 18,
   "<0xF0>": 19, "<0x9F>": 20, "<0xFF>": 21},
  "merges": ["a b", "\u2581 ab", "1 a"]}})";

inline constexpr char kFuzzByteLevelJson[] = R"({
 "added_tokens": [{"id": 10, "content": "<|end|>", "special": true}],
 "normalizer": {"type": "NFKC"},
 "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
  {"type": "Digits", "individual_digits": true},
  {"type": "ByteLevel", "add_prefix_space": true, "use_regex": true}]},
 "decoder": {"type": "ByteLevel"},
 "model": {"type": "BPE", "ignore_merges": true,
  "vocab": {"a": 0, "b": 1, "\u0120": 2, "\u0120a": 3, "ab": 4, "\u0120ab": 5, "1": 6, "\u00c3": 7, "\u00a9": 8, "\u00c3\u00a9": 9},
  "merges": [["\u0120", "a"], ["a", "b"], ["\u0120a", "b"], ["\u00c3", "\u00a9"]]}})";

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_FUZZ_FUZZ_TOKENIZERS_H_
