// The rolling int8 KV cache, allocated from the sizes of a graph with the
// text decoder's tensor layouts, on the NPU stand-in.
#include "engine/kv_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/model_io.h"
#include "platform/npu/api/standin_ext.h"
#include "platform/npu/testing/temp_dir.h"
#include "platform/npu/testing/test_model.h"

namespace gemma4 {
namespace {

// Byte b of the key (or value) row of `position` in `layer`: distinct for
// every position, layer, byte and side, and never 0.
unsigned char Pattern(int32_t position, int layer, int b, bool value) {
  // The remainder lies in 0 to 249, so bytes run from 1 to 250 and a zeroed row can't pass for a
  // written one. For position 300, layer 0, byte 0 the key byte is 1 + 2100 % 250 = 101 and the
  // value byte is 1 + 2201 % 250 = 202.
  return static_cast<unsigned char>(1 +
                                    (position * 7 + layer * 13 + b * 3 + (value ? 101 : 0)) % 250);
}

// Rows of `count` tokens from `start` for every layer, laid out as a graph
// output would hold them: rows `stride_pad` bytes longer than the head size.
struct Rows {
  // These vectors own the bytes that k_ptr and v_ptr point into, so a Rows object must outlive the
  // append that reads it, and a copy of it would still point into the original.
  std::vector<std::vector<unsigned char>> k;
  std::vector<std::vector<unsigned char>> v;
  KvRowPointers k_ptr{};
  KvRowPointers v_ptr{};
  KvRowStrides strides{};

  Rows(int32_t start, int32_t count, int stride_pad = 32) : k(kKvLayers), v(kKvLayers) {
    for (int i = 0; i < kKvLayers; ++i) {
      // The default padding of 32 makes the source stride differ from the cache's packed row size,
      // so an append that ignored the stride would copy 0xEE bytes and fail the pattern checks. A
      // padding of 0 gives contiguous rows.
      const int64_t stride = kHeadDims[i] + stride_pad;
      strides[i] = stride;
      k[i].assign(static_cast<size_t>(stride * count), 0xEE);  // padding that must not land
      v[i].assign(static_cast<size_t>(stride * count), 0xEE);
      for (int32_t c = 0; c < count; ++c) {
        for (int b = 0; b < kHeadDims[i]; ++b) {
          k[i][c * stride + b] = Pattern(start + c, i, b, false);
          v[i][c * stride + b] = Pattern(start + c, i, b, true);
        }
      }
      // Taken only after the vectors have their final size, since assign may move their storage.
      k_ptr[i] = k[i].data();
      v_ptr[i] = v[i].data();
    }
  }
};

class KvCacheTest : public ::testing::Test {
 protected:
  // Writes a test model to the temporary directory, opens its decode graph and takes the cache
  // sizes from that graph's inputs, so the tests allocate what the graph itself declares.
  void SetUp() override {
    // nq_strict_coherence, linked into this test, turned strict mode on.
    ASSERT_STREQ(std::getenv("NQ_STANDIN_STRICT_COHERENCE"), "1");
    ASSERT_TRUE(standin::WriteTestModel(path_).ok());
    const char* files[] = {path_.c_str()};
    ASSERT_EQ(nqDNNInitializeFromFiles(&packed_, files, 1), 0);
    decode_ = InitModelIo(packed_, "decode");
    for (int i = 0; i < kKvLayers; ++i) {
      // Inputs 5 to 19 are the keys of layers 0 to 14 and inputs 20 to 34 their values, the same
      // numbering the in-place test uses.
      k_sizes_.push_back(decode_.inputs[5 + i].properties.aligned_byte_size);
      v_sizes_.push_back(decode_.inputs[20 + i].properties.aligned_byte_size);
    }
  }
  // Frees the graph's buffers before releasing the model they came from. Removing the memory limit
  // here as well keeps a test that stopped early from passing it on to the next one.
  void TearDown() override {
    FreeModelIoBuffers(decode_);
    nqDNNRelease(packed_);
    ::unsetenv("NQ_STANDIN_DEVICE_MEMORY_LIMIT");
  }

  // Rows are packed, so row 4095 of a layer with 512-byte rows begins at byte 2,096,640. The row
  // isn't range-checked: callers pass one inside the window.
  const unsigned char* Row(const KvCache& cache, int layer, int32_t row, bool value) const {
    const nqUCPSysMem& mem = value ? cache.ValueBuffer(layer) : cache.KeyBuffer(layer);
    return static_cast<const unsigned char*>(mem.virt_addr) + int64_t{row} * kHeadDims[layer];
  }

  // True if the row holding `position` carries that position's pattern in
  // every layer, keys and values.
  ::testing::AssertionResult HoldsPosition(const KvCache& cache, int32_t position) const {
    // Looks the row up through the position table, so a success shows that table and buffers
    // agree, not merely that the bytes are somewhere in the window.
    const int32_t row = cache.PhysicalIndex(position);
    if (row < 0) return ::testing::AssertionFailure() << "position " << position << " not cached";
    for (int i = 0; i < kKvLayers; ++i) {
      for (bool value : {false, true}) {
        const unsigned char* bytes = Row(cache, i, row, value);
        for (int b = 0; b < kHeadDims[i]; ++b) {
          if (bytes[b] != Pattern(position, i, b, value)) {
            return ::testing::AssertionFailure() << "position " << position << " layer " << i
                                                 << (value ? " value" : " key") << " byte " << b;
          }
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  // True if rows [begin, end) are zero in every buffer.
  ::testing::AssertionResult RowsZero(const KvCache& cache, int32_t begin, int32_t end) const {
    for (int i = 0; i < kKvLayers; ++i) {
      for (bool value : {false, true}) {
        const unsigned char* bytes = Row(cache, i, begin, value);
        // Scans the range as one block because rows lie back to back. Dividing the offset by the
        // row size names the failing row: byte 1100 with 512-byte rows is row begin + 2.
        for (int64_t b = 0; b < int64_t{end - begin} * kHeadDims[i]; ++b) {
          if (bytes[b] != 0) {
            return ::testing::AssertionFailure()
                   << "layer " << i << " row " << begin + b / kHeadDims[i] << " not zero";
          }
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Prefills 300 tokens as chunks of 256 and 44.
  void Prefill300(KvCache& cache) {
    // The first chunk lands in rows 3840 to 4095, and the second pushes it up by 44 to rows 3796
    // to 4051. Positions 0 to 299 then fill rows 3796 to 4095, the starting state many tests count
    // from.
    Rows first(0, 256);
    cache.AppendPrefillChunk(first.k_ptr, first.v_ptr, first.strides, 0, 256);
    Rows second(256, 44);
    cache.AppendPrefillChunk(second.k_ptr, second.v_ptr, second.strides, 256, 44);
  }

  // Concatenates every key and value buffer in full, so comparing two snapshots shows a change in
  // any byte, including rows that no position uses. The cache must be allocated.
  std::vector<unsigned char> Snapshot(const KvCache& cache) const {
    std::vector<unsigned char> all;
    for (int i = 0; i < kKvLayers; ++i) {
      for (const nqUCPSysMem* mem : {&cache.KeyBuffer(i), &cache.ValueBuffer(i)}) {
        const auto* p = static_cast<const unsigned char*>(mem->virt_addr);
        all.insert(all.end(), p, p + mem->size);
      }
    }
    return all;
  }

  standin::TempDir dir_;
  // Declared after dir_ because its initializer uses it, and members are initialized in
  // declaration order.
  std::string path_ = dir_.File("test.nqm");
  nqDNNPackedHandle packed_ = nullptr;
  ModelIo decode_;
  std::vector<int64_t> k_sizes_;
  std::vector<int64_t> v_sizes_;
};

// Returns an empty string when nothing is thrown, so a missing exception shows up as a mismatch
// with the expected message.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(KvCacheTest, AllocatesFromTheGraphsSizes) {
  // The graph opened in SetUp already holds device memory, so the test compares against this
  // baseline rather than against zero.
  const uint64_t before = nqStandinLiveDeviceBytes();
  {
    // The inner block ends the cache's life before the last check, which thereby covers the
    // destructor.
    KvCache cache;
    EXPECT_EQ(cache.KeyBuffer(0).virt_addr, nullptr);
    cache.Allocate(k_sizes_, v_sizes_);
    ASSERT_EQ(cache.layer_bytes().size(), 15u);
    for (int i = 0; i < kKvLayers; ++i) {
      EXPECT_EQ(cache.layer_bytes()[i], int64_t{4096} * kHeadDims[i]);
      EXPECT_EQ(cache.KeyBuffer(i).size, static_cast<uint64_t>(k_sizes_[i]));
      EXPECT_EQ(cache.ValueBuffer(i).size, static_cast<uint64_t>(v_sizes_[i]));
    }
    EXPECT_TRUE(RowsZero(cache, 0, 4096));
    EXPECT_EQ(cache.total_tokens(), 0);
    // Allocating again replaces the buffers instead of adding to them.
    const uint64_t allocated = nqStandinLiveDeviceBytes();
    cache.Allocate(k_sizes_, v_sizes_);
    EXPECT_EQ(nqStandinLiveDeviceBytes(), allocated);
  }
  EXPECT_EQ(nqStandinLiveDeviceBytes(), before);
}

TEST_F(KvCacheTest, PrefillOf300TokensAsTwoChunks) {
  KvCache cache;
  cache.Allocate(k_sizes_, v_sizes_);
  Prefill300(cache);
  EXPECT_EQ(cache.total_tokens(), 300);
  EXPECT_EQ(cache.evicted_tokens(), 0);
  // The first row is 4096 - 300 = 3796. The second chunk starts at 4096 - 44 = 4052, directly
  // after position 255 in row 4051.
  for (int32_t p = 0; p < 256; ++p) ASSERT_EQ(cache.PhysicalIndex(p), 3796 + p);
  for (int32_t p = 256; p < 300; ++p) ASSERT_EQ(cache.PhysicalIndex(p), 4052 + (p - 256));
  for (int32_t p = 0; p < 300; ++p) ASSERT_TRUE(HoldsPosition(cache, p));
  EXPECT_TRUE(RowsZero(cache, 0, 3796));
}

TEST_F(KvCacheTest, DecodeStepAfterThePrefill) {
  KvCache cache;
  cache.Allocate(k_sizes_, v_sizes_);
  Prefill300(cache);
  Rows step(300, 1);
  cache.AppendDecodeStep(step.k_ptr, step.v_ptr, step.strides, 300);
  EXPECT_EQ(cache.total_tokens(), 301);
  // One more token moves each older row up by one: position 0 goes from 3796 to 3795 and position
  // 299 from 4095 to 4094.
  EXPECT_EQ(cache.PhysicalIndex(0), 3795);
  EXPECT_EQ(cache.PhysicalIndex(299), 4094);
  EXPECT_EQ(cache.PhysicalIndex(300), 4095);
  for (int32_t p = 0; p <= 300; ++p) ASSERT_TRUE(HoldsPosition(cache, p));
  EXPECT_TRUE(RowsZero(cache, 0, 3795));
}

TEST_F(KvCacheTest, OldPositionsRollOutOfTheWindow) {
  KvCache cache;
  cache.Allocate(k_sizes_, v_sizes_);
  // Sixteen chunks of 256 fill the window exactly, so position 0 reaches row 0 and nothing is
  // evicted yet. This is the boundary that the two decode steps then cross.
  for (int32_t start = 0; start < 4096; start += 256) {
    Rows chunk(start, 256, 0);
    cache.AppendPrefillChunk(chunk.k_ptr, chunk.v_ptr, chunk.strides, start, 256);
  }
  EXPECT_EQ(cache.evicted_tokens(), 0);
  EXPECT_EQ(cache.PhysicalIndex(0), 0);
  for (int32_t p = 4096; p < 4098; ++p) {
    Rows step(p, 1);
    cache.AppendDecodeStep(step.k_ptr, step.v_ptr, step.strides, p);
  }
  EXPECT_EQ(cache.total_tokens(), 4098);
  EXPECT_EQ(cache.evicted_tokens(), 2);
  // Both entries stopped at the first negative value they reached. The checks ask only for a
  // negative row, which is what the cache promises for evicted positions.
  EXPECT_LT(cache.PhysicalIndex(0), 0);
  EXPECT_LT(cache.PhysicalIndex(1), 0);
  EXPECT_EQ(cache.PhysicalIndex(2), 0);
  EXPECT_TRUE(HoldsPosition(cache, 2));
  EXPECT_TRUE(HoldsPosition(cache, 4097));
}

TEST_F(KvCacheTest, CompactShiftKeepsTheOldestTokens) {
  KvCache cache;
  cache.Allocate(k_sizes_, v_sizes_);
  Prefill300(cache);
  cache.CompactShift(256, 44);
  EXPECT_EQ(cache.total_tokens(), 256);
  EXPECT_EQ(cache.evicted_tokens(), 0);
  EXPECT_EQ(cache.PositionCount(), 256u);
  for (int32_t p = 0; p < 256; ++p) {
    // The 256 kept tokens now start at row 4096 - 256 = 3840 instead of 3796, and the 44 newest
    // are gone.
    ASSERT_EQ(cache.PhysicalIndex(p), 3840 + p);
    ASSERT_TRUE(HoldsPosition(cache, p));
  }
  EXPECT_EQ(cache.PhysicalIndex(256), -1);
  // Rows 3796 to 3839 held positions 0 to 43 before the shift, so this shows that the old copies
  // are cleared and not just left behind.
  EXPECT_TRUE(RowsZero(cache, 0, 3840));
  // The cache goes on from there.
  Rows step(256, 1);
  cache.AppendDecodeStep(step.k_ptr, step.v_ptr, step.strides, 256);
  EXPECT_EQ(cache.PhysicalIndex(0), 3839);
  EXPECT_TRUE(HoldsPosition(cache, 0));
  EXPECT_TRUE(HoldsPosition(cache, 256));
}

TEST_F(KvCacheTest, CompactShiftEdgeCases) {
  KvCache cache;
  cache.Allocate(k_sizes_, v_sizes_);
  Prefill300(cache);
  const std::vector<unsigned char> before = Snapshot(cache);

  cache.CompactShift(100, 0);  // nothing to drop
  cache.CompactShift(100, -3);
  EXPECT_EQ(Snapshot(cache), before);
  EXPECT_EQ(cache.total_tokens(), 300);

  // Only 300 tokens are cached. The refusal comes before any row moves, so the bytes, total and
  // table must all match the state before the call.
  EXPECT_EQ(ErrorOf([&] { cache.CompactShift(500, 1); }), "KV compact keep exceeds cached tokens");
  EXPECT_EQ(Snapshot(cache), before);
  EXPECT_EQ(cache.total_tokens(), 300);
  EXPECT_EQ(cache.PhysicalIndex(0), 3796);

  // Source and destination are the same rows here, and the rows before them are already zero, so
  // the buffers stay identical byte for byte.
  cache.CompactShift(300, 1);  // keeps everything, already right-aligned
  EXPECT_EQ(Snapshot(cache), before);

  // A keep below 1 clears everything, provided drop is positive.
  cache.CompactShift(0, 5);
  EXPECT_EQ(cache.total_tokens(), 0);
  EXPECT_EQ(cache.PositionCount(), 0u);
  EXPECT_TRUE(RowsZero(cache, 0, 4096));
}

TEST_F(KvCacheTest, PositionTable) {
  KvCache cache;
  cache.Allocate(k_sizes_, v_sizes_);
  EXPECT_EQ(cache.PhysicalIndex(-1), -1);
  EXPECT_EQ(cache.PhysicalIndex(0), -1);
  // Starting at position 10 makes the table 12 entries long, with 0 to 9 marked -1 because no rows
  // were given for them.
  Rows rows(10, 2);
  cache.AppendPrefillChunk(rows.k_ptr, rows.v_ptr, rows.strides, 10, 2);
  EXPECT_EQ(cache.PhysicalIndex(-1), -1);
  EXPECT_EQ(cache.PhysicalIndex(9), -1);  // never appended
  EXPECT_EQ(cache.PhysicalIndex(10), 4094);
  EXPECT_EQ(cache.PhysicalIndex(11), 4095);
  EXPECT_EQ(cache.PhysicalIndex(12), -1);  // past the table
  EXPECT_EQ(cache.PhysicalIndex(1 << 30), -1);
  // Only the table changes: 4095 becomes 4092, while position 9 stays at -1 instead of falling to
  // -4.
  cache.ShiftPhysicalIndices(-3);
  EXPECT_EQ(cache.PhysicalIndex(9), -1);  // negative entries stay
  EXPECT_EQ(cache.PhysicalIndex(11), 4092);
}

TEST_F(KvCacheTest, ResetAndFreeMem) {
  KvCache cache;
  cache.Allocate(k_sizes_, v_sizes_);
  Prefill300(cache);
  cache.Reset();
  EXPECT_EQ(cache.total_tokens(), 0);
  EXPECT_EQ(cache.evicted_tokens(), 0);
  EXPECT_EQ(cache.PositionCount(), 0u);
  EXPECT_TRUE(RowsZero(cache, 0, 4096));
  const uint64_t live = nqStandinLiveDeviceBytes();
  cache.FreeMem();
  EXPECT_LT(nqStandinLiveDeviceBytes(), live);
  EXPECT_TRUE(cache.layer_bytes().empty());
  EXPECT_EQ(cache.KeyBuffer(3).virt_addr, nullptr);
  Rows step(0, 1);
  // With no layer sizes recorded, the check for a single row already fails, before the table could
  // grow for position 0.
  EXPECT_EQ(ErrorOf([&] { cache.AppendDecodeStep(step.k_ptr, step.v_ptr, step.strides, 0); }),
            "KV roll exceeds cache size");
  EXPECT_EQ(cache.PositionCount(), 0u);  // nothing changed
  cache.Reset();                         // harmless without buffers
}

TEST_F(KvCacheTest, RefusesRollsLongerThanTheCache) {
  KvCache cache;
  cache.Allocate(k_sizes_, v_sizes_);
  Prefill300(cache);
  const std::vector<unsigned char> before = Snapshot(cache);
  // One row more than the window: for 512-byte rows, 4096 * 512 - 4097 * 512 = -512, and a
  // negative remainder is refused.
  Rows too_many(300, 4097, 0);
  EXPECT_EQ(ErrorOf([&] {
              cache.AppendPrefillChunk(too_many.k_ptr, too_many.v_ptr, too_many.strides, 300, 4097);
            }),
            "KV roll exceeds cache size");
  EXPECT_EQ(Snapshot(cache), before);
  EXPECT_EQ(cache.PhysicalIndex(0), 3796);
  EXPECT_EQ(cache.total_tokens(), 300);
  // Called directly, the per-layer step doesn't pass through CheckRoll and relies on its own size
  // test.
  EXPECT_EQ(
      ErrorOf([&] { cache.RollAppendLayer(4, too_many.k_ptr[4], too_many.v_ptr[4], 4097, 512); }),
      "KV roll exceeds cache size");
  // A count of 0 returns before the pointers are examined, so null rows are accepted here.
  cache.RollAppendLayer(4, nullptr, nullptr, 0, 0);  // nothing to roll
  EXPECT_EQ(Snapshot(cache), before);
}

TEST_F(KvCacheTest, AllocationFailures) {
  KvCache cache;
  std::vector<int64_t> short_list(k_sizes_.begin(), k_sizes_.begin() + 14);
  std::vector<int64_t> differing = v_sizes_;
  differing[7] += 64;
  std::vector<int64_t> small = k_sizes_;
  // One row short of the window. It is passed for both keys and values, so the sizes agree and the
  // row minimum is what rejects it.
  small[4] = 4095 * 512;
  EXPECT_THROW(cache.Allocate(short_list, v_sizes_), std::invalid_argument);
  EXPECT_THROW(cache.Allocate(k_sizes_, differing), std::invalid_argument);
  EXPECT_THROW(cache.Allocate(small, small), std::invalid_argument);

  // Room for the key buffer of layer 0 only.
  const uint64_t live = nqStandinLiveDeviceBytes();
  ::setenv("NQ_STANDIN_DEVICE_MEMORY_LIMIT", std::to_string(live + k_sizes_[0] + 100).c_str(), 1);
  // The limit leaves 100 bytes beyond the first key buffer, so that allocation succeeds and the
  // equally large value buffer fails.
  std::string message = ErrorOf([&] { cache.Allocate(k_sizes_, v_sizes_); });
  EXPECT_EQ(message.rfind("UCP error -5: out of device memory", 0), 0u) << message;
  // The expected suffix is 18 characters long; it tells which of the two allocations failed.
  EXPECT_EQ(message.substr(message.size() - 18), "(alloc kv v cache)") << message;
  EXPECT_EQ(nqStandinLiveDeviceBytes(), live);  // the key buffer of layer 0 was freed
  EXPECT_TRUE(cache.layer_bytes().empty());
  Rows step(0, 1);
  EXPECT_EQ(ErrorOf([&] { cache.AppendDecodeStep(step.k_ptr, step.v_ptr, step.strides, 0); }),
            "KV roll exceeds cache size");
  ::setenv("NQ_STANDIN_DEVICE_MEMORY_LIMIT", std::to_string(live + 100).c_str(), 1);
  // With only 100 bytes to spare, the very first key buffer fails, hence the other suffix.
  message = ErrorOf([&] { cache.Allocate(k_sizes_, v_sizes_); });
  EXPECT_EQ(message.substr(message.size() - 18), "(alloc kv k cache)") << message;
  EXPECT_EQ(nqStandinLiveDeviceBytes(), live);
  ::unsetenv("NQ_STANDIN_DEVICE_MEMORY_LIMIT");
  cache.Allocate(k_sizes_, v_sizes_);  // works again once there is room
  EXPECT_EQ(cache.layer_bytes().size(), 15u);
}

// The graphs read the cache's buffers in place: records copied into the
// graph's inputs run like the buffers the graph was opened with.
TEST_F(KvCacheTest, GraphsReadTheCacheInPlace) {
  // This local cache is destroyed before TearDown frees the graph's buffers, so the copied records
  // must not still carry its addresses by then.
  KvCache cache;
  cache.Allocate(k_sizes_, v_sizes_);
  for (int i = 0; i < kKvLayers; ++i) {
    for (int side = 0; side < 2; ++side) {
      nqDNNTensor& input = decode_.inputs[(side == 0 ? 5 : 20) + i];
      // The graph's own buffer is freed first, because the next assignment overwrites the only
      // record of it here.
      ASSERT_EQ(nqUCPFree(&input.sys_mem), 0);
      input.sys_mem = side == 0 ? cache.KeyBuffer(i) : cache.ValueBuffer(i);
    }
  }
  std::vector<int32_t> clean;
  // Covers all 35 inputs, among them the 30 that now refer to cache buffers the CPU has just
  // zeroed.
  for (int32_t i = 0; i < 35; ++i) clean.push_back(i);
  RunInferSelective(decode_.handle, decode_.inputs, decode_.outputs, clean, {});
  // The graph's new key rows are 32 bytes longer than the head size apart.
  EXPECT_EQ(decode_.outputs[5].properties.strides[0], kHeadDims[4] + 32);
  // The cache owns those buffers: clear them before the graph's are freed.
  for (int i = 5; i < 35; ++i) decode_.inputs[i].sys_mem.virt_addr = nullptr;
}

}  // namespace
}  // namespace gemma4
