/*
 * Checks, repairs, decodes and transforms UTF-8 for the tokenizer stages. The lead-byte table
 * behind the private prefix scanner decides what is well formed, and both validation and repair
 * are built on that scanner, so they agree on every byte. Decoding and lowercasing do no checking
 * of their own: text of unknown origin has to pass validation or repair first. Normal forms, case
 * mapping and general categories come from utf8proc. No state is kept between calls.
 */
#include "platform/tokenizers/unicode_text.h"

#include <utf8proc.h>

#include <cstdlib>

namespace tokenizers {
namespace {

// Three bytes long, so repaired text can outgrow its input: a single bad byte becomes three.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Bounds of the second byte for each lead byte; later continuation bytes
// are always 80..BF. These are the well-formed ranges of Unicode table 3-7.
struct LeadInfo {
  int length;
  unsigned char second_lo;
  unsigned char second_hi;
};

LeadInfo Lead(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  // C0 and C1 are left out because they could only start overlong forms: C1 BF would be a second
  // spelling of U+007F.
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  // A second byte below A0 would be overlong, since E0 A0 80 is already U+0800, the first
  // character that needs three bytes.
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  // Stops at 9F because ED A0 80 and up would encode the surrogates, from U+D800. This test must
  // stay ahead of the E1..EF one, which also covers ED.
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  // F0 90 80 80 is U+10000, the first character that needs four bytes; anything lower is overlong.
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  // F4 8F BF BF is U+10FFFF, the last code point.
  if (b == 0xF4) return {4, 0x80, 0x8F};
  // Stray continuation bytes, C0, C1 and F5..FF: length 0 means no sequence can start here.
  return {0, 0, 0};
}

// Number of bytes from pos that belong to a (possibly truncated) well-formed
// prefix; sets *complete when the whole sequence is present.
size_t WellFormedPrefix(std::string_view text, size_t pos, bool* complete) {
  *complete = false;
  const auto lead = Lead(static_cast<unsigned char>(text[pos]));
  if (lead.length == 0) return 0;
  if (lead.length == 1) {
    *complete = true;
    return 1;
  }
  size_t n = 1;
  for (int k = 1; k < lead.length; ++k) {
    if (pos + n >= text.size()) return n;
    const auto b = static_cast<unsigned char>(text[pos + n]);
    const unsigned char lo = k == 1 ? lead.second_lo : 0x80;
    const unsigned char hi = k == 1 ? lead.second_hi : 0xBF;
    // The offending byte is not counted, so it is examined again as a possible start. In E2 82 41
    // the scan stops at 41 and returns 2.
    if (b < lo || b > hi) return n;
    ++n;
  }
  *complete = true;
  return n;
}

}  // namespace

size_t ValidSequenceLength(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  bool complete = false;
  const size_t n = WellFormedPrefix(text, pos, &complete);
  return complete ? n : 0;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII shortcut: most bytes of plain text are settled without the sequence scan.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = ValidSequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool complete = false;
    const size_t n = WellFormedPrefix(text, i, &complete);
    if (complete) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // A lone invalid byte, or a truncated sequence: one replacement for
      // the maximal subpart, then resume at the byte that broke it.
      out.append(kReplacement);
      // A byte that cannot start a sequence gives n == 0 and must still be stepped over, or the
      // loop would never end. E2 82 41 becomes one replacement and "A"; C0 AF becomes two
      // replacements.
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}

char32_t DecodeAt(std::string_view text, size_t pos, size_t* length) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    *length = 1;
    return b0;
  }
  // Leans on the precondition: continuation bytes are not checked, and an invalid lead would give
  // length 0, on which a loop like the one in Lowercase would not advance.
  const int n = Lead(b0).length;
  *length = static_cast<size_t>(n);
  // Keeps the payload bits of the lead byte: five, four or three. For C3 A9 that is 3, and the
  // loop makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < n; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  return cp;
}

// The thresholds pick the shortest encoding, as the lead table demands: U+00E9 becomes C3 A9. The
// value is not checked, so the caller must pass a Unicode scalar value.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool Normalize(std::string_view text, NormalForm form, std::string* out) {
  // An empty view may hold a null data pointer, and its normal form is empty whichever form is
  // asked for.
  if (text.empty()) {
    out->clear();
    return true;
  }
  int options = UTF8PROC_STABLE;
  switch (form) {
    case NormalForm::kNfc:
      options |= UTF8PROC_COMPOSE;
      break;
    case NormalForm::kNfd:
      options |= UTF8PROC_DECOMPOSE;
      break;
    case NormalForm::kNfkc:
      options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
      break;
    case NormalForm::kNfkd:
      options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT;
      break;
  }
  utf8proc_uint8_t* result = nullptr;
  // The length is passed explicitly, so NUL bytes inside the text are kept. The result goes to a
  // buffer allocated by the library, and `out` is written only afterwards, so `text` may view the
  // string that `out` points to.
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &result,
                                          static_cast<utf8proc_option_t>(options));
  if (n < 0) return false;
  out->assign(reinterpret_cast<const char*>(result), static_cast<size_t>(n));
  // The library allocates with malloc, so the buffer is released with free and not delete. On the
  // error return above there is no buffer to release.
  std::free(result);
  return true;
}

std::string Lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t c = DecodeAt(text, i, &n);
    i += n;
    if (c == 0x130) {  // the one full mapping that is two characters
      out.append("i\xCC\x87");
      continue;
    }
    // Maps each character without looking at its neighbours, so a capital sigma becomes U+03C3
    // even at the end of a word.
    AppendUtf8(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))), &out);
  }
  return out;
}

bool IsWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Combining marks fall to the default and are not word characters, so the answer depends on the
// normal form: composed U+00E9 is one word character, while "e" plus U+0301 is a word character
// followed by a non-word one.
bool IsWordCharacter(char32_t c) {
  if (c == '_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace tokenizers
