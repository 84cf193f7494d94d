// Loading and running "gemma4_vision" graphs: model files whose configuration,
// tensors or weights do not fit are refused at load with a clear reason;
// non-finite inputs fail the run without touching the output; repeated runs
// are deterministic.
#include "platform/npu/kinds/gemma4/gemma4_vision_kind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/npu/container/model_file.h"
#include "platform/npu/container/model_writer.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/kinds/gemma4/synth_vision_model.h"
#include "platform/npu/testing/graph_runner.h"
#include "platform/npu/testing/temp_dir.h"

namespace standin {
namespace {

const std::string kLayer0 = "vision_tower.encoder.layers.0.";

// A copy of a model file with edits: the graph spec, and per blob either
// dropped or replaced (type, dims and bytes).
struct BlobEdit {
  std::string name;
  bool drop = false;
  BlobType type = BlobType::kFloat32;
  std::vector<int64_t> dims;
  std::vector<unsigned char> bytes;
};

Status CopyModel(const std::string& from, const std::string& to,
                 const std::function<void(GraphSpec&)>& edit_graph, const BlobEdit* edit) {
  std::unique_ptr<ModelFile> file;
  STANDIN_RETURN_IF_ERROR(ModelFile::Open(from, ModelFile::Options{}, &file));
  std::unique_ptr<ModelWriter> writer;
  STANDIN_RETURN_IF_ERROR(ModelWriter::Create(to, &writer));
  GraphSpec graph = file->manifest().graphs[0];
  if (edit_graph) edit_graph(graph);
  STANDIN_RETURN_IF_ERROR(writer->AddGraph(graph));
  for (const BlobInfo& b : file->manifest().blobs) {
    if (edit != nullptr && edit->name == b.name) {
      if (edit->drop) continue;
      std::vector<float> scales;
      if (edit->type == BlobType::kInt8) {
        int64_t rows = 1;
        for (size_t i = 0; i + 1 < edit->dims.size(); ++i) rows *= edit->dims[i];
        scales.assign(static_cast<size_t>(rows), 0.01f);
      }
      STANDIN_RETURN_IF_ERROR(writer->AddBlob(b.name, edit->type, edit->dims, edit->bytes.data(),
                                              edit->bytes.size(),
                                              scales.empty() ? nullptr : scales.data()));
      continue;
    }
    STANDIN_RETURN_IF_ERROR(
        writer->AddBlob(b.name, b.type, b.dims, file->BlobData(b), b.size, file->BlobScales(b)));
  }
  return writer->Finish();
}

std::vector<unsigned char> FloatBytes(std::vector<float> v) {
  std::vector<unsigned char> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return bytes;
}

class Gemma4VisionKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.File("tiny.nqm");
    ASSERT_TRUE(gemma4::WriteSynthVisionModel("tiny", 5, base_).ok());
  }
  TempDir dir_;
  std::string base_;
};

struct RefusalCase {
  const char* name;
  std::function<void(GraphSpec&)> edit_graph;
  std::function<BlobEdit()> edit_blob;
  const char* reason;  // expected in the runtime's error description
};

void SetConfig(GraphSpec& g, const char* key, nlohmann::json value) { g.config[key] = value; }

const std::vector<RefusalCase>& RefusalCases() {
  static const auto* cases = new std::vector<RefusalCase>{
      {"missing member", [](GraphSpec& g) { g.config.erase("head_dim"); }, nullptr,
       "config needs \"head_dim\""},
      {"not an integer", [](GraphSpec& g) { SetConfig(g, "hidden_size", 64.5); }, nullptr,
       "\"hidden_size\" must be an integer"},
      {"zero layers", [](GraphSpec& g) { SetConfig(g, "num_hidden_layers", 0); }, nullptr,
       "\"num_hidden_layers\" must be an integer in 1.."},
      {"head dim not a multiple of 4", [](GraphSpec& g) { SetConfig(g, "head_dim", 30); }, nullptr,
       "multiple of 4"},
      {"image not whole patches", [](GraphSpec& g) { SetConfig(g, "image_width", 950); }, nullptr,
       "multiples of \"patch_size\""},
      {"grid not whole pools", [](GraphSpec& g) { SetConfig(g, "pooling_kernel_size", 4); },
       nullptr, "multiples of \"pooling_kernel_size\""},
      {"position table too small",
       [](GraphSpec& g) { SetConfig(g, "position_embedding_size", 59); }, nullptr,
       "smaller than the patch grid"},
      {"eps not positive", [](GraphSpec& g) { SetConfig(g, "rms_norm_eps", 0.0); }, nullptr,
       "\"rms_norm_eps\" must be a finite number > 0"},
      {"theta not a number", [](GraphSpec& g) { SetConfig(g, "rope_theta", "100"); }, nullptr,
       "\"rope_theta\" must be a finite number > 0"},
      {"more layers than weights", [](GraphSpec& g) { SetConfig(g, "num_hidden_layers", 3); },
       nullptr, "missing weight blob 'vision_tower.encoder.layers.2.input_layernorm.weight'"},
      {"hidden size of other weights", [](GraphSpec& g) { SetConfig(g, "hidden_size", 96); },
       nullptr,
       "'vision_tower.patch_embedder.input_proj.weight' has dims [64, 768], expected [96, 768]"},
      {"input float32",
       [](GraphSpec& g) {
         g.inputs[0] = TensorDesc::Dense("pixel_patches", NQ_DNN_TYPE_FLOAT32, {2520, 768});
       },
       nullptr, "input 0: expected float16 patches"},
      {"input one patch short",
       [](GraphSpec& g) {
         g.inputs[0] = TensorDesc::Dense("pixel_patches", NQ_DNN_TYPE_FLOAT16, {2519, 768});
       },
       nullptr, "input 0: expected 2520 patches of 768 values"},
      {"two inputs",
       [](GraphSpec& g) { g.inputs.push_back(TensorDesc::Dense("x", NQ_DNN_TYPE_FLOAT16, {4})); },
       nullptr, "expects exactly 1 input"},
      {"output int8",
       [](GraphSpec& g) {
         g.outputs[0] = TensorDesc::Dense("vision_features", NQ_DNN_TYPE_INT8, {280, 1536});
       },
       nullptr, "output 0: expected float32 or float16 features"},
      {"output row short",
       [](GraphSpec& g) {
         g.outputs[0] = TensorDesc::Dense("vision_features", NQ_DNN_TYPE_FLOAT32, {280, 1535});
       },
       nullptr, "output 0: expected 280 rows of 1536 features"},
      {"no outputs", [](GraphSpec& g) { g.outputs.clear(); }, nullptr, "expects exactly 1 output"},
      {"linear of wrong shape", nullptr,
       [] {
         return BlobEdit{kLayer0 + "self_attn.o_proj.linear.weight",
                         false,
                         BlobType::kFloat32,
                         {64, 63},
                         FloatBytes(std::vector<float>(64 * 63, 0.01f))};
       },
       "'vision_tower.encoder.layers.0.self_attn.o_proj.linear.weight' has dims [64, 63], "
       "expected [64, 64]"},
      {"missing clip bound", nullptr,
       [] {
         BlobEdit drop;
         drop.name = "vision_tower.encoder.layers.1.mlp.down_proj.output_max";
         drop.drop = true;
         return drop;
       },
       "missing weight blob 'vision_tower.encoder.layers.1.mlp.down_proj.output_max'"},
      {"NaN clip bound", nullptr,
       [] {
         return BlobEdit{kLayer0 + "self_attn.q_proj.input_min",
                         false,
                         BlobType::kFloat32,
                         {1},
                         FloatBytes({NAN})};
       },
       "clip bound 'vision_tower.encoder.layers.0.self_attn.q_proj.input_min' is NaN"},
      {"clip min above max", nullptr,
       [] {
         return BlobEdit{kLayer0 + "mlp.gate_proj.input_min",
                         false,
                         BlobType::kFloat32,
                         {1},
                         FloatBytes({10.0f})};
       },
       "clip bounds of 'vision_tower.encoder.layers.0.mlp.gate_proj' have min > max"},
      {"clip bound of two values", nullptr,
       [] {
         return BlobEdit{kLayer0 + "mlp.up_proj.output_min",
                         false,
                         BlobType::kFloat32,
                         {2},
                         FloatBytes({-1.0f, -2.0f})};
       },
       "'vision_tower.encoder.layers.0.mlp.up_proj.output_min' has dims [2], expected [1]"},
      {"norm weight int8", nullptr,
       [] {
         return BlobEdit{kLayer0 + "input_layernorm.weight",
                         false,
                         BlobType::kInt8,
                         {64},
                         std::vector<unsigned char>(64, 1)};
       },
       "'vision_tower.encoder.layers.0.input_layernorm.weight' is i8, expected f32, f16 or bf16"},
      {"position table of wrong shape", nullptr,
       [] {
         return BlobEdit{"vision_tower.patch_embedder.position_embedding_table",
                         false,
                         BlobType::kFloat32,
                         {2, 64, 32},
                         FloatBytes(std::vector<float>(2 * 64 * 32, 0.0f))};
       },
       "has dims [2, 64, 32], expected [2, 64, 64]"},
      {"raw-byte projection", nullptr,
       [] {
         return BlobEdit{"embed_vision.embedding_projection.weight",
                         false,
                         BlobType::kUInt8,
                         {1536, 64},
                         std::vector<unsigned char>(1536 * 64, 1)};
       },
       "'embed_vision.embedding_projection.weight' is u8, expected f32, f16, bf16 or i8"},
  };
  return *cases;
}

TEST_F(Gemma4VisionKindTest, RefusesModelsThatDoNotFit) {
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("variant.nqm");
    BlobEdit edit;
    if (c.edit_blob) edit = c.edit_blob();
    ASSERT_TRUE(CopyModel(base_, path, c.edit_graph, c.edit_blob ? &edit : nullptr).ok());
    GraphRunner runner;
    EXPECT_EQ(runner.Open(path, gemma4::kVisionGraph),
              static_cast<int32_t>(ErrorCode::kGraphRejected));
    EXPECT_NE(runner.error().find(c.reason), std::string::npos) << runner.error();
  }
}

TEST_F(Gemma4VisionKindTest, UnchangedCopyLoads) {
  const std::string path = dir_.File("copy.nqm");
  ASSERT_TRUE(CopyModel(base_, path, nullptr, nullptr).ok());
  GraphRunner runner;
  EXPECT_EQ(runner.Open(path, gemma4::kVisionGraph), 0) << runner.error();
}

TEST_F(Gemma4VisionKindTest, NonFiniteInputFailsTheRunAndLeavesTheOutput) {
  GraphRunner runner;
  ASSERT_EQ(runner.Open(base_, gemma4::kVisionGraph), 0) << runner.error();
  const size_t out_bytes = runner.outputs()[0].properties.aligned_byte_size;
  struct Case {
    size_t index;
    uint16_t bits;
  };
  // NaN, +inf and -inf, in the first, a middle and the last value.
  for (const Case& c : {Case{0, 0x7E00}, Case{1234567, 0x7C00}, Case{2520 * 768 - 1, 0xFC00}}) {
    SCOPED_TRACE(c.index);
    auto* in = reinterpret_cast<uint16_t*>(runner.InputBytes(0));
    for (size_t i = 0; i < 2520 * 768; ++i) in[i] = 0x3800;  // 0.5
    in[c.index] = c.bits;
    std::memset(runner.OutputBytes(0), 0xA5, out_bytes);
    EXPECT_EQ(runner.Run(), static_cast<int32_t>(ErrorCode::kRunFailed));
    EXPECT_NE(runner.error().find("non-finite value in patch " + std::to_string(c.index / 768)),
              std::string::npos)
        << runner.error();
    for (size_t i = 0; i < out_bytes; ++i) ASSERT_EQ(runner.OutputBytes(0)[i], 0xA5) << i;
  }
  // The graph still runs normally afterwards, and a run is deterministic.
  auto* in = reinterpret_cast<uint16_t*>(runner.InputBytes(0));
  for (size_t i = 0; i < 2520 * 768; ++i) in[i] = static_cast<uint16_t>(0x3000 + (i * 7) % 2048);
  ASSERT_EQ(runner.Run(), 0) << runner.error();
  const std::vector<unsigned char> first(runner.OutputBytes(0), runner.OutputBytes(0) + out_bytes);
  ASSERT_EQ(runner.Run(), 0) << runner.error();
  EXPECT_EQ(std::memcmp(first.data(), runner.OutputBytes(0), out_bytes), 0);
  const auto* features = reinterpret_cast<const float*>(runner.OutputBytes(0));
  for (size_t i = 0; i < 280 * 1536; ++i) ASSERT_TRUE(std::isfinite(features[i])) << i;
}

}  // namespace
}  // namespace standin
