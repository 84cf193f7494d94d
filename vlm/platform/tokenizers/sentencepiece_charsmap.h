// Checks the precompiled character maps of a serialized SentencePiece model
// before the sentencepiece library sees them. The library walks a map's trie
// and follows its string offsets without bounds checks, so a corrupt model
// file would make it read outside the map on the first Encode or Decode.
#ifndef VLM_PLATFORM_TOKENIZERS_SENTENCEPIECE_CHARSMAP_H_
#define VLM_PLATFORM_TOKENIZERS_SENTENCEPIECE_CHARSMAP_H_

#include <string>
#include <string_view>

namespace tokenizers {

// True if every precompiled_charsmap of the normalizer and denormalizer specs
// of `model_proto` (a serialized ModelProto) is empty or can only be read
// within its bounds; otherwise false with the reason in *why. A blob that is
// not well-formed protobuf wire format is refused too.
bool CheckSentencePieceCharsmaps(std::string_view model_proto, std::string* why);

// The check for one map: a little-endian uint32 trie size, a double-array
// trie of that many bytes (32-bit units), then NUL-terminated replacement
// strings that the trie's values point into.
bool CheckCharsmap(std::string_view charsmap, std::string* why);

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_SENTENCEPIECE_CHARSMAP_H_
