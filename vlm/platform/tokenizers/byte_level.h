// The byte-to-character table of byte-level BPE (GPT-2): every byte maps to
// a printable character so that vocabularies stay text. Bytes that already
// print (33..126, 161..172, 174..255) map to themselves, the others to
// U+0100 onwards in byte order.
#ifndef VLM_PLATFORM_TOKENIZERS_BYTE_LEVEL_H_
#define VLM_PLATFORM_TOKENIZERS_BYTE_LEVEL_H_

#include <string>
#include <string_view>

namespace tokenizers {

// UTF-8 text of the character standing for each byte.
const std::string& ByteLevelChar(unsigned char byte);
// Maps each byte of text to its character.
std::string BytesToByteLevel(std::string_view text);
// The byte a character stands for, or -1 when it is not in the table.
int ByteLevelByte(char32_t c);

}  // namespace tokenizers

#endif  // VLM_PLATFORM_TOKENIZERS_BYTE_LEVEL_H_
