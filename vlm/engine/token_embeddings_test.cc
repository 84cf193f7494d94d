/*
 * Tests the embedding table against real files of full size: refused sizes, widening of half
 * floats, id bounds and the placement of image features in a prompt. Most cases read one table
 * shared by the whole binary, compared with KnownRowValue; the special-value test builds its own
 * sparse files and loads them one after the other. Error cases compare message texts, so a
 * reworded exception fails here.
 */
#include "engine/token_embeddings.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/float16.h"
#include "engine/testing/engine_test_files.h"
#include "engine/testing/error_of.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

using ::testing::HasSubstr;
using testing::KnownRowValue;
using testing::SharedHalfEmbeddingsPath;

// One table per test binary: loading widens 400 million values.
const TokenEmbeddings& Shared() {
  // The function-local static loads the table on first use and keeps it until the process ends, so
  // tests may run in any order or alone.
  static const auto* table = new TokenEmbeddings(SharedHalfEmbeddingsPath());
  return *table;
}

using ::gemma4::testing::ErrorOf;

// ftruncate sets the length without writing data, so even the 1.6 GB file takes almost no disk
// space and reads as zeros. The ASSERT macros need a void function and leave only this helper, not
// the test that called it.
void MakeSparseFile(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(TokenEmbeddings, RefusesMissingFileAndEveryOtherSize) {
  standin::TempDir dir;
  EXPECT_EQ(ErrorOf([&] { TokenEmbeddings e(dir.File("absent.bin")); }),
            "failed to open embeddings: " + dir.File("absent.bin"));
  // The sizes sit right beside the accepted ones: one half float below and above 805,306,368
  // bytes, and one float above 1,610,612,736. Only an exact match may load.
  for (off_t size : {off_t{0}, off_t{1}, off_t{kEmbeddingsFloat16Bytes - 2},
                     off_t{kEmbeddingsFloat16Bytes + 2}, off_t{kEmbeddingsFloat32Bytes + 4}}) {
    const std::string path = dir.File("bad.bin");
    // The same path serves every size, as O_TRUNC empties the file of the previous round before it
    // is extended again.
    MakeSparseFile(path, size);
    EXPECT_EQ(ErrorOf([&] { TokenEmbeddings e(path); }),
              "unexpected tok_embeddings size " + std::to_string(size));
  }
}

// The first and last ids cover both ends of the table. The placeholder id is included because
// GetRow returns that row itself; the swap to id 0 belongs to BuildPromptHidden.
TEST(TokenEmbeddings, HalfTableWidensKnownRows) {
  const TokenEmbeddings& table = Shared();
  for (int64_t id :
       {int64_t{0}, int64_t{1}, int64_t{255}, int64_t{4095}, kImageTokenId, kVocabSize - 1}) {
    const float* row = table.GetRow(id);
    for (int c = 0; c < kHiddenSize; ++c) ASSERT_EQ(row[c], KnownRowValue(id, c)) << id << "," << c;
  }
  // A row nobody wrote reads zeros.
  EXPECT_EQ(table.GetRow(100000)[7], 0.0f);
}

// Special values of a half table: subnormals, signed zeros, infinities and
// NaNs (quiet, sign kept), and a float32 table read as it is.
TEST(TokenEmbeddings, SpecialValuesOfBothFileTypes) {
  standin::TempDir dir;
  // Each entry pairs with the one at the same index in widened. For example 0x0001 is 2^-24, which
  // is the normal float 0x33800000, and 0x7BFF is 65504, or 0x477FE000. The signalling NaN 0x7C01
  // must come out as the plain quiet NaN 0x7FC00000.
  const uint16_t halves[] = {0x0001, 0x8001, 0x03FF, 0x0000, 0x8000, 0x7C00,
                             0xFC00, 0x7C01, 0xFE00, 0x3C00, 0x7BFF, 0xC100};
  const uint32_t widened[] = {0x33800000u, 0xB3800000u, 0x387FC000u, 0x00000000u,
                              0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u,
                              0xFFC00000u, 0x3F800000u, 0x477FE000u, 0xC0200000u};
  const std::string half_path = dir.File("half.bin");
  MakeSparseFile(half_path, kEmbeddingsFloat16Bytes);
  const int64_t row = 123456;
  {
    const int fd = ::open(half_path.c_str(), O_WRONLY);
    // The offset is in bytes, 123456 x 1536 x 2 = 379,256,832, well inside the file, so the write
    // keeps the length that marks it as float16.
    ASSERT_EQ(::pwrite(fd, halves, sizeof(halves), row * kHiddenSize * 2),
              static_cast<ssize_t>(sizeof(halves)));
    ::close(fd);
  }
  {
    // The inner scope frees this table before the float32 one is loaded, so the test never holds
    // two of them.
    TokenEmbeddings table(half_path);
    for (size_t i = 0; i < std::size(halves); ++i) {
      // Compares bit patterns, since NaN is unequal to itself and -0.0 equals 0.0 under float
      // comparison.
      EXPECT_EQ(std::bit_cast<uint32_t>(table.GetRow(row)[i]), widened[i]) << i;
    }
  }
  const std::string float_path = dir.File("float.bin");
  MakeSparseFile(float_path, kEmbeddingsFloat32Bytes);
  const float floats[] = {1.5f, -0.0f, 1e-40f, std::numeric_limits<float>::infinity(), 0.1f};
  {
    const int fd = ::open(float_path.c_str(), O_WRONLY);
    // Writes at the start of the last row, so the check below also proves that the read reached
    // the end of the table.
    ASSERT_EQ(::pwrite(fd, floats, sizeof(floats), (kVocabSize - 1) * kHiddenSize * 4),
              static_cast<ssize_t>(sizeof(floats)));
    ::close(fd);
  }
  TokenEmbeddings table(float_path);
  for (size_t i = 0; i < std::size(floats); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(table.GetRow(kVocabSize - 1)[i]),
              std::bit_cast<uint32_t>(floats[i]));
  }
}

TEST(TokenEmbeddings, LookupBoundsAndPartialWrites) {
  const TokenEmbeddings& table = Shared();
  // -7 marks floats that Lookup has not touched.
  std::vector<float> out(3 * kHiddenSize, -7.0f);
  const std::vector<int64_t> last = {kVocabSize - 1};
  table.Lookup(last, out.data());
  EXPECT_EQ(out[5], KnownRowValue(kVocabSize - 1, 5));
  struct Case {
    int64_t id;
    std::string message;
  };
  // The bad ids are the first one past the end, the first below zero and the lowest int64, whose
  // cast to unsigned gives 2^63.
  for (const Case& c :
       {Case{262144, "token id out of range: 262144"}, Case{-1, "token id out of range: -1"},
        Case{std::numeric_limits<int64_t>::min(), "token id out of range: -9223372036854775808"}}) {
    std::fill(out.begin(), out.end(), -7.0f);
    const std::vector<int64_t> ids = {3, 4, c.id};
    EXPECT_EQ(ErrorOf([&] { table.Lookup(ids, out.data()); }), c.message);
    // Rows before the bad id are written, the rest untouched.
    EXPECT_EQ(out[kHiddenSize + 9], KnownRowValue(4, 9));
    EXPECT_EQ(out[2 * kHiddenSize], -7.0f);
    EXPECT_EQ(ErrorOf([&] { table.GetRow(c.id); }), c.message);
  }
}

std::vector<float> Features() {
  std::vector<float> f(kImageFeatureFloats);
  // 977 is prime and does not divide 1536, so within one column all 280 rows hold different values
  // and a shifted row cannot pass unnoticed. Values run from -0.4 to about 0.576.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i % 977) * 0.001f - 0.4f;
  return f;
}

// The runs {3, 280} and {2, 280} with a tail of 4 give 3 + 280 + 2 + 280 + 4 = 569 ids. Text ids
// restart at 10 before each run, and the tail counts from 20.
std::vector<int64_t> PromptWithRuns(std::vector<std::pair<int, int>> runs, int tail) {
  // runs: (text ids before the run, run length)
  std::vector<int64_t> ids;
  for (auto [before, length] : runs) {
    for (int i = 0; i < before; ++i) ids.push_back(10 + i);
    ids.insert(ids.end(), length, kImageTokenId);
  }
  for (int i = 0; i < tail; ++i) ids.push_back(20 + i);
  return ids;
}

TEST(TokenEmbeddings, BuildPromptHiddenInjectsEveryRun) {
  const TokenEmbeddings& table = Shared();
  const std::vector<float> features = Features();
  const std::vector<int64_t> ids = PromptWithRuns({{3, 280}, {2, 280}}, 4);
  const std::vector<float> hidden = table.BuildPromptHidden(ids, features);
  ASSERT_EQ(hidden.size(), ids.size() * kHiddenSize);
  for (size_t r = 0; r < ids.size(); ++r) {
    const float* row = hidden.data() + r * kHiddenSize;
    // The first run covers rows 3 to 282 and the second 285 to 564, both expected to start again
    // at feature row 0. The second is checked in the last column, which a copy that ends too early
    // would miss.
    if (r >= 3 && r < 283) {
      ASSERT_EQ(row[11], features[(r - 3) * kHiddenSize + 11]) << r;
    } else if (r >= 285 && r < 565) {
      ASSERT_EQ(row[1535], features[(r - 285) * kHiddenSize + 1535]) << r;
    } else {
      ASSERT_EQ(row[11], KnownRowValue(ids[r], 11)) << r;
    }
  }
}

TEST(TokenEmbeddings, BuildPromptHiddenEdgeCases) {
  const TokenEmbeddings& table = Shared();
  const std::vector<float> features = Features();
  // No placeholders, valid features: the embeddings, nothing injected.
  const std::vector<int64_t> plain = {5, 6, 7};
  const std::vector<float> plain_hidden = table.BuildPromptHidden(plain, features);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(plain_hidden[r * kHiddenSize + 2], KnownRowValue(5 + r, 2));
  // Placeholders without features: rows of id 0, no check of the run.
  const std::vector<int64_t> short_run = PromptWithRuns({{1, 279}}, 1);
  const std::vector<float> no_image = table.BuildPromptHidden(short_run, {});
  // Row 5 lies inside the placeholder run, which covers rows 1 to 279.
  EXPECT_EQ(no_image[5 * kHiddenSize + 3], KnownRowValue(0, 3));
  // Run-length and feature-size refusals, also for a run closed by the end.
  EXPECT_EQ(ErrorOf([&] { table.BuildPromptHidden(short_run, features); }),
            "image placeholder run length 279 != 280");
  // The first run is valid and the second ends with the prompt, so the refusal has to come from
  // the later run.
  const std::vector<int64_t> open_run = PromptWithRuns({{2, 280}, {1, 281}}, 0);
  EXPECT_EQ(ErrorOf([&] { table.BuildPromptHidden(open_run, features); }),
            "image placeholder run length 281 != 280");
  std::vector<float> short_features(kImageFeatureFloats - 1);
  // The prompt has no placeholder, which shows that the feature size is checked before any run is
  // looked for.
  EXPECT_EQ(ErrorOf([&] { table.BuildPromptHidden(plain, short_features); }),
            "vision feature size mismatch: got 430079 expected 430080");
  const std::vector<int64_t> bad_id = {1, -5};
  EXPECT_THAT(ErrorOf([&] { table.BuildPromptHidden(bad_id, {}); }),
              HasSubstr("token id out of range: -5"));
}

}  // namespace
}  // namespace gemma4
