#include "engine/text_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "engine/testing/engine_test_files.h"
#include "engine/testing/error_of.h"
#include "platform/npu/api/standin_ext.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ::gemma4::testing::ErrorOf;

// The allowed (zero) columns of one mask row as [first, last], or {-1, -1}.
std::pair<int, int> AllowedRange(const float* row) {
  int first = -1;
  int last = -1;
  for (int c = 0; c < kMaskColumns; ++c) {
    if (row[c] == 0.0f) {
      if (first < 0) first = c;
      last = c;
    } else if (row[c] != kMaskBlocked) {
      return {-2, -2};
    }
  }
  // Allowed columns must be one contiguous range.
  for (int c = first; first >= 0 && c <= last; ++c) {
    if (row[c] != 0.0f) return {-3, -3};
  }
  return {first, last};
}

struct MaskCase {
  int32_t start, valid, rows;
  bool sliding;
  std::vector<std::pair<int, int>> expected;  // per row
};

TEST(TextEngineMasks, ChunkMaskColumns) {
  const MaskCase cases[] = {
      {0, 3, 4, false, {{4092, 4092}, {4092, 4093}, {4092, 4094}, {4092, 4094}}},
      {0, 3, 4, true, {{4092, 4092}, {4092, 4093}, {4092, 4094}, {4092, 4094}}},
      // A chunk of 2 at 256 in a 4-row run: earlier positions 3836..4091.
      {256, 2, 4, false, {{3836, 4092}, {3836, 4093}, {3836, 4093}, {3836, 4093}}},
      // Sliding rows keep the token and the 511 before it.
      {510, 3, 3, true, {{3583, 4093}, {3583, 4094}, {3584, 4095}}},
      {510, 3, 3, false, {{3583, 4093}, {3583, 4094}, {3583, 4095}}},
  };
  KvCache cache;
  for (const MaskCase& c : cases) {
    std::vector<float> mask(static_cast<size_t>(c.rows) * kMaskColumns, 1.0f);
    if (c.sliding) {
      TextEngine::BuildSlidingMask(cache, mask.data(), 0, c.start, c.valid, c.rows);
    } else {
      TextEngine::BuildFullMask(cache, mask.data(), 0, c.start, c.valid, c.rows);
    }
    for (size_t r = 0; r < c.expected.size(); ++r) {
      EXPECT_EQ(AllowedRange(mask.data() + r * kMaskColumns), c.expected[r])
          << "start " << c.start << " row " << r << (c.sliding ? " sliding" : " full");
    }
  }
  // The last chunk a 4096-token prompt can have (too many rows for the
  // table): its first row sees the 3840 before it, its last row everything.
  std::vector<float> mask(256 * kMaskColumns);
  TextEngine::BuildFullMask(cache, mask.data(), 0, 3840, 256, 256);
  EXPECT_EQ(AllowedRange(mask.data() + 255 * kMaskColumns), std::make_pair(0, 4095));
  EXPECT_EQ(AllowedRange(mask.data()), std::make_pair(0, 3840));
  TextEngine::BuildSlidingMask(cache, mask.data(), 7, 3840, 256, 256);
  EXPECT_EQ(AllowedRange(mask.data() + 255 * kMaskColumns), std::make_pair(3584, 4095));
}

TEST(TextEngineMasks, QuantizeRoundsHalvesAwayAndSaturates) {
  const float in[] = {0.5f,      -0.5f, 40000.0f,  std::numeric_limits<float>::quiet_NaN(),
                      -1e9f,     1.49f, -32768.0f, 32766.6f,
                      -32767.5f, 0.0f,  -32768.4f, std::numeric_limits<float>::infinity()};
  const int16_t expected[] = {1,      -1,    32767,  32767, -32768, 1,
                              -32768, 32767, -32768, 0,     -32768, 32767};
  int16_t out[std::size(in)];
  TextEngine::QuantizeMask(in, out, 3, 4);
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(out[i], expected[i]) << in[i];
}

nqDNNTensor HostTensor(std::vector<unsigned char>& storage, int32_t type, int rows, int vocab,
                       int64_t row_stride) {
  nqDNNTensor t;
  std::memset(&t, 0, sizeof(t));
  t.properties.type = type;
  t.properties.num_dims = 2;
  t.properties.dims[0] = rows;
  t.properties.dims[1] = vocab;
  t.properties.strides[0] = row_stride;
  t.properties.aligned_byte_size = rows * row_stride;
  t.sys_mem.virt_addr = storage.data();
  return t;
}

TEST(TextEngineLogits, ArgmaxTiesAndStrides) {
  struct Case {
    std::vector<int16_t> row1;
    int64_t expected;
  };
  const Case cases[] = {
      {{3, 9, 2, 9, 1}, 1},  // a repeated maximum: the lower index
      {{-4, -4, -4, -4, -4}, 0},
      {{-32768, -32768, -32767, -32768, -32768}, 2},
      {{0, 0, 0, 0, 32767}, 4},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> storage(2 * 16, 0xFF);  // row 0 all -1
    std::memcpy(storage.data() + 16, c.row1.data(), c.row1.size() * 2);
    const nqDNNTensor t = HostTensor(storage, NQ_DNN_TYPE_INT16, 2, 5, 16);
    EXPECT_EQ(TextEngine::ArgmaxLogits(t, 1), c.expected);
  }
  // The values are int16 whatever the type; the type only turns the byte
  // stride into elements (int32: 32 bytes = 8 elements = 16 bytes of int16).
  std::vector<unsigned char> storage(64, 0);
  const int16_t row1[] = {1, 5, 2};
  std::memcpy(storage.data() + 16, row1, sizeof(row1));
  EXPECT_EQ(TextEngine::ArgmaxLogits(HostTensor(storage, NQ_DNN_TYPE_INT32, 2, 3, 32), 1), 1);
  EXPECT_EQ(TextEngine::ArgmaxLogits(HostTensor(storage, NQ_DNN_TYPE_INT16, 2, 0, 16), 1), 0);
  EXPECT_EQ(ErrorOf([&] { TextEngine::ArgmaxLogits(HostTensor(storage, 1, 2, 3, 16), 0); }),
            "unsupported tensor type 1");
  EXPECT_TRUE(TextEngine::IsEos(106));
  EXPECT_TRUE(TextEngine::IsEos(1));
  EXPECT_FALSE(TextEngine::IsEos(2));
}

// The model files of this binary, in one temporary directory removed at exit
// (the engine that keeps them open is never destroyed, and need not be).
struct Models {
  standin::TempDir dir;
  std::string text;
  Models() : text(dir.File("text.nqm")) { testing::WriteTextTestModel(text, {}); }
};
Models& SharedModels() {
  static Models models;
  return models;
}

// One engine for the tests that run graphs; each test resets its session.
TextEngine& Engine() {
  static auto* engine = new TextEngine(SharedModels().text, testing::SharedHalfEmbeddingsPath());
  return *engine;
}

std::vector<int64_t> Ids(int n, int64_t first = 10) {
  std::vector<int64_t> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = first + i % 3000;
  return ids;
}

template <typename T>
const T* HostData(const nqDNNTensor& t) {
  return static_cast<const T*>(t.sys_mem.virt_addr);
}

TEST(TextEngine, ConstructionSharesTheCacheWithBothGraphs) {
  TextEngine& engine = Engine();
  EXPECT_GT(engine.load_ms(), 0.0);
  EXPECT_EQ(engine.prefill_io().rows, 256);
  EXPECT_EQ(engine.decode_io().rows, 1);
  for (int i = 0; i < kKvLayers; ++i) {
    for (const ModelIo* io : {&engine.prefill_io(), &engine.decode_io()}) {
      EXPECT_EQ(io->inputs[5 + i].sys_mem.virt_addr, engine.kv_cache().KeyBuffer(i).virt_addr);
      EXPECT_EQ(io->inputs[20 + i].sys_mem.virt_addr, engine.kv_cache().ValueBuffer(i).virt_addr);
    }
  }
}

// The logits of the test graphs are their sliding masks, so each produced id
// is the first column its row may attend to.
TEST(TextEngine, GenerationFollowsTheMasks) {
  TextEngine& engine = Engine();
  // One chunk of 5: the last row's window starts at column 3840. Then decode
  // steps at p = 5, 6, ... see columns 4095 - p onwards.
  std::vector<int64_t> seen;
  const std::vector<int64_t> out = engine.GenerateStream(Ids(5), 4, [&](int64_t id) {
    seen.push_back(id);
    return true;
  });
  EXPECT_THAT(std::vector<int64_t>(out.begin() + 5, out.end()),
              ElementsAre(3840, 4090, 4089, 4088));
  EXPECT_EQ(seen, std::vector<int64_t>(out.begin() + 5, out.end()));
  EXPECT_EQ(engine.processed(), 8);  // the last id is never fed back
  EXPECT_EQ(engine.position(), 8);
  EXPECT_EQ(engine.kv_cache().total_tokens(), 8);
  // Key rows of layer i hold i + 1, value rows -(i + 1), in the last 8 rows.
  for (int i : {0, 4, 14}) {
    const auto* k = static_cast<const int8_t*>(engine.kv_cache().KeyBuffer(i).virt_addr);
    const auto* v = static_cast<const int8_t*>(engine.kv_cache().ValueBuffer(i).virt_addr);
    EXPECT_EQ(k[4088 * kHeadDims[i]], i + 1);
    EXPECT_EQ(k[4096 * kHeadDims[i] - 1], i + 1);
    EXPECT_EQ(v[4088 * kHeadDims[i] + 3], -(i + 1));
    EXPECT_EQ(k[4087 * kHeadDims[i] + kHeadDims[i] - 1], 0);
  }
}

TEST(TextEngine, DecodeInputsAtSeveralPositions) {
  TextEngine& engine = Engine();
  struct Case {
    int32_t p;
    std::pair<int, int> full, sliding;
  };
  const Case cases[] = {
      {0, {4095, 4095}, {4095, 4095}}, {600, {3495, 4095}, {3584, 4095}},
      {4095, {0, 4095}, {3584, 4095}}, {4096, {0, 4095}, {3584, 4095}},
      {9000, {0, 4095}, {3584, 4095}},
  };
  for (const Case& c : cases) {
    engine.FillDecodeInputs(7, c.p);
    const ModelIo& io = engine.decode_io();
    EXPECT_EQ(HostData<int64_t>(io.inputs[1])[0], 7);
    EXPECT_EQ(HostData<int32_t>(io.inputs[2])[0], c.p);
    EXPECT_EQ(HostData<float>(io.inputs[0])[9], testing::KnownRowValue(7, 9));
    std::vector<float> full(kMaskColumns), sliding(kMaskColumns);
    for (int col = 0; col < kMaskColumns; ++col) {
      full[col] = HostData<int16_t>(io.inputs[3])[col];
      sliding[col] = HostData<int16_t>(io.inputs[4])[col];
    }
    EXPECT_EQ(AllowedRange(full.data()), c.full) << c.p;
    EXPECT_EQ(AllowedRange(sliding.data()), c.sliding) << c.p;
  }
  EXPECT_EQ(ErrorOf([&] { engine.FillDecodeInputs(262144, 0); }), "token id out of range: 262144");
}

TEST(TextEngine, PrefillInputsOfAPartialChunk) {
  TextEngine& engine = Engine();
  engine.ResetSession();
  std::vector<int64_t> ids = Ids(300);
  ids[260] = kImageTokenId;
  engine.PrefillSuffix(ids, 0, nullptr);
  const ModelIo& io = engine.prefill_io();
  // The chunk of 44 at 256: positions 256..299, then 299 for padding rows.
  const int32_t* positions = HostData<int32_t>(io.inputs[2]);
  EXPECT_EQ(positions[0], 256);
  EXPECT_EQ(positions[43], 299);
  EXPECT_EQ(positions[44], 299);
  EXPECT_EQ(positions[255], 299);
  const int64_t* token_ids = HostData<int64_t>(io.inputs[1]);
  EXPECT_EQ(token_ids[3], ids[259]);
  EXPECT_EQ(token_ids[4], 0);  // the placeholder reaches the graph as 0
  EXPECT_EQ(token_ids[44], 0);
  EXPECT_EQ(HostData<float>(io.inputs[0])[4 * kHiddenSize + 2], testing::KnownRowValue(0, 2));
  EXPECT_EQ(engine.kv_cache().PhysicalIndex(0), 3796);
  EXPECT_EQ(engine.kv_cache().PhysicalIndex(299), 4095);
  // The export builds the same inputs without the device.
  const PrefillChunkInputs exported =
      engine.ExportPrefillChunk(std::span<const int64_t>(ids).subspan(256), 256, 44);
  EXPECT_EQ(exported.positions, std::vector<int32_t>(positions, positions + 256));
  EXPECT_EQ(exported.ids, std::vector<int64_t>(token_ids, token_ids + 256));
  EXPECT_EQ(AllowedRange(exported.full_mask.data() + 43 * kMaskColumns),
            std::make_pair(3584, 3883));
  EXPECT_EQ(AllowedRange(exported.sliding_mask.data() + 255 * kMaskColumns),
            std::make_pair(3584, 3883));
  EXPECT_EQ(exported.hidden[4 * kHiddenSize + 2], testing::KnownRowValue(0, 2));
  for (int r = 0; r < 256; ++r) {
    for (int col : {0, 3583, 3584, 3883, 3884, 4095}) {
      ASSERT_EQ(HostData<int16_t>(io.inputs[3])[r * kMaskColumns + col],
                static_cast<int16_t>(exported.full_mask[r * kMaskColumns + col]));
    }
  }
}

TEST(TextEngine, PromptHiddenReplacesEmbeddings) {
  TextEngine& engine = Engine();
  const std::vector<int64_t> ids = Ids(3);
  std::vector<float> hidden(3 * kHiddenSize);
  for (size_t i = 0; i < hidden.size(); ++i) hidden[i] = 0.25f * static_cast<float>(i % 13);
  const std::vector<int64_t> out = engine.GenerateWithPromptEmbeddings(ids, hidden, 1);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(HostData<float>(engine.prefill_io().inputs[0])[2 * kHiddenSize + 5],
            hidden[2 * kHiddenSize + 5]);
  hidden.pop_back();
  EXPECT_EQ(ErrorOf([&] { engine.GenerateWithPromptEmbeddings(ids, hidden, 1); }),
            "prompt_hidden size mismatch");
  EXPECT_EQ(ErrorOf([&] { engine.ContinueGenerate(Ids(4), 1, &hidden); }),
            "prompt_hidden size mismatch");
}

TEST(TextEngineSession, BudgetsAndCallbacks) {
  TextEngine& engine = Engine();
  engine.ResetSession();
  // Budget 0: nothing happens.
  EXPECT_EQ(engine.ContinueGenerate(Ids(5), 0, nullptr), Ids(5));
  EXPECT_EQ(engine.processed(), 0);
  EXPECT_EQ(engine.kv_cache().total_tokens(), 0);
  // Budget 1: the id from the prefill logits, no decode step.
  EXPECT_EQ(engine.Generate(Ids(256), 1).back(), 3840);
  EXPECT_EQ(engine.processed(), 256);
  EXPECT_EQ(engine.kv_cache().total_tokens(), 256);
  // A callable refusing the first id.
  int calls = 0;
  const std::vector<int64_t> out = engine.GenerateStream(Ids(7), 5, [&](int64_t) {
    ++calls;
    return false;
  });
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ErrorOf([&] { engine.ContinueGenerate(Ids(3), 2, nullptr); }),
            "full_ids shorter than processed prefix");
}

TEST(TextEngineSession, CachedPrefixReuse) {
  TextEngine& engine = Engine();
  // 600 ids: chunks at 0, 256 and 512 (88 rows); the first id is row 87's
  // window start, 3329 + 87.
  engine.ResetSession();
  EXPECT_EQ(engine.ContinueGenerate(Ids(600), 1, nullptr).back(), 3416);
  // processed_ 600 -> 700: 600 is not a multiple of 256: keep 512, replay 88.
  EXPECT_EQ(engine.ContinueGenerate(Ids(700), 1, nullptr).back(), 3329 + 187);
  EXPECT_EQ(engine.processed(), 700);
  EXPECT_EQ(engine.kv_cache().total_tokens(), 700);
  EXPECT_EQ(engine.kv_cache().PhysicalIndex(0), 4096 - 700);
  // processed_ 300 -> 310: keep 256, replay 44, one chunk of 54 from 256.
  engine.ResetSession();
  engine.ContinueGenerate(Ids(300), 1, nullptr);
  EXPECT_EQ(engine.ContinueGenerate(Ids(310), 1, nullptr).back(), 3584);
  EXPECT_EQ(HostData<int32_t>(engine.prefill_io().inputs[2])[53], 309);
  EXPECT_EQ(HostData<int32_t>(engine.prefill_io().inputs[2])[0], 256);
  EXPECT_EQ(engine.kv_cache().PhysicalIndex(0), 4096 - 310);
  // processed_ 100 -> 150: keep 0, everything prefilled again.
  engine.ResetSession();
  engine.ContinueGenerate(Ids(100), 1, nullptr);
  engine.ContinueGenerate(Ids(150), 1, nullptr);
  EXPECT_EQ(HostData<int32_t>(engine.prefill_io().inputs[2])[0], 0);
  EXPECT_EQ(engine.kv_cache().total_tokens(), 150);
  // processed_ 512 -> 600: no compaction, one chunk of 88 from 512.
  engine.ResetSession();
  engine.ContinueGenerate(Ids(512), 1, nullptr);
  EXPECT_EQ(engine.ContinueGenerate(Ids(600), 1, nullptr).back(), 3416);
  EXPECT_EQ(HostData<int32_t>(engine.prefill_io().inputs[2])[0], 512);
  // Nothing new: the prefill logits are read as they stand.
  EXPECT_EQ(engine.ContinueGenerate(Ids(600), 1, nullptr).back(), 3416);
}

TEST(TextEngineSession, ContextShiftAndLongPrompts) {
  TextEngine& engine = Engine();
  engine.ResetSession();
  engine.ContinueGenerate(Ids(3), 1, nullptr);
  EXPECT_EQ(engine.ContextShift(5), 0);
  EXPECT_EQ(engine.processed(), 3);
  engine.ResetSession();
  engine.ContinueGenerate(Ids(300), 3, nullptr);  // processed_ 302
  EXPECT_EQ(engine.ContextShift(-1), 0);
  EXPECT_EQ(engine.ContextShift(100), 202);
  EXPECT_EQ(engine.processed(), 100);
  EXPECT_EQ(engine.position(), 100);
  EXPECT_EQ(engine.kv_cache().total_tokens(), 100);
  EXPECT_EQ(engine.kv_cache().PhysicalIndex(99), 4095);
  // Continuing after the shift: 100 is not aligned, so everything is replayed.
  EXPECT_EQ(engine.ContinueGenerate(Ids(120), 1, nullptr).back(), 3840);
  EXPECT_EQ(engine.processed(), 120);
  // A prompt the masks cannot hold is refused before any model work.
  EXPECT_EQ(ErrorOf([&] { engine.ContinueGenerate(Ids(4097), 1, nullptr); }),
            "prompt too long: 4097 tokens exceed the context of 4096");
  EXPECT_EQ(engine.processed(), 120);
  // A chunk outside the mask layout is refused by the step itself.
  EXPECT_THAT(ErrorOf([&] { engine.RunPrefillChunk(Ids(10), 3841, nullptr); }),
              HasSubstr("outside the 4096-column mask layout"));
  // A prompt of exactly 4096 ids fills the window.
  engine.ResetSession();
  const std::vector<int64_t> full = engine.ContinueGenerate(Ids(4096), 2, nullptr);
  EXPECT_EQ(full[4096], 3584);
  EXPECT_EQ(engine.kv_cache().total_tokens(), 4097);
  EXPECT_EQ(engine.kv_cache().evicted_tokens(), 1);
}

TEST(TextEngineSession, FailedStepResetsTheSession) {
  TextEngine& engine = Engine();
  engine.ResetSession();
  engine.ContinueGenerate(Ids(20), 1, nullptr);
  std::vector<int64_t> bad = Ids(300);
  bad[280] = -3;  // fails in the second chunk, after the first was appended
  EXPECT_EQ(ErrorOf([&] { engine.ContinueGenerate(bad, 1, nullptr); }),
            "token id out of range: -3");
  EXPECT_EQ(engine.processed(), 0);
  EXPECT_EQ(engine.kv_cache().total_tokens(), 0);
  // A callable's exception leaves a consistent session behind.
  EXPECT_EQ(ErrorOf([&] {
              engine.GenerateStream(
                  Ids(4), 3, [](int64_t) -> bool { throw std::runtime_error("sink failed"); });
            }),
            "sink failed");
  EXPECT_EQ(engine.processed(), 4);
  EXPECT_EQ(engine.ContinueGenerate(Ids(4), 2, nullptr).size(), 6u);
}

TEST(TextEngineSession, EndIdStopsGeneration) {
  standin::TempDir dir;
  testing::TextModelOptions options;
  options.fixed_token = 106;
  testing::WriteTextTestModel(dir.File("eos.nqm"), options);
  TextEngine engine(dir.File("eos.nqm"), testing::SharedHalfEmbeddingsPath());
  std::vector<int64_t> seen;
  const std::vector<int64_t> out = engine.GenerateStream(Ids(9), 50, [&](int64_t id) {
    seen.push_back(id);
    return true;
  });
  EXPECT_EQ(out.back(), 106);
  EXPECT_EQ(out.size(), 10u);
  EXPECT_THAT(seen, ElementsAre(106));
  EXPECT_EQ(engine.processed(), 9);
  const BenchmarkResult bench = engine.Benchmark(Ids(300), 8, 2);
  EXPECT_EQ(bench.decode_tokens, 1);
  EXPECT_GT(bench.prefill_ms, 0.0);
}

TEST(TextEngineSession, BenchmarkCountsDecodeSteps) {
  TextEngine& engine = Engine();
  const BenchmarkResult bench = engine.Benchmark(Ids(40), 6, 1);
  EXPECT_EQ(bench.decode_tokens, 5);
  EXPECT_GT(bench.tokens_per_second, 0.0);
  EXPECT_EQ(bench.load_ms, engine.load_ms());
  EXPECT_EQ(engine.Benchmark(Ids(40), 1, 0).decode_tokens, 0);
}

TEST(TextEngineConstruction, FailuresLeaveNothingAllocated) {
  standin::TempDir dir;
  const std::string embeddings = testing::SharedHalfEmbeddingsPath();
  testing::TextModelOptions no_decode;
  no_decode.omit_decode = true;
  testing::WriteTextTestModel(dir.File("no_decode.nqm"), no_decode);
  testing::TextModelOptions short_cache;
  short_cache.cache_rows = 2048;
  testing::WriteTextTestModel(dir.File("short_cache.nqm"), short_cache);
  testing::TextModelOptions wide_chunk;
  wide_chunk.prefill_rows = 128;
  testing::WriteTextTestModel(dir.File("rows.nqm"), wide_chunk);
  standin::WriteFileBytes(dir.File("garbage.nqm"), {1, 2, 3});
  const uint64_t live_before = nqStandinLiveDeviceBytes();
  struct Case {
    std::string model, embeddings, prefix, label;
  };
  const Case cases[] = {
      {dir.File("absent.nqm"), embeddings, "DNN error ", "(load nqm)"},
      {dir.File("garbage.nqm"), embeddings, "DNN error ", ""},
      {dir.File("no_decode.nqm"), embeddings, "DNN error ", "(decode)"},
      {dir.File("short_cache.nqm"), embeddings, "text graph prefill does not fit the engine", ""},
      {dir.File("rows.nqm"), embeddings, "text graph prefill does not fit the engine", ""},
      {SharedModels().text, dir.File("absent.bin"), "failed to open embeddings: ", ""},
  };
  for (const Case& c : cases) {
    const std::string error = ErrorOf([&] { TextEngine engine(c.model, c.embeddings); });
    EXPECT_THAT(error, StartsWith(c.prefix)) << c.model;
    EXPECT_THAT(error, HasSubstr(c.label)) << c.model;
    EXPECT_EQ(nqStandinLiveDeviceBytes(), live_before) << c.model;
  }
}

TEST(TextEngineConstruction, DestructionFreesEveryBuffer) {
  const uint64_t live_before = nqStandinLiveDeviceBytes();
  {
    TextEngine engine(SharedModels().text, testing::SharedHalfEmbeddingsPath());
    EXPECT_GT(nqStandinLiveDeviceBytes(), live_before);
    engine.Generate(Ids(3), 2);
  }
  EXPECT_EQ(nqStandinLiveDeviceBytes(), live_before);
}

}  // namespace
}  // namespace gemma4
