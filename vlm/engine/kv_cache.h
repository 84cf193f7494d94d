// The text decoder's int8 key/value cache: for each of the 15 layers that
// keep keys and values, one key and one value buffer of 4096 rows that both
// text graphs read in place as inputs. The window is right-aligned: the
// newest token is always the last row, and each append rolls older rows
// towards the start. A position table maps token positions to rows. The layer
// count, window and row sizes (kKvLayers, kKvWindow, kHeadDims) are the graph
// contract's (platform/npu/gemma4_graph_contract.h).
//
// Owns its device buffers (freed on destruction). Thread-compatible: the
// single inference lease serialises all use.
#ifndef VLM_ENGINE_KV_CACHE_H_
#define VLM_ENGINE_KV_CACHE_H_

#include <array>
#include <cstdint>
#include <vector>

#include "platform/npu/api/nqucp.h"
#include "platform/npu/gemma4_graph_contract.h"

namespace gemma4 {

// One pointer per layer to the first of the rows being appended.
using KvRowPointers = std::array<const void*, kKvLayers>;
// One byte distance per layer between consecutive rows being appended.
using KvRowStrides = std::array<int64_t, kKvLayers>;

class KvCache {
 public:
  KvCache();
  ~KvCache();  // frees every buffer
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;

  // Frees any buffers, then allocates and zeroes one key buffer of
  // k_sizes[i] bytes and one value buffer of v_sizes[i] bytes per layer.
  // Failures (after which the cache holds no buffers):
  // "UCP error ... (alloc kv k cache)" / "(alloc kv v cache)";
  // std::invalid_argument if fewer than 15 sizes are given, a layer's key
  // and value sizes differ, or a layer holds fewer than 4096 rows.
  void Allocate(const std::vector<int64_t>& k_sizes, const std::vector<int64_t>& v_sizes);
  // Zeroes every buffer and forgets every position.
  void Reset();
  // Frees every buffer.
  void FreeMem();

  // Appends one token's key and value rows (one per layer) at `position`.
  // Throws "KV roll exceeds cache size" (nothing changed) if a layer is not
  // allocated.
  void AppendDecodeStep(const KvRowPointers& k_rows, const KvRowPointers& v_rows,
                        const KvRowStrides& row_strides, int32_t position);
  // Appends `count` consecutive tokens starting at position `start`; rows of
  // layer i are row_strides[i] bytes apart in both k_rows[i] and v_rows[i].
  // Throws "KV roll exceeds cache size" (nothing changed) if count exceeds a
  // layer's rows.
  void AppendPrefillChunk(const KvRowPointers& k_rows, const KvRowPointers& v_rows,
                          const KvRowStrides& row_strides, int32_t start, int32_t count);
  // The per-layer step of AppendPrefillChunk: rolls layer `layer` by `count`
  // rows and copies the new rows into the end. Does nothing for count <= 0.
  void RollAppendLayer(int layer, const void* k_rows, const void* v_rows, int32_t count,
                       int64_t row_stride);

  // Keeps the oldest `keep` cached tokens (moved to the end of the window)
  // and clears the rest. keep < 1 clears everything; drop <= 0 does nothing.
  // Throws "KV compact keep exceeds cached tokens" (nothing changed).
  void CompactShift(int32_t keep, int32_t drop);

  // The row holding `position`'s key and value; negative once the position
  // has left the window or was never appended.
  int32_t PhysicalIndex(int32_t position) const;
  // Adds `delta` to every non-negative entry of the position table.
  void ShiftPhysicalIndices(int32_t delta);

  // Buffers of layer i (records may be copied into graph tensors, which then
  // read the cache in place; the cache still owns the buffers).
  const nqUCPSysMem& KeyBuffer(int layer) const { return k_cache_[layer]; }
  const nqUCPSysMem& ValueBuffer(int layer) const { return v_cache_[layer]; }
  const std::vector<int64_t>& layer_bytes() const { return layer_bytes_; }
  int32_t evicted_tokens() const { return evicted_tokens_; }
  int32_t total_tokens() const { return total_tokens_; }
  // Entries in the position table.
  size_t PositionCount() const { return physical_index_.size(); }

 private:
  void FreeBuffers();
  // Throws "KV roll exceeds cache size" unless every layer can roll `count` rows.
  void CheckRoll(int32_t count) const;
  void UpdateTotals(int32_t end);

  std::vector<nqUCPSysMem> k_cache_;     // [15] key buffer of each layer
  std::vector<nqUCPSysMem> v_cache_;     // [15] value buffer of each layer
  std::vector<int64_t> layer_bytes_;     // [15] once allocated: bytes of each key buffer
  std::vector<int32_t> physical_index_;  // position -> row, negative when not cached
  int32_t evicted_tokens_ = 0;           // positions rolled out of the window
  int32_t total_tokens_ = 0;             // one past the highest position appended
};

}  // namespace gemma4

#endif  // VLM_ENGINE_KV_CACHE_H_
