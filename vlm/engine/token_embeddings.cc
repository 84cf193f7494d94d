/*
 * Loads a token embedding matrix from disk into one large float32 allocation and turns token ids
 * into rows of it. The constructor settles the file type from its size, then either reads the
 * floats straight into the table or widens half floats chunk by chunk. GetRow is the one place
 * where ids are checked; Lookup copies through it, and BuildPromptHidden goes through Lookup
 * before it writes image features over the placeholder rows. Calls after construction share only
 * the table, which they never write.
 */
#include "engine/token_embeddings.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>

#include "engine/debug_switch.h"
#include "engine/float16.h"

namespace gemma4 {
namespace {

constexpr size_t kTableFloats = static_cast<size_t>(kVocabSize) * kHiddenSize;
// The half-precision file is widened through a bounded buffer rather than
// read whole, so loading never holds both copies at once.
constexpr size_t kWidenChunkValues = size_t{8} << 20;

// Used for debug output only; nothing computed here reaches the returned hidden states.
struct Stats {
  double min = 0;
  double max = 0;
  double mean = 0;
  double std = 0;
};

// min, max, mean and sqrt(E[x^2] - mean^2) in double; all zero when empty.
Stats ComputeStats(const float* values, size_t count) {
  Stats s;
  if (count == 0) return s;
  double sum = 0;
  double sum_sq = 0;
  s.min = values[0];
  s.max = values[0];
  for (size_t i = 0; i < count; ++i) {
    const double v = values[i];
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
    sum += v;
    sum_sq += v * v;
  }
  s.mean = sum / static_cast<double>(count);
  // Rounding can push the variance of nearly constant input slightly below zero, and the clamp
  // keeps sqrt from returning NaN. For the values 1 and 3 the mean is 2 and the mean square 5, so
  // the result is sqrt(5 - 4) = 1.
  s.std = std::sqrt(std::max(0.0, sum_sq / static_cast<double>(count) - s.mean * s.mean));
  return s;
}

// Comparing gcount with the request turns a short read into an exception, for instance when the
// file shrinks after its size was taken. Without it the tail of the table would stay
// uninitialised.
void ReadExactly(std::ifstream& in, void* dst, size_t bytes, const std::string& path) {
  in.read(static_cast<char*>(dst), static_cast<std::streamsize>(bytes));
  if (static_cast<size_t>(in.gcount()) != bytes) {
    throw std::runtime_error("failed to read embeddings: " + path);
  }
}

// The table is filled once and then read at random rows. Backing it with
// 2 MiB pages where the kernel allows it (transparent huge pages on request)
// turns the 393,216 page faults of filling it into 768, most of what loading
// costs besides reading the file.
constexpr size_t kHugePage = size_t{2} << 20;
float* AllocateTable() {
  // aligned_alloc wants a size that is a multiple of the alignment: 262144 x 1536 x 4 =
  // 1,610,612,736 bytes, exactly 768 pages of 2 MiB. The memory comes back uninitialised, so the
  // constructor must fill all of it or throw.
  const size_t bytes = kTableFloats * sizeof(float);  // a multiple of kHugePage
  void* table = std::aligned_alloc(kHugePage, bytes);
  if (table == nullptr) throw std::bad_alloc();
  ::madvise(table, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
  return static_cast<float*>(table);
}

// The cast folds both bounds into one comparison: -1 becomes 2^64 - 1 and fails like any id that
// is too large.
bool IsValidId(int64_t id) { return static_cast<uint64_t>(id) <= uint64_t{kVocabSize - 1}; }

}  // namespace

// Memory from aligned_alloc has to go back through free; the default deleter of unique_ptr would
// call delete[] on it.
void TokenEmbeddings::FreeTable::operator()(float* table) const { std::free(table); }

TokenEmbeddings::TokenEmbeddings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("failed to open embeddings: " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // The size is checked before the table is allocated, so a wrong file costs no 1.6 GB allocation.
  // A failed seek or tell is caught here too, through the stream state.
  if (!in || (size != kEmbeddingsFloat32Bytes && size != kEmbeddingsFloat16Bytes)) {
    throw std::runtime_error("unexpected tok_embeddings size " + std::to_string(size));
  }
  // table_ owns the memory before any read, so an exception further down still frees it although
  // the destructor of a half-built object never runs.
  table_.reset(AllocateTable());
  if (size == kEmbeddingsFloat32Bytes) {
    ReadExactly(in, table_.get(), kTableFloats * sizeof(float), path);
    return;
  }
  std::vector<uint16_t> chunk(kWidenChunkValues);
  // 402,653,184 values in steps of 8,388,608 make 48 passes through a 16 MiB buffer. The min
  // covers a last chunk that is shorter, should the table size stop being a multiple of the step.
  for (size_t done = 0; done < kTableFloats; done += kWidenChunkValues) {
    const size_t n = std::min(kWidenChunkValues, kTableFloats - done);
    ReadExactly(in, chunk.data(), n * sizeof(uint16_t), path);
    HalfToFloat(chunk.data(), table_.get() + done, n);
  }
}

const float* TokenEmbeddings::GetRow(int64_t id) const {
  if (!IsValidId(id)) throw std::runtime_error("token id out of range: " + std::to_string(id));
  return table_.get() + static_cast<size_t>(id) * kHiddenSize;
}

// The caller must provide room for ids.size() x kHiddenSize floats, since the length of
// destination is not checked here.
void TokenEmbeddings::Lookup(std::span<const int64_t> ids, float* destination) const {
  for (size_t i = 0; i < ids.size(); ++i) {
    std::memcpy(destination + i * kHiddenSize, GetRow(ids[i]), kHiddenSize * sizeof(float));
  }
}

std::vector<float> TokenEmbeddings::BuildPromptHidden(
    std::span<const int64_t> ids, const std::vector<float>& vision_features) const {
  std::vector<float> hidden(ids.size() * kHiddenSize, 0.0f);
  std::vector<int64_t> lookup_ids(ids.begin(), ids.end());
  // Works on a copy, because the original ids are still needed below to find the placeholder runs.
  std::replace(lookup_ids.begin(), lookup_ids.end(), kImageTokenId, int64_t{0});
  Lookup(lookup_ids, hidden.data());
  // Without features the placeholder rows keep the embedding of id 0, and run lengths are not
  // checked.
  if (vision_features.empty()) return hidden;
  if (vision_features.size() != kImageFeatureFloats) {
    throw std::runtime_error("vision feature size mismatch: got " +
                             std::to_string(vision_features.size()) + " expected " +
                             std::to_string(kImageFeatureFloats));
  }
  const bool debug = RuntimeDebugEnabled();
  if (debug) {
    const auto image_tokens = std::count(ids.begin(), ids.end(), kImageTokenId);
    std::fprintf(stderr,
                 "[DEBUG] BuildPromptHidden: seq_len=%zu, image_tokens=%d, "
                 "vision_features.size=%zu\n",
                 ids.size(), static_cast<int>(image_tokens), vision_features.size());
    const Stats s = ComputeStats(vision_features.data(), vision_features.size());
    std::fprintf(stderr, "[DEBUG] vision_features: min=%.6f max=%.6f mean=%.6f std=%.6f\n", s.min,
                 s.max, s.mean, s.std);
  }
  // The hidden buffer is local, so a bad run found after good ones leaves
  // nothing behind.
  for (size_t start = 0; start < ids.size();) {
    if (ids[start] != kImageTokenId) {
      ++start;
      continue;
    }
    // Adjacent placeholders count as one run, so two images with no text between them form a run
    // of 560 and are refused. A run from position 3 ends at 283, and its block starts at float 3 x
    // 1536 = 4608.
    size_t end = start;
    while (end < ids.size() && ids[end] == kImageTokenId) ++end;
    if (end - start != static_cast<size_t>(kImageTokens)) {
      throw std::runtime_error("image placeholder run length " + std::to_string(end - start) +
                               " != " + std::to_string(kImageTokens));
    }
    if (debug) {
      std::fprintf(stderr, "[DEBUG] Injecting raw vision features at positions [%d, %d)\n",
                   static_cast<int>(start), static_cast<int>(start + kImageTokens));
    }
    float* block = hidden.data() + start * kHiddenSize;
    // Each run receives the same features from their beginning, copied without scaling.
    std::memcpy(block, vision_features.data(), kImageFeatureFloats * sizeof(float));
    if (debug) {
      double sum_sq = 0;
      double norm_sum = 0;
      for (int r = 0; r < kImageTokens; ++r) {
        double row_sq = 0;
        for (int c = 0; c < kHiddenSize; ++c) {
          const double v = block[r * kHiddenSize + c];
          row_sq += v * v;
        }
        sum_sq += row_sq;
        norm_sum += std::sqrt(row_sq);
      }
      // This is the root mean square: the mean is not subtracted, so it equals the standard
      // deviation only when the mean is close to zero. It ties in with the row norm, as 0.78 x
      // sqrt(1536) is about 30.6.
      const double std_dev = std::sqrt(sum_sq / static_cast<double>(kImageFeatureFloats));
      std::fprintf(stderr,
                   "[VLM-FIX] Injected stats: std=%.4f L2/row=%.2f (expect std\xE2\x89\x88"
                   "0.78 L2/row\xE2\x89\x88"
                   "30.5)\n",
                   std_dev, norm_sum / kImageTokens);
      if (std_dev > 1.5) {
        std::fprintf(stderr,
                     "[VLM-FIX] WARNING: injected std=%.4f >> 0.78, possible L2-norm scaling "
                     "still applied!\n",
                     std_dev);
      }
    }
    start = end;
  }
  if (debug) {
    const Stats s = ComputeStats(hidden.data(), hidden.size());
    std::fprintf(stderr, "[DEBUG] hidden buffer: size=%zu, min=%.6f max=%.6f mean=%.6f std=%.6f\n",
                 hidden.size(), s.min, s.max, s.mean, s.std);
  }
  return hidden;
}

}  // namespace gemma4
