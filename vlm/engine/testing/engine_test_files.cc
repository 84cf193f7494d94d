/*
 * Writes the embedding table and the small models that engine tests load. The table is a file
 * extended to full size with a few rows written at their offsets, made once per process. Models go
 * through a ModelWriter in a fixed order: create, add graphs, add the blob a graph's config may
 * name, finish, with a failed status thrown as an exception. Text graphs start from the contract's
 * layout and then change cache rows and output padding as the options say.
 */
#include "engine/testing/engine_test_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/float16.h"
#include "engine/kv_cache.h"
#include "engine/token_embeddings.h"
#include "platform/npu/api/dnn.h"
#include "platform/npu/container/model_writer.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_graphs.h"
#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4::testing {
namespace {

using standin::GraphSpec;
using standin::TensorDesc;

void Check(const standin::Status& status) {
  if (!status.ok()) throw std::runtime_error("test model: " + status.ToString());
}

// Converts one row to float16 and writes it at byte id * kHiddenSize * 2, so rows can be written
// in any order and the gaps between them stay unwritten. A short write counts as a failure too.
void WriteRow(int fd, int64_t id) {
  std::vector<uint16_t> row(kHiddenSize);
  for (int c = 0; c < kHiddenSize; ++c) row[c] = FloatToHalfTruncate(KnownRowValue(id, c));
  const off_t offset = static_cast<off_t>(id) * kHiddenSize * 2;
  if (::pwrite(fd, row.data(), row.size() * 2, offset) != static_cast<ssize_t>(row.size() * 2)) {
    throw std::runtime_error("pwrite failed");
  }
}

// The contract's text graph tensors (gemma4_graph_layout.h), with the
// caches of `o.cache_rows` rows, the logits one column per mask column and
// the rows of the outputs padded as `o` says.
GraphSpec TextGraph(const std::string& name, int32_t rows, const TextModelOptions& o) {
  TextGraphShape shape;
  shape.rows = rows;
  shape.vocab = kMaskColumns;
  const GraphLayout layout = TextGraphLayout(shape);
  GraphSpec g;
  g.name = name;
  g.kind = "test_elementwise";
  for (int i = 0; i < kTextGraphInputs; ++i) {
    TensorLayout t = layout.inputs[i];
    // Only the inputs from the first key cache on follow the option, which lets a test build a
    // model whose caches differ in size from the layout.
    if (i >= kFirstKeyCacheInput) t.dims[0] = o.cache_rows;
    g.inputs.push_back(DenseTensor(t));
  }
  // Zero inputs of the key/value row shapes (after the contract's inputs),
  // the sources of constant rows.
  constexpr int kSlidingZeros = kTextGraphInputs;
  // The ops below name tensors by position, so these two indices must match the order of the two
  // pushes that follow.
  constexpr int kFullZeros = kTextGraphInputs + 1;
  g.inputs.push_back(TensorDesc::Dense("zeros_256", NQ_DNN_TYPE_INT8, {rows, kSlidingHeadDim}));
  g.inputs.push_back(TensorDesc::Dense("zeros_512", NQ_DNN_TYPE_INT8, {rows, kFullHeadDim}));
  // The logits copy the sliding mask, so they have one column per mask column.
  g.outputs.push_back(
      PaddedRowsTensor(layout.outputs[kLogitsOutput], kMaskColumns * 2 + o.logits_row_padding));
  nlohmann::json ops = nlohmann::json::array();
  // Scale 0 removes the mask's influence and leaves only the bias blob "peak". WriteTextTestModel
  // adds that blob under the same condition, so the two tests of fixed_token must stay alike.
  if (o.fixed_token >= 0) {
    ops.push_back({{"input", kSlidingMaskInput},
                   {"output", kLogitsOutput},
                   {"scale", 0.0},
                   {"bias", "peak"}});
  } else {
    ops.push_back({{"input", kSlidingMaskInput}, {"output", kLogitsOutput}});
  }
  // Pass v = 0 makes the key outputs and v = 1 the value outputs, which follow the keys by
  // kKvLayers. With scale 0 only the offset remains: layer 2 gives key rows of 3 and value rows of
  // -3.
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < kKvLayers; ++i) {
      const int output = kFirstNewKeyOutput + v * kKvLayers + i;
      g.outputs.push_back(
          PaddedRowsTensor(layout.outputs[output], kHeadDims[i] + o.kv_row_padding));
      ops.push_back({{"input", kHeadDims[i] == kSlidingHeadDim ? kSlidingZeros : kFullZeros},
                     {"output", output},
                     {"scale", 0.0},
                     {"offset", v == 0 ? i + 1.0 : -(i + 1.0)}});
    }
  }
  g.config = {{"ops", ops}};
  return g;
}

}  // namespace

// The remainders keep values between -60/64 and 508/8 = 63.5 and make them repeat: row 510, column
// 62 gives 1/8 - 1/64 = 0.109375, the same as row 1, column 1.
float KnownRowValue(int64_t id, int column) {
  // Exactly representable in float16, different for every (id, column) pair
  // that matters to the tests.
  return static_cast<float>(id % 509) / 8.0f - static_cast<float>(column % 61) / 64.0f;
}

const std::string& SharedHalfEmbeddingsPath() {
  // Held by pointer so that the directory outlives the initialiser below and goes away only when
  // the exit handler deletes it.
  static const auto* dir = new standin::TempDir();
  static const std::string path = [] {
    const std::string p = dir->File(kTokenEmbeddingsFileName);
    const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + p);
    // Extending the empty file gives it its full length without writing the data, and the rows not
    // written afterwards read as zero.
    if (::ftruncate(fd, kEmbeddingsFloat16Bytes) != 0) throw std::runtime_error("ftruncate");
    for (int64_t id = 0; id < kKnownRows; ++id) WriteRow(fd, id);
    WriteRow(fd, kImageTokenId);
    // The last row ends exactly at the end of the file: 262144 rows * 1536 values * 2 bytes =
    // 805,306,368.
    WriteRow(fd, kVocabSize - 1);
    ::close(fd);
    // Removed at exit together with its directory.
    std::atexit([] { delete dir; });
    return p;
  }();
  return path;
}

void WriteTextTestModel(const std::string& path, const TextModelOptions& options) {
  std::unique_ptr<standin::ModelWriter> writer;
  Check(standin::ModelWriter::Create(path, &writer));
  Check(writer->AddGraph(TextGraph(kPrefillGraph, options.prefill_rows, options)));
  if (!options.omit_decode) Check(writer->AddGraph(TextGraph(kDecodeGraph, kDecodeRows, options)));
  if (options.fixed_token >= 0) {
    // Zero everywhere but 100 at the chosen id, which makes that id the arg-max of every row. The
    // id indexes this vector, so it must be below kMaskColumns.
    std::vector<float> peak(kMaskColumns, 0.0f);
    peak[options.fixed_token] = 100.0f;
    Check(writer->AddBlob("peak", standin::BlobType::kFloat32, {kMaskColumns}, peak.data(),
                          peak.size() * sizeof(float)));
  }
  Check(writer->Finish());
}

void WriteVisionTestModel(const std::string& path, int32_t output_type, double scale) {
  std::unique_ptr<standin::ModelWriter> writer;
  Check(standin::ModelWriter::Create(path, &writer));
  GraphSpec g;
  g.name = kVisionGraph;
  g.kind = "test_elementwise";
  // Each row holds 768 * 2 = 1536 bytes of values and 128 of padding, so rows start 1664 bytes
  // apart and a writer that ignores the stride puts its values in the wrong cells.
  g.inputs.push_back(TensorDesc::PaddedRows("patches", NQ_DNN_TYPE_FLOAT16,
                                            {kImagePatches, kPatchValues}, kPatchValues * 2 + 128));
  g.outputs.push_back(TensorDesc::Dense("features", output_type, {kImagePatches, kPatchValues}));
  g.config = {{"ops", nlohmann::json::array({{{"input", 0}, {"output", 0}, {"scale", scale}}})}};
  Check(writer->AddGraph(std::move(g)));
  Check(writer->Finish());
}

}  // namespace gemma4::testing
