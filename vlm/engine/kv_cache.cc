/*
 * Stores the key and value rows of past tokens in per-layer buffers whose newest row is last, and
 * tracks in physical_index_ which row each token position occupies. An append checks that every
 * layer can roll, lowers the table's entries, moves and fills the buffers, then records the new
 * positions and totals. Table and buffers must move by the same number of rows, or lookups would
 * point at another token's data. Allocate has to succeed before anything is appended, because
 * layers without a recorded size refuse new rows.
 */
#include "engine/kv_cache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/npu_error.h"

namespace gemma4 {
namespace {

unsigned char* Bytes(const nqUCPSysMem& mem) { return static_cast<unsigned char*>(mem.virt_addr); }

}  // namespace

KvCache::KvCache()
    : k_cache_(kKvLayers, nqUCPSysMem{0, nullptr, 0}),
      v_cache_(kKvLayers, nqUCPSysMem{0, nullptr, 0}) {}

KvCache::~KvCache() { FreeBuffers(); }

void KvCache::FreeBuffers() {
  for (auto* list : {&k_cache_, &v_cache_}) {
    for (nqUCPSysMem& mem : *list) {
      // A null address marks an empty slot, so clearing it after the free lets FreeMem and the
      // destructor run one after the other without freeing twice.
      if (mem.virt_addr == nullptr) continue;
      nqUCPFree(&mem);
      mem.virt_addr = nullptr;
    }
  }
}

void KvCache::Allocate(const std::vector<int64_t>& k_sizes, const std::vector<int64_t>& v_sizes) {
  if (k_sizes.size() < static_cast<size_t>(kKvLayers) ||
      v_sizes.size() < static_cast<size_t>(kKvLayers)) {
    throw std::invalid_argument("KV cache needs 15 key and 15 value sizes");
  }
  // The row arithmetic uses one size for both buffers of a layer and assumes
  // the whole window fits; anything else would move rows out of bounds.
  for (int i = 0; i < kKvLayers; ++i) {
    if (k_sizes[i] != v_sizes[i]) {
      throw std::invalid_argument("KV cache sizes differ for layer " + std::to_string(i));
    }
    if (k_sizes[i] < int64_t{kKvWindow} * kHeadDims[i]) {
      throw std::invalid_argument("KV cache of layer " + std::to_string(i) +
                                  " holds fewer than 4096 rows");
    }
  }
  FreeBuffers();
  layer_bytes_.clear();
  k_cache_.assign(kKvLayers, nqUCPSysMem{0, nullptr, 0});
  v_cache_.assign(kKvLayers, nqUCPSysMem{0, nullptr, 0});
  layer_bytes_.assign(kKvLayers, 0);
  try {
    for (int i = 0; i < kKvLayers; ++i) {
      layer_bytes_[i] = k_sizes[i];
      CheckUcp(nqUCPMallocCached(&k_cache_[i], static_cast<uint64_t>(k_sizes[i]), 0),
               "alloc kv k cache");
      std::memset(k_cache_[i].virt_addr, 0, static_cast<size_t>(k_sizes[i]));
      CheckUcp(nqUCPMallocCached(&v_cache_[i], static_cast<uint64_t>(v_sizes[i]), 0),
               "alloc kv v cache");
      std::memset(v_cache_[i].virt_addr, 0, static_cast<size_t>(v_sizes[i]));
    }
  } catch (...) {
    // A half-allocated cache would roll layers that have no buffers.
    FreeMem();
    throw;
  }
}

// Keeps the buffers and their sizes, so appends can start again at once; slots without a buffer
// are skipped.
void KvCache::Reset() {
  for (auto* list : {&k_cache_, &v_cache_}) {
    for (nqUCPSysMem& mem : *list) {
      if (mem.virt_addr != nullptr) std::memset(mem.virt_addr, 0, mem.size);
    }
  }
  physical_index_.clear();
  evicted_tokens_ = 0;
  total_tokens_ = 0;
}

void KvCache::FreeMem() {
  FreeBuffers();
  layer_bytes_.clear();
}

void KvCache::CheckRoll(int32_t count) const {
  for (int i = 0; i < kKvLayers; ++i) {
    // An unallocated layer counts as 0 bytes, so rolling even one row makes the difference
    // negative and throws.
    const int64_t size = static_cast<size_t>(i) < layer_bytes_.size() ? layer_bytes_[i] : 0;
    if (size - int64_t{count} * kHeadDims[i] < 0) {
      throw std::runtime_error("KV roll exceeds cache size");
    }
  }
}

void KvCache::RollAppendLayer(int layer, const void* k_rows, const void* v_rows, int32_t count,
                              int64_t row_stride) {
  if (count <= 0) return;
  if (layer < 0 || layer >= kKvLayers) throw std::out_of_range("KV layer out of range");
  const int64_t row = kHeadDims[layer];
  const int64_t size = static_cast<size_t>(layer) < layer_bytes_.size() ? layer_bytes_[layer] : 0;
  // Bytes of older rows that survive: with 4096 rows of 512 bytes and a count of 44, 4052 rows or
  // 2,074,624 bytes stay. Zero is allowed and means the whole buffer is replaced.
  const int64_t kept = size - count * row;
  if (kept < 0) throw std::runtime_error("KV roll exceeds cache size");
  if (k_rows == nullptr || v_rows == nullptr) throw std::invalid_argument("KV rows missing");
  const auto* k_src = static_cast<const unsigned char*>(k_rows);
  const auto* v_src = static_cast<const unsigned char*>(v_rows);
  for (const auto& [mem, src] :
       {std::pair{k_cache_[layer], k_src}, std::pair{v_cache_[layer], v_src}}) {
    unsigned char* buffer = Bytes(mem);
    // The oldest `count` rows fall out; the new ones fill the end.
    std::memmove(buffer, buffer + count * row, static_cast<size_t>(kept));
    // Rows are copied one at a time because the source rows may be spaced wider than the packed
    // cache rows.
    for (int32_t c = 0; c < count; ++c) {
      std::memcpy(buffer + kept + c * row, src + c * row_stride, static_cast<size_t>(row));
    }
  }
}

void KvCache::UpdateTotals(int32_t end) {
  // The maximum keeps the total from falling when a lower position is appended again; a total of
  // 4098 gives 2 evicted.
  total_tokens_ = std::max(total_tokens_, end);
  if (total_tokens_ > kKvWindow) evicted_tokens_ = total_tokens_ - kKvWindow;
}

void KvCache::AppendDecodeStep(const KvRowPointers& k_rows, const KvRowPointers& v_rows,
                               const KvRowStrides& row_strides, int32_t position) {
  if (position < 0) throw std::invalid_argument("KV position out of range");
  // Checked before the table changes, so a cache too small for the row leaves the positions
  // intact.
  CheckRoll(1);
  for (int32_t& row : physical_index_) {
    // An entry that passes below 0 has left the window and is not lowered further; the -1 of a
    // position never appended is likewise left alone.
    if (row >= 0) --row;
  }
  for (int i = 0; i < kKvLayers; ++i) {
    RollAppendLayer(i, k_rows[i], v_rows[i], 1, row_strides[i]);
  }
  if (static_cast<size_t>(position) >= physical_index_.size()) {
    physical_index_.resize(static_cast<size_t>(position) + 1, -1);
  }
  physical_index_[position] = kKvWindow - 1;
  UpdateTotals(position + 1);
}

void KvCache::AppendPrefillChunk(const KvRowPointers& k_rows, const KvRowPointers& v_rows,
                                 const KvRowStrides& row_strides, int32_t start, int32_t count) {
  if (start < 0 || count < 0) throw std::invalid_argument("KV position out of range");
  CheckRoll(count);
  for (int32_t& row : physical_index_) {
    if (row >= 0) row -= count;
  }
  for (int i = 0; i < kKvLayers; ++i) {
    RollAppendLayer(i, k_rows[i], v_rows[i], count, row_strides[i]);
  }
  const size_t end = static_cast<size_t>(start) + static_cast<size_t>(count);
  if (physical_index_.size() < end) physical_index_.resize(end, -1);
  // The chunk fills the last count rows in order: with start 256 and count 44, position 256 gets
  // row 4052 and position 299 gets row 4095.
  for (int32_t j = 0; j < count; ++j) physical_index_[start + j] = kKvWindow - count + j;
  UpdateTotals(start + count);
}

// The value of drop only decides whether to act; keep alone sets how much stays. Survivors are
// renumbered from position 0.
void KvCache::CompactShift(int32_t keep, int32_t drop) {
  if (drop <= 0) return;
  if (keep < 1) {
    for (size_t i = 0; i < layer_bytes_.size(); ++i) {
      std::memset(Bytes(k_cache_[i]), 0, static_cast<size_t>(layer_bytes_[i]));
      std::memset(Bytes(v_cache_[i]), 0, static_cast<size_t>(layer_bytes_[i]));
    }
    physical_index_.clear();
    evicted_tokens_ = 0;
    total_tokens_ = 0;
    return;
  }
  const int32_t cached = std::min(total_tokens_, kKvWindow);
  if (cached < keep) throw std::runtime_error("KV compact keep exceeds cached tokens");
  for (size_t i = 0; i < layer_bytes_.size(); ++i) {
    const int64_t row = kHeadDims[i];
    const int64_t size = layer_bytes_[i];
    for (nqUCPSysMem* mem : {&k_cache_[i], &v_cache_[i]}) {
      unsigned char* buffer = Bytes(*mem);
      // With 300 tokens cached and keep 256, rows 3796 to 4051 move to rows 3840 to 4095. The
      // ranges overlap, hence memmove, and the clearing must come after it because it would wipe
      // the source rows.
      std::memmove(buffer + size - keep * row, buffer + size - cached * row,
                   static_cast<size_t>(keep * row));
      std::memset(buffer, 0, static_cast<size_t>(size - keep * row));
    }
  }
  physical_index_.assign(static_cast<size_t>(keep), 0);
  for (int32_t j = 0; j < keep; ++j) physical_index_[j] = kKvWindow - keep + j;
  evicted_tokens_ = 0;
  total_tokens_ = keep;
}

int32_t KvCache::PhysicalIndex(int32_t position) const {
  // Evicted positions return whatever negative row they ended on, so callers should test for below
  // 0 rather than for -1.
  if (position < 0 || static_cast<size_t>(position) >= physical_index_.size()) return -1;
  return physical_index_[position];
}

void KvCache::ShiftPhysicalIndices(int32_t delta) {
  for (int32_t& row : physical_index_) {
    if (row >= 0) row += delta;
  }
}

}  // namespace gemma4
