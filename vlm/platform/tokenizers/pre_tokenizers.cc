/*
 * Cuts text into the pieces that are tokenized separately. BuildPreTokenizer maps a config to a
 * class, and several types are only a fixed regex with a split behaviour, run by
 * SplitPreTokenizer. Apply replaces the list of pieces in place, so the parts of a Sequence refine
 * each other's output. SplitPiece does the cutting for the Split, ByteLevel and Metaspace classes,
 * and passes on the flag that tells whether a piece starts the input. Empty segments never leave
 * it.
 */
#include "platform/tokenizers/pre_tokenizers.h"

#include <algorithm>
#include <utility>

#include "platform/tokenizers/byte_level.h"
#include "platform/tokenizers/pattern.h"
#include "platform/tokenizers/unicode_text.h"

namespace tokenizers {
namespace {

enum class Behavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

// Names are case-sensitive. A Split section without "behavior" arrives here as an empty name and
// is refused.
Behavior ParseBehavior(const std::string& name) {
  if (name == "Removed") return Behavior::kRemoved;
  if (name == "Isolated") return Behavior::kIsolated;
  if (name == "MergedWithPrevious") return Behavior::kMergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::kMergedWithNext;
  if (name == "Contiguous") return Behavior::kContiguous;
  throw LoadError("unsupported split behavior \"" + name + "\"");
}

// A half-open byte range. In the merged list of SplitPiece, is_match is reused to mean that the
// piece is kept.
struct Segment {
  size_t begin;
  size_t end;
  bool is_match;
};

// Splits one piece at the pattern's matches according to the behaviour:
// the text is first cut into alternating unmatched and matched segments
// covering it entirely, then segments are merged or removed.
void SplitPiece(const TextSplit& piece, const Pattern& pattern, Behavior behavior, bool invert,
                std::vector<TextSplit>* out) {
  const std::string& text = piece.text;
  std::vector<Segment> segments;
  size_t prev = 0;
  // Gaps are added only when not empty, so neighbouring matches such as "--" stay two matched
  // segments with nothing between them.
  for (const auto& [begin, end] : pattern.Find(text)) {
    if (begin > prev) segments.push_back({prev, begin, false});
    segments.push_back({begin, end, true});
    prev = end;
  }
  if (prev < text.size()) segments.push_back({prev, text.size(), false});
  // Swapping the roles before the switch lets the behaviours ignore invert: with Removed, "a-b--c"
  // split at "-" then keeps the three dashes.
  if (invert) {
    for (auto& s : segments) s.is_match = !s.is_match;
  }

  // (begin, end, keep)
  std::vector<Segment> merged;
  switch (behavior) {
    case Behavior::kIsolated:
      for (const auto& s : segments) merged.push_back({s.begin, s.end, true});
      break;
    case Behavior::kRemoved:
      for (const auto& s : segments) {
        merged.push_back({s.begin, s.end, !s.is_match});
      }
      break;
    // A match joins the piece before it only if that piece did not come from a match. For
    // "final--x" this gives "final-", "-", "x". A match at the very start has nothing to join and
    // becomes its own piece.
    case Behavior::kMergedWithPrevious: {
      bool previous_match = false;
      for (const auto& s : segments) {
        if (s.is_match && !previous_match && !merged.empty()) {
          merged.back().end = s.end;
        } else {
          merged.push_back({s.begin, s.end, true});
        }
        previous_match = s.is_match;
      }
      break;
    }
    // The same rule run from right to left, extending begin instead of end: "the--x" gives "the",
    // "-", "-x". The pieces are collected backwards, so they have to be reversed afterwards.
    case Behavior::kMergedWithNext: {
      bool previous_match = false;
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->is_match && !previous_match && !merged.empty()) {
          merged.back().begin = it->begin;
        } else {
          merged.push_back({it->begin, it->end, true});
        }
        previous_match = it->is_match;
      }
      std::reverse(merged.begin(), merged.end());
      break;
    }
    case Behavior::kContiguous: {
      // The value -1 equals neither 0 nor 1, so the first segment always opens a new piece.
      int previous = -1;
      for (const auto& s : segments) {
        if (previous == static_cast<int>(s.is_match) && !merged.empty()) {
          merged.back().end = s.end;
        } else {
          merged.push_back({s.begin, s.end, true});
        }
        previous = static_cast<int>(s.is_match);
      }
      break;
    }
  }
  for (const auto& m : merged) {
    if (!m.is_match || m.end == m.begin) continue;  // is_match = keep here
    // Only a piece at offset 0 inherits the flag. If Removed drops leading text, as in " Hey"
    // split at whitespace, "Hey" begins at 1 and is no longer marked as first.
    out->push_back({text.substr(m.begin, m.end - m.begin), piece.first && m.begin == 0});
  }
}

class SplitPreTokenizer : public PreTokenizer {
 public:
  SplitPreTokenizer(std::unique_ptr<Pattern> pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void Apply(std::vector<TextSplit>* splits) const override {
    std::vector<TextSplit> out;
    out.reserve(splits->size());
    for (const auto& piece : *splits) {
      SplitPiece(piece, *pattern_, behavior_, invert_, &out);
    }
    *splits = std::move(out);
  }

 private:
  std::unique_ptr<Pattern> pattern_;
  Behavior behavior_;
  bool invert_;
};

// The branch \s+(?!\S) leaves the last space of a run to the word after it: "Hi  you" splits into
// "Hi", " " and " you".
constexpr char kGpt2Pattern[] =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Turns a compile failure into LoadError, so a constructor using it never holds a null pattern for
// an expression it wanted.
std::unique_ptr<Pattern> MustCompile(const std::string& expression) {
  std::string error;
  auto p = Pattern::Regex(expression, &error);
  if (p == nullptr) throw LoadError(error);
  return p;
}

class ByteLevelPreTokenizer : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space),
        regex_(use_regex ? MustCompile(kGpt2Pattern) : nullptr) {}
  void Apply(std::vector<TextSplit>* splits) const override {
    std::vector<TextSplit> out;
    out.reserve(splits->size());
    for (auto& piece : *splits) {
      // Applies to each piece, not just the first: after a digit split, "1" and "a" both gain a
      // space. Empty pieces are left empty.
      if (add_prefix_space_ && !piece.text.empty() && piece.text.front() != ' ') {
        piece.text.insert(piece.text.begin(), ' ');
      }
      if (regex_ != nullptr) {
        SplitPiece(piece, *regex_, Behavior::kIsolated, false, &out);
      } else {
        out.push_back(std::move(piece));
      }
    }
    // Must follow the regex split. The mapping turns a space into U+0120, which is a letter to
    // \p{L}, so splitting afterwards would no longer see word boundaries.
    for (auto& piece : out) piece.text = BytesToByteLevel(piece.text);
    *splits = std::move(out);
  }

 private:
  bool add_prefix_space_;
  std::unique_ptr<Pattern> regex_;
};

enum class PrependScheme { kAlways, kFirst, kNever };

class MetaspacePreTokenizer : public PreTokenizer {
 public:
  MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)),
        space_(Pattern::Literal(" ")),
        marker_(Pattern::Literal(replacement_)),
        scheme_(scheme),
        split_(split) {}
  void Apply(std::vector<TextSplit>* splits) const override {
    std::vector<TextSplit> out;
    out.reserve(splits->size());
    for (auto& piece : *splits) {
      // Existing spaces become markers before the prefix test, so text starting with a space
      // already has its marker and does not get a second one.
      piece.text = ReplaceAll(*space_, piece.text, replacement_);
      const bool prepend =
          scheme_ == PrependScheme::kAlways || (scheme_ == PrependScheme::kFirst && piece.first);
      if (prepend && piece.text.compare(0, replacement_.size(), replacement_) != 0) {
        piece.text.insert(0, replacement_);
      }
      if (split_) {
        // The marker counts as the match and joins the text after it: marker-a-marker-b gives
        // marker-a and marker-b. Of two markers in a row, the first stands alone.
        SplitPiece(piece, *marker_, Behavior::kMergedWithNext, false, &out);
      } else {
        out.push_back(std::move(piece));
      }
    }
    *splits = std::move(out);
  }

 private:
  // Must stay declared before marker_, whose initializer reads this member after the constructor
  // argument has been moved from.
  std::string replacement_;
  std::unique_ptr<Pattern> space_;
  std::unique_ptr<Pattern> marker_;
  PrependScheme scheme_;
  bool split_;
};

class SequencePreTokenizer : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts)
      : parts_(std::move(parts)) {}
  void Apply(std::vector<TextSplit>* splits) const override {
    // Parts run in list order on the same vector, so a later part sees pieces already cut, not the
    // original text.
    for (const auto& part : parts_) part->Apply(splits);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

std::unique_ptr<PreTokenizer> RegexSplit(const std::string& expression, Behavior behavior,
                                         bool invert) {
  return std::make_unique<SplitPreTokenizer>(MustCompile(expression), behavior, invert);
}

}  // namespace

std::unique_ptr<PreTokenizer> BuildPreTokenizer(JsonValue config) {
  if (config.is_null()) return nullptr;
  const std::string type = GetType(config, "pre_tokenizer");
  if (type == "Split") {
    return std::make_unique<SplitPreTokenizer>(BuildPattern(config, "pattern"),
                                               ParseBehavior(GetString(config, "behavior", "")),
                                               GetBool(config, "invert", false));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelPreTokenizer>(GetBool(config, "add_prefix_space", true),
                                                   GetBool(config, "use_regex", true));
  }
  if (type == "Metaspace") {
    std::string replacement = GetString(config, "replacement", "\xE2\x96\x81");
    size_t length = 0;
    // DecodeAt reports the byte length of the first character, and it must cover the whole string:
    // "ab" has length 1 against size 2 and is refused.
    if (replacement.empty() || ValidSequenceLength(replacement, 0) != replacement.size() ||
        (DecodeAt(replacement, 0, &length), length != replacement.size())) {
      throw LoadError("Metaspace replacement must be one character");
    }
    PrependScheme scheme = PrependScheme::kAlways;
    // If present, prepend_scheme decides alone. The add_prefix_space flag is read only without it,
    // and false then means never.
    if (HasMember(config, "prepend_scheme")) {
      const std::string s = GetString(config, "prepend_scheme", "");
      if (s == "always") {
        scheme = PrependScheme::kAlways;
      } else if (s == "first") {
        scheme = PrependScheme::kFirst;
      } else if (s == "never") {
        scheme = PrependScheme::kNever;
      } else {
        throw LoadError("unsupported prepend_scheme \"" + s + "\"");
      }
    } else if (!GetBool(config, "add_prefix_space", true)) {
      scheme = PrependScheme::kNever;
    }
    return std::make_unique<MetaspacePreTokenizer>(std::move(replacement), scheme,
                                                   GetBool(config, "split", true));
  }
  if (type == "Whitespace") {
    // The regex describes what to keep. Inverted, the words and punctuation runs count as
    // unmatched and survive Removed, while the whitespace between them is dropped.
    return RegexSplit(R"(\w+|[^\w\s]+)", Behavior::kRemoved, true);
  }
  if (type == "WhitespaceSplit") {
    return RegexSplit(R"(\s+)", Behavior::kRemoved, false);
  }
  if (type == "Digits") {
    // Both forms match a single digit; the behaviour decides the grouping. "a123b" gives "1", "2",
    // "3" when isolated, and "123" when contiguous matches are joined.
    return GetBool(config, "individual_digits", false)
               ? RegexSplit(R"(\p{N})", Behavior::kIsolated, false)
               : RegexSplit(R"(\p{N})", Behavior::kContiguous, false);
  }
  if (type == "Punctuation") {
    // The ASCII ranges add signs such as $, + and <, which Unicode classes as symbols and \p{P}
    // does not cover.
    return RegexSplit(R"([\p{P}\x21-\x2F\x3A-\x40\x5B-\x60\x7B-\x7E])",
                      ParseBehavior(GetString(config, "behavior", "Isolated")), false);
  }
  if (type == "CharDelimiterSplit") {
    std::string delimiter = GetString(config, "delimiter", "");
    size_t length = 0;
    if (delimiter.empty() || ValidSequenceLength(delimiter, 0) == 0 ||
        (DecodeAt(delimiter, 0, &length), length != delimiter.size())) {
      throw LoadError("CharDelimiterSplit delimiter must be one character");
    }
    // A delimiter may be several bytes long but only one character. Repeated delimiters leave no
    // empty pieces, so "axbxxc" split at "x" gives "a", "b" and "c".
    return std::make_unique<SplitPreTokenizer>(Pattern::Literal(std::move(delimiter)),
                                               Behavior::kRemoved, false);
  }
  if (type == "Sequence") {
    // Passes this function as the builder, so sequences can nest. A null entry in the list is
    // skipped, while an unsupported one makes the whole section fail.
    return std::make_unique<SequencePreTokenizer>(BuildSequenceParts<PreTokenizer>(
        config, "pretokenizers", "pre-tokenizer", BuildPreTokenizer));
  }
  throw LoadError("unsupported pre-tokenizer \"" + type + "\"");
}

}  // namespace tokenizers
