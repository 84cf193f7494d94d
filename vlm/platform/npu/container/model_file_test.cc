// Round trips through ModelWriter and ModelFile, and the refusal of every
// kind of damaged or malformed file.
#include "platform/npu/container/model_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/npu/container/crc32.h"
#include "platform/npu/container/model_writer.h"
#include "platform/npu/testing/temp_dir.h"

namespace standin {
namespace {

using Bytes = std::vector<unsigned char>;

// The nine check digits take both paths of Crc32: eight bytes go through the table-sliced loop and
// the ninth through the byte-at-a-time tail.
TEST(Crc32Test, MatchesTheCommonCheckValue) {
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
  // With no input neither loop runs, so the two inversions cancel and the starting value 0 comes
  // back.
  EXPECT_EQ(Crc32(0, "", 0), 0u);
  // Continuing over pieces equals one pass, whatever the split.
  const std::string text = "The quick brown fox jumps over the lazy dog";
  // The text has 43 bytes, so the splits are 0, 5, ... 40. They give both calls changing mixes of
  // eight-byte rounds and leftover bytes, and most of them start the second call at an unaligned
  // address. Split 0 also shows that an empty first piece leaves the running value as it was.
  for (size_t split = 0; split <= text.size(); split += 5) {
    EXPECT_EQ(Crc32(Crc32(0, text.data(), split), text.data() + split, text.size() - split),
              0x414FA339u);
  }
}

// One input with padded rows and one dense output, so that a round trip covers both layouts. Each
// input row holds 5 two-byte values, 10 bytes, in a stride of 16. Tests that need a refused graph
// copy this one and change a single field.
GraphSpec SampleGraph() {
  GraphSpec g;
  g.name = "sample";
  g.kind = "test_elementwise";
  g.config = {{"ops", nlohmann::json::array()}, {"note", "x"}};
  g.inputs.push_back(TensorDesc::PaddedRows("x", NQ_DNN_TYPE_INT16, {3, 5}, 16));
  g.outputs.push_back(TensorDesc::Dense("y", NQ_DNN_TYPE_FLOAT32, {2, 3, 4}));
  return g;
}

// Writes a file with one graph and one blob of every type.
void WriteSample(const std::string& path) {
  // The ASSERT macros return from this helper only, not from the calling test. After a failure
  // here the caller goes on and fails again when it opens the file.
  std::unique_ptr<ModelWriter> w;
  ASSERT_TRUE(ModelWriter::Create(path, &w).ok());
  ASSERT_TRUE(w->AddGraph(SampleGraph()).ok());
  const float f32[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(w->AddBlob("f32", BlobType::kFloat32, {2, 3}, f32, sizeof(f32)).ok());
  const uint16_t f16[3] = {0x3C00, 0x4000, 0xC000};
  ASSERT_TRUE(w->AddBlob("f16", BlobType::kFloat16, {3}, f16, sizeof(f16)).ok());
  const uint16_t bf16[2] = {0x3F80, 0x4000};
  ASSERT_TRUE(w->AddBlob("bf16", BlobType::kBFloat16, {2}, bf16, sizeof(bf16)).ok());
  const int8_t i8[8] = {1, -2, 3, -4, 5, -6, 7, -8};
  // One scale per row, where the last dimension is the column count and the others multiply into
  // rows: {2, 2, 2} gives 4 rows of 2, so 4 scales.
  const float scales[4] = {0.5f, 0.25f, 2.0f, 4.0f};
  ASSERT_TRUE(w->AddBlob("i8", BlobType::kInt8, {2, 2, 2}, i8, sizeof(i8), scales).ok());
  // Streamed in uneven pieces.
  ASSERT_TRUE(w->BeginBlob("u8", BlobType::kUInt8, {100}).ok());
  Bytes u8(100);
  // The product passes 255 from i = 37 on, and the cast keeps the low byte. The last element is 99
  // * 7 = 693, stored as 181.
  for (int i = 0; i < 100; ++i) u8[i] = static_cast<unsigned char>(i * 7);
  ASSERT_TRUE(w->AppendBlobData(u8.data(), 33).ok());
  ASSERT_TRUE(w->AppendBlobData(u8.data() + 33, 67).ok());
  // EndBlob succeeds only once the appended bytes add up to the declared size, here 33 + 67 = 100.
  ASSERT_TRUE(w->EndBlob().ok());
  w->SetMetadata("writer", "test");
  ASSERT_TRUE(w->Finish().ok());
}

TEST(ModelFileTest, ReadsBackWhatTheWriterWrote) {
  TempDir dir;
  const std::string path = dir.File("m.nqm");
  WriteSample(path);
  std::unique_ptr<ModelFile> file;
  Status s = ModelFile::Open(path, {}, &file);
  ASSERT_TRUE(s.ok()) << s.ToString();

  EXPECT_EQ(file->header().version_major, 1);
  // The size recorded in the header must equal the real one: a file that is shorter or longer than
  // its header says is refused on opening.
  EXPECT_EQ(file->header().file_size, std::filesystem::file_size(path));
  EXPECT_EQ(file->manifest().metadata["writer"], "test");
  // The pointer leads into the manifest held by `file`, so it is valid only while `file` lives.
  const GraphSpec* g = file->FindGraph("sample");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, "test_elementwise");
  EXPECT_EQ(g->config["note"], "x");
  ASSERT_EQ(g->inputs.size(), 1u);
  EXPECT_EQ(g->inputs[0].strides, (std::vector<int64_t>{16, 2}));
  // Three rows of 16 bytes take 48 bytes, yet the descriptor reserves 64, so aligned_bytes must
  // come back as written and not be recomputed from dims and strides.
  EXPECT_EQ(g->inputs[0].aligned_bytes, 64);
  EXPECT_FALSE(g->inputs[0].IsDenseLayout());
  ASSERT_EQ(g->outputs.size(), 1u);
  EXPECT_EQ(g->outputs[0].dims, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_TRUE(g->outputs[0].IsDenseLayout());
  EXPECT_EQ(file->FindGraph("other"), nullptr);
  EXPECT_EQ(file->FindBlob("other"), nullptr);

  const BlobInfo* f32 = file->FindBlob("f32");
  ASSERT_NE(f32, nullptr);
  // This holds because the mapping starts on a page boundary and blob offsets are multiples of 64.
  // The scale table, which has an offset of its own, is checked the same way below.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(file->BlobData(*f32)) % 64, 0u);
  EXPECT_EQ(static_cast<const float*>(file->BlobData(*f32))[5], 6.0f);
  EXPECT_EQ(file->BlobScales(*f32), nullptr);
  const BlobInfo* i8 = file->FindBlob("i8");
  ASSERT_NE(i8, nullptr);
  // Dims {2, 2, 2} fold to 2 * 2 = 4 rows of 2 columns, which is also why index 3 is the last
  // valid scale.
  EXPECT_EQ(i8->Rows(), 4);
  EXPECT_EQ(i8->Cols(), 2);
  EXPECT_EQ(static_cast<const int8_t*>(file->BlobData(*i8))[7], -8);
  ASSERT_NE(file->BlobScales(*i8), nullptr);
  EXPECT_EQ(file->BlobScales(*i8)[3], 4.0f);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(file->BlobScales(*i8)) % 64, 0u);
  const BlobInfo* u8 = file->FindBlob("u8");
  ASSERT_NE(u8, nullptr);
  EXPECT_EQ(static_cast<const unsigned char*>(file->BlobData(*u8))[99],
            static_cast<unsigned char>(99 * 7));
  EXPECT_EQ(file->FindBlob("bf16")->type, BlobType::kBFloat16);
  EXPECT_EQ(file->FindBlob("f16")->size, 6u);
}

// The writer batches what it is given into large writes; pieces that cross
// its buffer, fill it exactly or span several of it must land in order.
TEST(ModelFileTest, ReadsBackBlobsStreamedInPiecesOfEverySize) {
  constexpr size_t kMiB = size_t{1} << 20;
  // The cases are built around an 8 MiB buffer that already holds the 64-byte header when the
  // first blob byte arrives: 64 + (8 MiB - 64) fills it to the last byte. In the third case two
  // single bytes put the 24 MiB piece out of step with the buffer.
  const std::vector<std::vector<size_t>> cases = {
      {5, 16 * kMiB + 1, 3 * kMiB, 7},  // misaligned start, then several buffers at once
      {8 * kMiB - 64, 8 * kMiB, 1},     // fills the first buffer exactly after the header
      {1, 1, 24 * kMiB},
  };
  for (const auto& pieces : cases) {
    TempDir dir;
    const std::string path = dir.File("m.nqm");
    size_t total = 0;
    for (size_t piece : pieces) total += piece;
    Bytes data(total);
    // i * 131 alone repeats every 256 bytes, so a chunk written at the wrong multiple of 256 would
    // look right. Adding i / 4093 breaks the repetition: a shift of 8 MiB moves the quotient by
    // 2049 or 2050, which changes the byte at each position.
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<unsigned char>(i * 131 + i / 4093);
    {
      std::unique_ptr<ModelWriter> w;
      ASSERT_TRUE(ModelWriter::Create(path, &w).ok());
      ASSERT_TRUE(w->AddGraph(SampleGraph()).ok());
      ASSERT_TRUE(w->BeginBlob("a", BlobType::kUInt8, {static_cast<int64_t>(total)}).ok());
      size_t at = 0;
      for (size_t piece : pieces) {
        ASSERT_TRUE(w->AppendBlobData(data.data() + at, piece).ok());
        at += piece;
      }
      ASSERT_TRUE(w->EndBlob().ok());
      // None of the totals is a multiple of 64 (the first is 19 MiB + 13), so this blob cannot
      // start right where the previous one ends. It checks that the writer still places and
      // records a blob correctly after a large streamed one.
      const float tail[3] = {1, 2, 3};
      ASSERT_TRUE(w->AddBlob("b", BlobType::kFloat32, {3}, tail, sizeof(tail)).ok());
      ASSERT_TRUE(w->Finish().ok());
    }
    std::unique_ptr<ModelFile> file;
    ModelFile::Options options;
    // With verification on, Open takes each blob's CRC in a single pass, so it must agree with the
    // value the writer recorded for data that arrived in pieces.
    options.verify_blob_checksums = true;
    const Status s = ModelFile::Open(path, options, &file);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(file->header().file_size, std::filesystem::file_size(path));
    const BlobInfo* a = file->FindBlob("a");
    ASSERT_NE(a, nullptr);
    // The first piece size differs in each case, so printing it tells which one failed.
    EXPECT_EQ(std::memcmp(file->BlobData(*a), data.data(), total), 0) << pieces[0];
    EXPECT_EQ(static_cast<const float*>(file->BlobData(*file->FindBlob("b")))[2], 3.0f);
  }
}

// The writer is destroyed at the end of the inner scope without Finish. The check looks at the
// whole directory, not just at m.nqm, so a partial file under another name would fail it too.
TEST(ModelFileTest, WriterLeavesNothingBehindWithoutFinish) {
  TempDir dir;
  {
    std::unique_ptr<ModelWriter> w;
    ASSERT_TRUE(ModelWriter::Create(dir.File("m.nqm"), &w).ok());
    const float data[2] = {1, 2};
    ASSERT_TRUE(w->AddBlob("a", BlobType::kFloat32, {2}, data, sizeof(data)).ok());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Each refused call runs on one live writer that already holds blob "a" and graph "sample". The
// test then goes on with the same writer, to show that refusals leave its state usable and add
// nothing to the finished file.
TEST(ModelFileTest, WriterRefusesMalformedInput) {
  TempDir dir;
  std::unique_ptr<ModelWriter> w;
  ASSERT_TRUE(ModelWriter::Create(dir.File("m.nqm"), &w).ok());
  const float data[4] = {1, 2, 3, 4};
  const float scales[2] = {1, 1};
  const int8_t i8[4] = {1, 2, 3, 4};
  ASSERT_TRUE(w->AddBlob("a", BlobType::kFloat32, {4}, data, sizeof(data)).ok());
  ASSERT_TRUE(w->AddGraph(SampleGraph()).ok());

  GraphSpec bad_tensor = SampleGraph();
  bad_tensor.name = "bad_tensor";
  // A row holds 5 two-byte values, 10 bytes, so with a stride of 8 the second row would start
  // inside the first.
  bad_tensor.inputs[0].strides = {8, 2};  // rows overlap
  GraphSpec spaced = SampleGraph();
  spaced.name = "has space";

  struct Case {
    const char* what;
    // The calls are stored and run later in table order, on objects captured by reference. The
    // duplicate cases therefore depend on "a" and "sample" having been added above.
    std::function<Status()> call;
    ErrorCode code;
  } cases[] = {
      {"duplicate blob", [&] { return w->AddBlob("a", BlobType::kFloat32, {4}, data, 16); },
       ErrorCode::kBadFormat},
      {"size mismatch", [&] { return w->AddBlob("b", BlobType::kFloat32, {4}, data, 12); },
       ErrorCode::kInvalidArgument},
      {"i8 without scales",
       [&] {
         // Four bytes match dims {2, 2}, so the size is right and the omitted scales argument is
         // the only reason to refuse. The accepted "i8" blob further down differs just in passing
         // two scales, one per row.
         return w->AddBlob("c", BlobType::kInt8, {2, 2}, i8, 4);
       },
       ErrorCode::kInvalidArgument},
      {"f32 with scales",
       [&] { return w->AddBlob("d", BlobType::kFloat32, {4}, data, 16, scales); },
       ErrorCode::kInvalidArgument},
      {"no dims", [&] { return w->AddBlob("e", BlobType::kFloat32, {}, data, 0); },
       ErrorCode::kBadFormat},
      {"zero dim", [&] { return w->AddBlob("f", BlobType::kFloat32, {0}, data, 0); },
       ErrorCode::kBadFormat},
      {"empty name", [&] { return w->AddBlob("", BlobType::kFloat32, {4}, data, 16); },
       ErrorCode::kBadFormat},
      {"duplicate graph", [&] { return w->AddGraph(SampleGraph()); }, ErrorCode::kDuplicateGraph},
      {"overlapping rows", [&] { return w->AddGraph(bad_tensor); }, ErrorCode::kBadFormat},
      {"graph name with a space", [&] { return w->AddGraph(spaced); }, ErrorCode::kBadFormat},
      {"end without begin", [&] { return w->EndBlob(); }, ErrorCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call().code(), c.code) << c.what;
  }
  // A refused blob does not poison the writer.
  ASSERT_TRUE(w->AddBlob("i8", BlobType::kInt8, {2, 2}, i8, 4, scales).ok());
  ASSERT_TRUE(w->BeginBlob("s", BlobType::kUInt8, {4}).ok());
  // i8 has only 4 elements, so the length must be refused before the data is read. The refusal
  // must also consume nothing, since the full 4 bytes have to fit afterwards.
  EXPECT_EQ(w->AppendBlobData(i8, 5).code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(w->EndBlob().code(), ErrorCode::kInvalidArgument);  // 0 of 4 bytes
  EXPECT_EQ(w->Finish().code(), ErrorCode::kInvalidArgument);   // blob still open
  // The refused append, EndBlob and Finish leave "s" open and empty, so the normal sequence of
  // append, end and finish still completes.
  ASSERT_TRUE(w->AppendBlobData(i8, 4).ok());
  ASSERT_TRUE(w->EndBlob().ok());
  ASSERT_TRUE(w->Finish().ok());
  std::unique_ptr<ModelFile> file;
  Status s = ModelFile::Open(dir.File("m.nqm"), {}, &file);
  ASSERT_TRUE(s.ok()) << s.ToString();
  // "a", "i8" and "s" are the blobs that were accepted; an entry left over from a refused call
  // would raise the count.
  EXPECT_EQ(file->manifest().blobs.size(), 3u);
  EXPECT_EQ(file->manifest().graphs.size(), 1u);
}

TEST(TensorDescTest, ValidatesLayouts) {
  // The limits are tested from both sides or just past them. Ten dimensions pass and eleven fail;
  // 2^31 is one more than an int32 holds; 2^20 * 2^20 elements of 8 bytes make 2^43 bytes, over
  // the 2^40 limit; five int16 values need 10 bytes, so a row stride of 8 overlaps.
  struct Case {
    const char* what;
    // Dense and PaddedRows return a descriptor even for bad arguments, and the judgement is left
    // to Validate. That is what lets the table hold invalid entries.
    TensorDesc desc;
    bool ok;
  } cases[] = {
      {"dense", TensorDesc::Dense("t", NQ_DNN_TYPE_FLOAT32, {2, 3}), true},
      {"padded rows", TensorDesc::PaddedRows("t", NQ_DNN_TYPE_INT16, {3, 5}, 16), true},
      {"one dimension", TensorDesc::Dense("t", NQ_DNN_TYPE_INT64, {7}), true},
      {"ten dimensions", TensorDesc::Dense("t", NQ_DNN_TYPE_INT8, std::vector<int64_t>(10, 2)),
       true},
      {"eleven dimensions", TensorDesc::Dense("t", NQ_DNN_TYPE_INT8, std::vector<int64_t>(11, 2)),
       false},
      {"no dimensions", TensorDesc::Dense("t", NQ_DNN_TYPE_INT8, {}), false},
      {"zero dimension", TensorDesc::Dense("t", NQ_DNN_TYPE_INT8, {2, 0}), false},
      {"type 1", TensorDesc::Dense("t", 1, {2}), false},
      {"type 14", TensorDesc::Dense("t", 14, {2}), false},
      {"rows overlap", TensorDesc::PaddedRows("t", NQ_DNN_TYPE_INT16, {3, 5}, 8), false},
      {"name of 40 bytes", TensorDesc::Dense(std::string(40, 'n'), NQ_DNN_TYPE_INT8, {2}), false},
      {"dimension beyond int32", TensorDesc::Dense("t", NQ_DNN_TYPE_INT8, {int64_t{1} << 31}),
       false},
      {"beyond 2^40 bytes",
       TensorDesc::Dense("t", NQ_DNN_TYPE_INT64, {int64_t{1} << 20, int64_t{1} << 20}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.desc.Validate().ok(), c.ok) << c.what << ": " << c.desc.Validate().ToString();
  }
  TensorDesc inner = TensorDesc::Dense("t", NQ_DNN_TYPE_FLOAT32, {2, 3});
  // The dense strides are {12, 4}. Spacing the floats 8 bytes apart would make a row of three
  // reach byte 20, past the 12-byte row stride.
  inner.strides[1] = 8;
  EXPECT_FALSE(inner.Validate().ok());
  TensorDesc small = TensorDesc::Dense("t", NQ_DNN_TYPE_FLOAT32, {2, 3});
  // Two rows of three floats need 2 * 12 = 24 bytes, so 23 is one short and 24 is the smallest
  // size accepted.
  small.aligned_bytes = 23;
  EXPECT_FALSE(small.Validate().ok());
  small.aligned_bytes = 24;
  EXPECT_TRUE(small.Validate().ok());
  TensorDesc short_strides = TensorDesc::Dense("t", NQ_DNN_TYPE_FLOAT32, {2, 3});
  // Strides and dims must have the same length; here one stride is left for two dimensions.
  short_strides.strides.pop_back();
  EXPECT_FALSE(short_strides.Validate().ok());
}

TEST(TensorDescTest, ConvertsToTheRuntimeRecord) {
  // Rows of 256 one-byte elements are spaced 320 bytes apart, so each carries 64 bytes of padding.
  // The total must count that padding: 4096 * 320 = 1310720 bytes, not 4096 * 256.
  TensorDesc d = TensorDesc::PaddedRows("kv", NQ_DNN_TYPE_INT8, {4096, 256}, 320);
  nqDNNTensorProperties p = d.ToProperties();
  EXPECT_EQ(p.num_dims, 2);
  EXPECT_EQ(p.dims[0], 4096);
  EXPECT_EQ(p.dims[1], 256);
  EXPECT_EQ(p.type, NQ_DNN_TYPE_INT8);
  EXPECT_EQ(p.strides[0], 320);
  EXPECT_EQ(p.strides[1], 1);
  EXPECT_EQ(p.aligned_byte_size, 4096 * 320);
  EXPECT_STREQ(p.name, "kv");
  EXPECT_TRUE(d.SameLayout(p));
  // 256 is the stride the rows would have without padding. Name, type and dims still agree, so
  // SameLayout has to compare the strides to tell the two apart.
  p.strides[0] = 256;
  EXPECT_FALSE(d.SameLayout(p));
}

// --- Damaged files ---------------------------------------------------------

// A file made of a header, `region` as the blob region and `manifest`, with
// correct checksums unless the caller breaks them afterwards.
Bytes RawFile(const std::string& manifest, const Bytes& region = Bytes(64, 0)) {
  // The parts lie back to back: header at 0, region at 64, manifest right after it. With the
  // default 64-byte region and a 24-byte manifest, the manifest starts at 128 and the file ends at
  // 152.
  ModelHeader h;
  h.data_offset = 64;
  h.data_size = region.size();
  h.manifest_offset = 64 + region.size();
  h.manifest_size = manifest.size();
  h.manifest_crc32 = Crc32(0, manifest.data(), manifest.size());
  h.file_size = h.manifest_offset + manifest.size();
  // No header checksum is set here; the encoder supplies it. Callers can therefore change a field
  // and encode again to get a header that is intact but holds a bad value.
  const auto header = EncodeModelHeader(h);
  Bytes file(h.file_size);
  std::memcpy(file.data(), header.data(), header.size());
  std::memcpy(file.data() + 64, region.data(), region.size());
  std::memcpy(file.data() + h.manifest_offset, manifest.data(), manifest.size());
  return file;
}

// Writes the bytes under one fixed name and returns only the status. The opened file is local, so
// its mapping is gone before the next call replaces the contents. RefusesDamagedFiles looks for
// this name in the error text.
Status OpenBytes(const TempDir& dir, const Bytes& bytes, bool verify = true) {
  const std::string path = dir.File("damaged.nqm");
  WriteFileBytes(path, bytes);
  std::unique_ptr<ModelFile> file;
  ModelFile::Options options;
  options.verify_blob_checksums = verify;
  return ModelFile::Open(path, options, &file);
}

TEST(ModelFileTest, RefusesDamagedFiles) {
  TempDir dir;
  const std::string path = dir.File("good.nqm");
  WriteSample(path);
  const Bytes good = ReadFileBytes(path);
  // The undamaged bytes must open first; otherwise a refusal below would prove nothing about the
  // damage.
  ASSERT_TRUE(OpenBytes(dir, good).ok());
  std::unique_ptr<ModelFile> file;
  ASSERT_TRUE(ModelFile::Open(path, {}, &file).ok());
  // The offsets of the good file locate the bytes to damage, so the cases keep hitting the right
  // spot if the writer's layout changes.
  const BlobInfo i8 = *file->FindBlob("i8");
  const uint64_t manifest_at = file->header().manifest_offset;

  auto truncated = [&good](size_t n) { return Bytes(good.begin(), good.begin() + n); };
  // Flips one bit in a copy. A CRC-32 detects any single-bit error, so a covered byte cannot be
  // changed this way without a mismatch.
  auto flipped = [&good](size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  // The codes also fix the order of the checks. A flipped magic byte reports a bad format although
  // the header checksum no longer fits either, so the magic is judged first. A file of 63 bytes
  // fails Open's own length test, while one of 64 passes it and is refused when the recorded file
  // size is compared.
  struct Case {
    const char* what;
    Bytes bytes;
    ErrorCode code;
  } cases[] = {
      {"empty", truncated(0), ErrorCode::kTruncated},
      {"part of the header", truncated(63), ErrorCode::kTruncated},
      {"header only", truncated(64), ErrorCode::kTruncated},
      {"half", truncated(good.size() / 2), ErrorCode::kTruncated},
      {"last byte missing", truncated(good.size() - 1), ErrorCode::kTruncated},
      {"trailing byte",
       [&] {
         // One byte more than the header records is a format error, not truncation, since nothing
         // is missing.
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       ErrorCode::kBadFormat},
      {"magic", flipped(0), ErrorCode::kBadFormat},
      {"header field", flipped(20), ErrorCode::kChecksumMismatch},
      {"header checksum", flipped(61), ErrorCode::kChecksumMismatch},
      {"manifest byte", flipped(manifest_at + 5), ErrorCode::kChecksumMismatch},
      {"blob byte", flipped(i8.offset + 3), ErrorCode::kChecksumMismatch},
      {"scale byte", flipped(i8.scales_offset + 1), ErrorCode::kChecksumMismatch},
  };
  for (const Case& c : cases) {
    Status s = OpenBytes(dir, c.bytes);
    EXPECT_EQ(s.code(), c.code) << c.what << ": " << s.ToString();
    // The name reaches the message by different routes: Open prefixes it to its own errors,
    // WithContext adds it to decoding errors, and VerifyBlobChecksums writes it itself.
    EXPECT_NE(s.detail().find("damaged.nqm"), std::string::npos) << c.what << ": " << s.detail();
  }
  // Without blob verification a damaged blob byte goes unnoticed, but the
  // manifest is still checked.
  EXPECT_TRUE(OpenBytes(dir, flipped(i8.offset + 3), /*verify=*/false).ok());
  EXPECT_EQ(OpenBytes(dir, flipped(manifest_at + 5), false).code(), ErrorCode::kChecksumMismatch);
}

TEST(ModelFileTest, RefusesBadHeaders) {
  TempDir dir;
  const Bytes base = RawFile(R"({"graphs":[],"blobs":[]})");
  ASSERT_TRUE(OpenBytes(dir, base).ok());
  // Decodes the good header, changes it and encodes it again, so its checksum fits the changed
  // fields and the field checks are reached instead of kChecksumMismatch. The region and manifest
  // bytes stay as they were.
  auto with = [&base](const std::function<void(ModelHeader&)>& change) {
    ModelHeader h;
    EXPECT_TRUE(DecodeModelHeader(base.data(), base.size(), &h).ok());
    change(h);
    const auto header = EncodeModelHeader(h);
    Bytes b = base;
    std::memcpy(b.data(), header.data(), header.size());
    return b;
  };
  // The base file has its region at 64 to 128 and its manifest at 128 to 152. One more manifest
  // byte would end at 153, past the end; growing the region by the manifest's 24 bytes makes it
  // cover the manifest. An offset of 2^64 - 1 plus 24 wraps round to 23, so a check that just adds
  // the two would accept it.
  struct Case {
    const char* what;
    Bytes bytes;
    ErrorCode code;
  } cases[] = {
      {"major version 2", with([](ModelHeader& h) { h.version_major = 2; }),
       ErrorCode::kUnsupportedVersion},
      {"major version 0", with([](ModelHeader& h) { h.version_major = 0; }),
       ErrorCode::kUnsupportedVersion},
      {"blob region misaligned", with([](ModelHeader& h) {
         // 96 is a multiple of 32 but not of 64. The region is made empty so that it cannot
         // overlap the manifest at 128, which leaves the alignment as the only fault.
         h.data_offset = 96;
         h.data_size = 0;
       }),
       ErrorCode::kBadFormat},
      {"blob region past the end", with([](ModelHeader& h) { h.data_size = 1 << 20; }),
       ErrorCode::kBadFormat},
      {"blob region inside the header", with([](ModelHeader& h) { h.data_offset = 0; }),
       ErrorCode::kBadFormat},
      {"empty manifest", with([](ModelHeader& h) { h.manifest_size = 0; }), ErrorCode::kBadFormat},
      {"manifest past the end", with([](ModelHeader& h) { h.manifest_size += 1; }),
       ErrorCode::kBadFormat},
      {"manifest offset wraps", with([](ModelHeader& h) { h.manifest_offset = ~uint64_t{0}; }),
       ErrorCode::kBadFormat},
      {"manifest inside the blobs", with([](ModelHeader& h) { h.data_size += h.manifest_size; }),
       ErrorCode::kBadFormat},
      {"file size larger", with([](ModelHeader& h) { h.file_size += 64; }), ErrorCode::kTruncated},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenBytes(dir, c.bytes).code(), c.code) << c.what;
  }
  // A newer minor version is read.
  EXPECT_TRUE(OpenBytes(dir, with([](ModelHeader& h) { h.version_minor = 7; })).ok());
}

TEST(ModelFileTest, RefusesMalformedManifests) {
  TempDir dir;
  // The valid tensor that the bad ones vary: 3 elements of 4 bytes give a row stride of 12, and 2
  // rows give 24 bytes.
  const std::string tensor =
      R"({"name":"x","type":7,"dims":[2,3],"strides":[12,4],"aligned_bytes":24})";
  auto graph = [](const std::string& fields) {
    return R"({"graphs":[{"name":"g","kind":"k",)" + fields + R"(}],"blobs":[]})";
  };
  auto with_tensor = [&graph](const std::string& t) {
    return graph(R"("inputs":[)" + t + R"(],"outputs":[])");
  };
  auto blob = [](const std::string& fields) {
    return R"({"graphs":[],"blobs":[{"name":"b",)" + fields + "}]}";
  };
  // The CRC of the first 16 bytes of a zeroed region, matching the 16-byte blob at offset 64 in
  // the valid case. The temporary vector lives until the end of the full expression, so its
  // pointer is good for the call.
  const std::string crc = std::to_string(Crc32(0, Bytes(64, 0).data(), 16));
  // Blob offsets count from the start of the file, and the 192-byte region used below spans 64 to
  // 256. A 256-byte blob at 64 would end at 320, outside it. The two valid entries show that the
  // surrounding JSON is sound, so each refusal comes from the field that was changed.
  struct Case {
    const char* what;
    // Kept as text so that numbers no C++ field could hold can be written. Type 4294967303 is 2^32
    // + 7 and would turn into the valid 7 if cut to 32 bits; dim 18446744073709551615 would become
    // -1 as an int64. The wrapping blob offset is 2^64 - 64, a multiple of 64, so the alignment
    // check alone does not stop it.
    std::string manifest;
    // Most faults give kBadFormat, but a repeated graph name has its own code. The repeated blob
    // name uses offsets 64 and 128, so that the blobs do not overlap and the name is the only
    // fault.
    ErrorCode code;
  } cases[] = {
      {"valid graph", with_tensor(tensor), ErrorCode::kOk},
      {"valid blob", blob(R"("type":"f32","dims":[4],"offset":64,"size":16,"crc32":)" + crc),
       ErrorCode::kOk},
      {"not JSON", "{graphs", ErrorCode::kBadFormat},
      {"an array", "[]", ErrorCode::kBadFormat},
      {"no blobs", R"({"graphs":[]})", ErrorCode::kBadFormat},
      {"graphs not an array", R"({"graphs":{},"blobs":[]})", ErrorCode::kBadFormat},
      {"metadata not strings", R"({"graphs":[],"blobs":[],"metadata":{"a":1}})",
       ErrorCode::kBadFormat},
      {"graph without name", R"({"graphs":[{"kind":"k","inputs":[],"outputs":[]}],"blobs":[]})",
       ErrorCode::kBadFormat},
      {"graph without kind", R"({"graphs":[{"name":"g","inputs":[],"outputs":[]}],"blobs":[]})",
       ErrorCode::kBadFormat},
      {"config not an object", graph(R"("config":[],"inputs":[],"outputs":[])"),
       ErrorCode::kBadFormat},
      {"no outputs", graph(R"("inputs":[])"), ErrorCode::kBadFormat},
      {"duplicate graph",
       R"({"graphs":[{"name":"g","kind":"k","inputs":[],"outputs":[]},)"
       R"({"name":"g","kind":"k","inputs":[],"outputs":[]}],"blobs":[]})",
       ErrorCode::kDuplicateGraph},
      {"type as string",
       with_tensor(R"({"name":"x","type":"7","dims":[2],"strides":[4],"aligned_bytes":8})"),
       ErrorCode::kBadFormat},
      {"type 0", with_tensor(R"({"name":"x","type":0,"dims":[2],"strides":[1],"aligned_bytes":8})"),
       ErrorCode::kBadFormat},
      {"huge type",
       with_tensor(R"({"name":"x","type":4294967303,"dims":[2],"strides":[4],"aligned_bytes":8})"),
       ErrorCode::kBadFormat},
      {"negative dim",
       with_tensor(R"({"name":"x","type":7,"dims":[-2],"strides":[4],"aligned_bytes":8})"),
       ErrorCode::kBadFormat},
      {"fractional dim",
       with_tensor(R"({"name":"x","type":7,"dims":[2.5],"strides":[4],"aligned_bytes":8})"),
       ErrorCode::kBadFormat},
      {"dim beyond int64",
       with_tensor(
           R"({"name":"x","type":7,"dims":[18446744073709551615],"strides":[4],"aligned_bytes":8})"),
       ErrorCode::kBadFormat},
      {"stride count",
       with_tensor(R"({"name":"x","type":7,"dims":[2,3],"strides":[4],"aligned_bytes":24})"),
       ErrorCode::kBadFormat},
      {"aligned too small",
       with_tensor(R"({"name":"x","type":7,"dims":[2,3],"strides":[12,4],"aligned_bytes":20})"),
       ErrorCode::kBadFormat},
      {"negative outer stride",
       with_tensor(R"({"name":"x","type":7,"dims":[2,3],"strides":[-12,4],"aligned_bytes":24})"),
       ErrorCode::kBadFormat},
      {"unknown blob type", blob(R"("type":"f64","dims":[2],"offset":64,"size":16,"crc32":0)"),
       ErrorCode::kBadFormat},
      {"blob size mismatch", blob(R"("type":"f32","dims":[4],"offset":64,"size":12,"crc32":0)"),
       ErrorCode::kBadFormat},
      {"blob misaligned", blob(R"("type":"f32","dims":[4],"offset":80,"size":16,"crc32":0)"),
       ErrorCode::kBadFormat},
      {"blob outside region", blob(R"("type":"f32","dims":[64],"offset":64,"size":256,"crc32":0)"),
       ErrorCode::kBadFormat},
      {"blob before region", blob(R"("type":"f32","dims":[4],"offset":0,"size":16,"crc32":0)"),
       ErrorCode::kBadFormat},
      {"blob offset wraps",
       blob(R"("type":"u8","dims":[16],"offset":18446744073709551552,"size":16,"crc32":0)"),
       ErrorCode::kBadFormat},
      {"blob of 2^41 elements",
       blob(R"("type":"u8","dims":[2097152,1048576],"offset":64,"size":2199023255552,"crc32":0)"),
       ErrorCode::kBadFormat},
      {"negative crc", blob(R"("type":"f32","dims":[4],"offset":64,"size":16,"crc32":-1)"),
       ErrorCode::kBadFormat},
      {"i8 without scales", blob(R"("type":"i8","dims":[4],"offset":64,"size":4,"crc32":0)"),
       ErrorCode::kBadFormat},
      {"f32 with scales",
       blob(R"("type":"f32","dims":[4],"offset":64,"size":16,"crc32":0,)"
            R"("scales":{"offset":64,"size":4,"crc32":0})"),
       ErrorCode::kBadFormat},
      {"scales of the wrong size",
       blob(R"("type":"i8","dims":[2,2],"offset":64,"size":4,"crc32":0,)"
            R"("scales":{"offset":64,"size":4,"crc32":0})"),
       ErrorCode::kBadFormat},
      {"scales overlap data",
       blob(R"("type":"i8","dims":[2,2],"offset":64,"size":4,"crc32":0,)"
            R"("scales":{"offset":64,"size":8,"crc32":0})"),
       ErrorCode::kBadFormat},
      {"two blobs overlap",
       R"({"graphs":[],"blobs":[{"name":"a","type":"u8","dims":[8],"offset":64,"size":8,"crc32":0},)"
       R"({"name":"b","type":"u8","dims":[8],"offset":64,"size":8,"crc32":0}]})",
       ErrorCode::kBadFormat},
      {"duplicate blob names",
       R"({"graphs":[],"blobs":[{"name":"a","type":"u8","dims":[8],"offset":64,"size":8,"crc32":0},)"
       R"({"name":"a","type":"u8","dims":[8],"offset":128,"size":8,"crc32":0}]})",
       ErrorCode::kBadFormat},
  };
  for (const Case& c : cases) {
    // Blob checksums are not the subject here.
    Status s = OpenBytes(dir, RawFile(c.manifest, Bytes(192, 0)), /*verify=*/false);
    // RawFile computes the checksum over the malformed text itself, so these codes come from
    // parsing and not from a manifest mismatch.
    EXPECT_EQ(s.code(), c.code) << c.what << ": " << s.ToString();
  }
}

// Address ranges [start, end) of this process's mappings.
std::vector<std::pair<uintptr_t, uintptr_t>> Mappings() {
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // A line starts with "start-end " in hexadecimal. The first number is cut at the dash; the
    // second parse is given the rest of the line and stops at the space after the end address.
    ranges.emplace_back(std::stoull(line.substr(0, line.find('-')), nullptr, 16),
                        std::stoull(line.substr(line.find('-') + 1), nullptr, 16));
  }
  return ranges;
}

// Files of several huge pages are mapped from a 2 MiB boundary (so that the
// kernel can map them with huge pages); the whole file is readable and
// nothing of the mapping outlives the file.
TEST(ModelFileTest, LargeFilesAreMappedFromAHugePageBoundary) {
  constexpr size_t kHugePage = size_t{2} << 20;
  TempDir dir;
  const std::string path = dir.File("large.nqm");
  // Above 2 MiB, so the file takes the path that reserves address space and trims it. The odd
  // 12345 bytes make the end fall inside a page, which exercises the rounding of the mapped end.
  Bytes data(5 * kHugePage + 12345);
  // The quotient keeps the pattern from repeating every 256 bytes: data displaced by one 4 KiB
  // page differs by 4 or 5 at each position.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + i / 977);
  {
    std::unique_ptr<ModelWriter> w;
    ASSERT_TRUE(ModelWriter::Create(path, &w).ok());
    ASSERT_TRUE(w->AddGraph(SampleGraph()).ok());
    ASSERT_TRUE(w->AddBlob("big", BlobType::kUInt8, {static_cast<int64_t>(data.size())},
                           data.data(), data.size())
                    .ok());
    ASSERT_TRUE(w->Finish().ok());
  }
  // Taken before the file is opened, so that whatever opening and closing leaves behind is absent
  // from this list.
  const auto before = Mappings();
  uintptr_t lo = 0, hi = 0;
  {
    std::unique_ptr<ModelFile> file;
    ModelFile::Options options;
    options.verify_blob_checksums = true;
    const Status s = ModelFile::Open(path, options, &file);
    ASSERT_TRUE(s.ok()) << s.ToString();
    const BlobInfo* big = file->FindBlob("big");
    ASSERT_NE(big, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(file->BlobData(*big));
    // BlobData adds the blob's offset to the start of the mapping, so subtracting it recovers that
    // start, which the class does not expose.
    const uintptr_t base = reinterpret_cast<uintptr_t>(bytes) - big->offset;
    EXPECT_EQ(base % kHugePage, 0u);
    ASSERT_EQ(std::memcmp(bytes, data.data(), data.size()), 0);
    // The reservation is 2 MiB larger than the file and its aligned start lies less than 2 MiB in.
    // This window therefore covers the whole reservation, including the ends that should have been
    // given back. The bounds are kept outside the scope because they are used after the file is
    // closed.
    lo = base - kHugePage;
    hi = base + file->header().file_size + kHugePage;
  }
  for (const auto& range : Mappings()) {
    // Both ranges are half-open, so a mapping that only touches the window at an edge is skipped.
    if (range.first >= hi || range.second <= lo) continue;
    // A mapping inside the window is accepted only if the same start and end were there before. An
    // untrimmed end of the reservation or a file mapping that was not released shows up as a new
    // range.
    EXPECT_NE(std::find(before.begin(), before.end(), range), before.end())
        << std::hex << "mapping " << range.first << "-" << range.second << " left near the file's "
        << lo << "-" << hi;
  }
}

TEST(ModelFileTest, RefusesWhatIsNotAReadableFile) {
  TempDir dir;
  std::unique_ptr<ModelFile> file;
  EXPECT_EQ(ModelFile::Open(dir.File("missing.nqm"), {}, &file).code(), ErrorCode::kFileOpen);
  // A directory can be opened read-only, so this one gets past open() and is refused by the
  // regular-file check; the missing file above fails in open() itself.
  EXPECT_EQ(ModelFile::Open(dir.path(), {}, &file).code(), ErrorCode::kFileOpen);
  // Open assigns the output only as its last step on success, so a failed call leaves the caller's
  // pointer untouched.
  EXPECT_EQ(file, nullptr);
}

}  // namespace
}  // namespace standin
