// Sessions and greedy generation of the text engine. A session is the token
// sequence whose keys and values are in the cache; processed_ counts it.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "engine/debug_switch.h"
#include "engine/prompt_length.h"
#include "engine/text_engine.h"

namespace gemma4 {
namespace {

// Counts in double nanoseconds before dividing, so fractions of a millisecond survive: 1,500,000
// ns gives 1.5.
double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         1e6;
}

}  // namespace

void TextEngine::ResetSession() {
  kv_cache_.Reset();
  position_ = 0;
  processed_ = 0;
}

// Runs full_ids[from, n) through the prefill graph. `from` must be a chunk multiple, and nothing
// runs when it equals n. processed_ is left alone; the caller advances it once all chunks have
// succeeded.
void TextEngine::PrefillSuffix(const std::vector<int64_t>& full_ids, int32_t from,
                               const std::vector<float>* prompt_hidden) {
  const auto n = static_cast<int32_t>(full_ids.size());
  const float* hidden =
      prompt_hidden != nullptr && !prompt_hidden->empty() ? prompt_hidden->data() : nullptr;
  // 600 ids from 0 run as chunks of 256, 256 and 88. The hidden pointer stays at row 0 of the
  // whole prompt, with s passed beside it.
  for (int32_t s = from; s < n;) {
    const int32_t count = std::min(n - s, kPrefillChunk);
    position_ = s;
    RunPrefillChunk(std::span<const int64_t>(full_ids).subspan(s, count), s, hidden);
    s += count;
  }
  position_ = n;
}

int64_t TextEngine::FirstTokenFromPrefill() const {
  // The last chunk's outputs hold one row per token, and the last prompt token's row predicts the
  // next id: processed_ 600 gives row 87, 256 gives row 255.
  const int32_t row = processed_ > 0 ? (processed_ - 1) % kPrefillChunk : 0;
  return ArgmaxLogits(prefill_io_.outputs[kLogitsOutput], row);
}

std::vector<int64_t> TextEngine::ContinueGenerateStream(const std::vector<int64_t>& full_ids,
                                                        int max_new_tokens, TokenCallback on_token,
                                                        const std::vector<float>* prompt_hidden) {
  if (max_new_tokens < 1) return full_ids;
  const size_t n = full_ids.size();
  const auto c = static_cast<size_t>(processed_);
  // Only lengths are compared, so the caller must pass ids that begin with the exact tokens
  // already cached.
  if (n < c) throw std::runtime_error("full_ids shorter than processed prefix");
  // The mask layout has columns for prompts of up to 4096 tokens only.
  CheckPromptFits(n);
  // Rows of prompt_hidden are read for every prefilled position.
  if (prompt_hidden != nullptr && !prompt_hidden->empty() &&
      prompt_hidden->size() != n * kHiddenSize) {
    throw std::runtime_error("prompt_hidden size mismatch");
  }
  std::vector<int64_t> result = full_ids;
  result.reserve(n + static_cast<size_t>(max_new_tokens));
  // A failed step leaves the cache ahead of processed_; such a session is
  // emptied so that the next call starts clean.
  const auto step = [this](auto&& run) {
    try {
      return run();
    } catch (...) {
      ResetSession();
      throw;
    }
  };
  if (c < n) {
    step([&] {
      if (c % kPrefillChunk != 0) {
        // Every prefill chunk must start at a multiple of 256: drop the
        // cached tokens of the last partial chunk and replay them.
        const auto keep = static_cast<int32_t>(c - c % kPrefillChunk);
        const auto replay = static_cast<int32_t>(c % kPrefillChunk);
        // With c = 419, keep is 256 and replay 163. The compaction must come before the prefill,
        // which writes those 163 positions again.
        kv_cache_.CompactShift(keep, replay);
        position_ = processed_ = keep;
        if (RuntimeDebugEnabled()) {
          std::cerr << "[DEBUG] KV reuse aligned to prefill boundary: keep=" << keep
                    << " replay=" << replay << "\n";
        }
      }
      PrefillSuffix(full_ids, processed_, prompt_hidden);
      processed_ = static_cast<int32_t>(n);
    });
  }
  position_ = processed_;
  // The first new id costs no decode step, so processed_ stays at n and the loop below starts at
  // 1.
  int64_t id = step([&] { return FirstTokenFromPrefill(); });
  result.push_back(id);
  if (on_token && !on_token(id)) return result;
  if (IsEos(id) || max_new_tokens == 1) return result;
  for (int produced = 1; produced < max_new_tokens; ++produced) {
    id = step([&] { return RunDecodeStep(id); });
    // Counts the id just fed, not the one just chosen. The newest id is therefore never cached on
    // return: 290 prompt ids plus 11 new ones give 301 ids and processed_ 300.
    ++processed_;
    result.push_back(id);
    if (on_token && !on_token(id)) break;
    if (IsEos(id)) break;
  }
  return result;
}

std::vector<int64_t> TextEngine::ContinueGenerate(const std::vector<int64_t>& full_ids,
                                                  int max_new_tokens,
                                                  const std::vector<float>* prompt_hidden) {
  return ContinueGenerateStream(full_ids, max_new_tokens, TokenCallback(), prompt_hidden);
}

std::vector<int64_t> TextEngine::GenerateStream(const std::vector<int64_t>& ids, int max_new_tokens,
                                                TokenCallback on_token) {
  ResetSession();
  return ContinueGenerateStream(ids, max_new_tokens, std::move(on_token), nullptr);
}

std::vector<int64_t> TextEngine::Generate(const std::vector<int64_t>& ids, int max_new_tokens) {
  return GenerateStream(ids, max_new_tokens, TokenCallback());
}

std::vector<int64_t> TextEngine::GenerateWithPromptEmbeddings(
    const std::vector<int64_t>& ids, const std::vector<float>& prompt_hidden, int max_new_tokens) {
  // Stricter than the streaming path, where an empty vector means no hidden states. Checking
  // before the reset keeps the current session on a mismatch.
  if (prompt_hidden.size() != ids.size() * kHiddenSize) {
    throw std::runtime_error("prompt_hidden size mismatch");
  }
  ResetSession();
  return ContinueGenerateStream(ids, max_new_tokens, TokenCallback(), &prompt_hidden);
}

int32_t TextEngine::ContextShift(int32_t keep) {
  // A negative keep, or one at or past processed_, changes nothing.
  if (keep < 0 || processed_ <= keep) return 0;
  // From 419 tokens, keep 300 drops 119. keep need not be a chunk multiple, as the next
  // continuation realigns to 256.
  const int32_t drop = processed_ - keep;
  kv_cache_.CompactShift(keep, drop);
  position_ = processed_ = keep;
  return drop;
}

BenchmarkResult TextEngine::Benchmark(const std::vector<int64_t>& ids, int max_tokens,
                                      int warmup_steps) {
  BenchmarkResult result;
  result.load_ms = load_ms_;
  CheckPromptFits(ids.size());
  ResetSession();
  const auto n = static_cast<int32_t>(ids.size());
  auto start = std::chrono::steady_clock::now();
  PrefillSuffix(ids, 0, nullptr);
  result.prefill_ms = MsSince(start);
  // processed_ is still 0 after the reset, so the row comes from n: 600 ids give last_chunk 88 and
  // row 87.
  const int32_t last_chunk = n == 0 ? 0 : (n - 1) % kPrefillChunk + 1;
  int64_t id = ArgmaxLogits(prefill_io_.outputs[kLogitsOutput], std::max(last_chunk - 1, 0));
  // Warm-up steps extend the same sequence untimed, and an end token does not stop them.
  for (int i = 0; i < warmup_steps; ++i) id = RunDecodeStep(id);
  start = std::chrono::steady_clock::now();
  if (max_tokens <= 1) {
    result.decode_ms = MsSince(start);
    return result;
  }
  for (int32_t i = 1;; ++i) {
    id = RunDecodeStep(id);
    result.decode_tokens = i;
    // Prefill's token counts towards max_tokens, so 24 allows at most 23 timed steps. A step that
    // yields the end token is counted too.
    if (IsEos(id) || i + 1 == max_tokens) break;
  }
  result.decode_ms = MsSince(start);
  if (result.decode_ms > 0) {
    result.tokens_per_second = result.decode_tokens * 1000.0 / result.decode_ms;
  }
  return result;
}

}  // namespace gemma4
