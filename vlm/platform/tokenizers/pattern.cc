/*
 * Finds literal or regular-expression matches as byte ranges, and replaces them. The factories
 * fill either literal_ or code_, and Find takes the literal path when code_ is null. Regex
 * matching uses a match context and JIT stack kept per thread, while match data is created for
 * each call, so concurrent calls on one Pattern share only the compiled code. ReplaceAll builds on
 * the ordered ranges that Find returns.
 */
#include "platform/tokenizers/pattern.h"

// Must be defined before pcre2.h is included: it maps the generic pcre2_ names to the 8-bit
// library, which takes UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tokenizers {
namespace {

// The JIT's default 32 KiB stack is too small for long runs of one class
// of characters; each thread gets its own larger stack.
struct JitStack {
  // The stack starts at 64 KiB and may grow to 8 MiB. If either allocation fails nothing is
  // assigned, and matching goes on without the larger stack, since PCRE2 accepts a null context.
  JitStack()
      : stack(pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr)),
        context(pcre2_match_context_create(nullptr)) {
    if (stack != nullptr && context != nullptr) {
      pcre2_jit_stack_assign(context, nullptr, stack);
    }
  }
  ~JitStack() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
  pcre2_jit_stack* stack;
  pcre2_match_context* context;
};

// One JIT stack must not serve two matches at the same time, hence thread_local. The thread's
// JitStack owns the returned context, so callers must not free it.
pcre2_match_context* ThreadMatchContext() {
  thread_local JitStack jit;
  return jit.context;
}

}  // namespace

std::unique_ptr<Pattern> Pattern::Literal(std::string text) {
  std::unique_ptr<Pattern> p(new Pattern());
  p->literal_ = std::move(text);
  return p;
}

std::unique_ptr<Pattern> Pattern::Regex(const std::string& expression, std::string* error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UCP makes \w, \s and the like follow Unicode properties. The expression must already be
  // valid UTF-8, as the check is switched off.
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &code, &offset, nullptr);
  if (compiled == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof(message));
    *error = "bad regex at offset " + std::to_string(offset) + ": " +
             reinterpret_cast<const char*>(message);
    return nullptr;
  }
  // JIT is an optimisation only: pcre2_match falls back to the interpreter.
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  std::unique_ptr<Pattern> p(new Pattern());
  p->code_ = compiled;
  return p;
}

// For a literal code_ is null, which pcre2_code_free accepts.
Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::vector<std::pair<size_t, size_t>> Pattern::Find(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> matches;
  if (code_ == nullptr) {
    if (literal_.empty()) return matches;
    // The next search begins after the whole match, so "aa" in "aaa" gives only [0, 2).
    for (size_t pos = text.find(literal_); pos != std::string_view::npos;
         pos = text.find(literal_, pos + literal_.size())) {
      matches.emplace_back(pos, pos + literal_.size());
    }
    return matches;
  }
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) return matches;
  pcre2_match_context* context = ThreadMatchContext();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t start = 0;
  // The bound includes text.size() so that an empty match at the end is found: x* on "ab" gives
  // [0,0), [1,1) and [2,2).
  while (start <= text.size()) {
    const int rc =
        pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, data, context);
    // No match, or a resource limit: the rest of the text is unmatched.
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const size_t begin = ovector[0];
    const size_t end = ovector[1];
    if (end < begin) break;  // \K tricks; never in tokenizer patterns
    matches.emplace_back(begin, end);
    if (end > begin) {
      start = end;
      continue;
    }
    // Empty match: step over one whole character.
    if (end >= text.size()) break;
    start = end + 1;
    // With the UTF check off, start must not fall inside a character. After an empty match before
    // C3 A9, it moves from 0 to 1 and then on to 2.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      ++start;
    }
  }
  // Exits from the loop use break, not return, so that the match data is freed here.
  pcre2_match_data_free(data);
  return matches;
}

std::string ReplaceAll(const Pattern& pattern, std::string_view text, std::string_view content) {
  std::string out;
  out.reserve(text.size());
  size_t prev = 0;
  // Copies the gap before a match, then the content. This relies on ranges being ordered and not
  // overlapping, or begin - prev would wrap around.
  for (const auto& [begin, end] : pattern.Find(text)) {
    out.append(text.substr(prev, begin - prev));
    out.append(content);
    prev = end;
  }
  out.append(text.substr(prev));
  return out;
}

}  // namespace tokenizers
