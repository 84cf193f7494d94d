// Load-time refusals of the "gemma4_text" kind (configurations and tensors
// that do not fit the contract or the weights) and run-time safety: columns
// a mask forbids are never read, whatever ids and positions hold, and the
// padding rows of a short chunk are left out without changing the others.
#include "platform/npu/kinds/gemma4/gemma4_text_kind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/npu/container/model_file.h"
#include "platform/npu/kinds/gemma4/synth_text_model.h"
#include "platform/npu/runtime/thread_pool.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

using standin::GraphSpec;
using standin::TensorDesc;

class TinyFile {
 public:
  TinyFile() {
    const std::string path = dir_.File("text.nqm");
    standin::Status s = WriteSynthTextModel(SynthPreset::kTiny, 3, path);
    if (!s.ok()) throw std::runtime_error(s.ToString());
    std::unique_ptr<standin::ModelFile> file;
    s = standin::ModelFile::Open(path, {}, &file);
    if (!s.ok()) throw std::runtime_error(s.ToString());
    store_ = std::make_shared<const standin::WeightStore>(
        std::shared_ptr<const standin::ModelFile>(std::move(file)));
  }
  const GraphSpec& Spec(const std::string& name) const { return *store_->file().FindGraph(name); }
  std::shared_ptr<const standin::WeightStore> store() const { return store_; }

 private:
  standin::TempDir dir_;
  std::shared_ptr<const standin::WeightStore> store_;
};

const TinyFile& Tiny() {
  static TinyFile file;
  return file;
}

struct RefusalCase {
  const char* name;
  std::function<void(GraphSpec&)> change;
  const char* detail;  // part of the refusal's detail
};

const RefusalCase kRefusals[] = {
    {"two kv heads", [](GraphSpec& g) { g.config["num_key_value_heads"] = 2; },
     "\"num_key_value_heads\" is 2"},
    {"missing head_dim", [](GraphSpec& g) { g.config.erase("head_dim"); },
     "config lacks \"head_dim\""},
    {"odd head size", [](GraphSpec& g) { g.config["global_head_dim"] = 511; }, "must be even"},
    {"layer types too short", [](GraphSpec& g) { g.config["layer_types"].erase(0); },
     "one type per layer"},
    {"unknown layer type", [](GraphSpec& g) { g.config["layer_types"][3] = "chunked"; },
     "unknown type"},
    {"shared layer without a source",
     [](GraphSpec& g) {
       for (auto& t : g.config["layer_types"]) t = "sliding_attention";
       g.config["layer_types"][19] = "full_attention";
       g.config["num_kv_shared_layers"] = 5;
     },
     "no earlier non-shared layer"},
    {"all layers shared", [](GraphSpec& g) { g.config["num_kv_shared_layers"] = 20; },
     "\"num_kv_shared_layers\" is 20"},
    {"negative eps", [](GraphSpec& g) { g.config["rms_norm_eps"] = -1.0; },
     "\"rms_norm_eps\" is out of range"},
    {"zero logits scale", [](GraphSpec& g) { g.config["logits_scale"] = 0.0; },
     "\"logits_scale\" is out of range"},
    {"string size", [](GraphSpec& g) { g.config["hidden_size"] = "1536"; },
     "\"hidden_size\" is not an integer"},
    {"fewer kv layers than caches", [](GraphSpec& g) { g.config["num_kv_shared_layers"] = 6; },
     "expected 33 inputs"},
    {"one output missing", [](GraphSpec& g) { g.outputs.pop_back(); }, "expected 31 outputs"},
    {"hidden size differs",
     [](GraphSpec& g) {
       g.inputs[0] = TensorDesc::Dense("h", NQ_DNN_TYPE_FLOAT32, {g.inputs[0].dims[0], 1024});
     },
     "input 0: expected float32"},
    {"float16 hidden states",
     [](GraphSpec& g) {
       g.inputs[0] = TensorDesc::Dense("h", NQ_DNN_TYPE_FLOAT16, g.inputs[0].dims);
     },
     "input 0: expected float32"},
    {"int32 ids",
     [](GraphSpec& g) {
       g.inputs[1] = TensorDesc::Dense("i", NQ_DNN_TYPE_INT32, g.inputs[1].dims);
     },
     "input 1: expected int64"},
    {"float mask",
     [](GraphSpec& g) {
       g.inputs[4] = TensorDesc::Dense("m", NQ_DNN_TYPE_FLOAT32, g.inputs[4].dims);
     },
     "input 4: expected int16"},
    {"mask narrower than the run",
     [](GraphSpec& g) {
       const int64_t rows = g.inputs[0].dims[0];
       g.inputs[3] = TensorDesc::Dense("m", NQ_DNN_TYPE_INT16, {rows, rows - 1});
     },
     "fewer columns than the run has rows"},
    {"cache of the wrong head size",
     [](GraphSpec& g) {
       g.inputs[5 + 4] = TensorDesc::Dense("k", NQ_DNN_TYPE_INT8, {4096, 256});
     },
     "input 9: expected int8 [4096, 512]"},
    {"cache shorter than the mask",
     [](GraphSpec& g) {
       g.inputs[20] = TensorDesc::Dense("v", NQ_DNN_TYPE_INT8, {2048, 256});
     },
     "input 20: expected int8 [4096, 256]"},
    {"new rows of the wrong type",
     [](GraphSpec& g) {
       g.outputs[16] = TensorDesc::Dense("v", NQ_DNN_TYPE_INT16, g.outputs[16].dims);
     },
     "output 16: expected int8"},
    {"logits over another vocabulary",
     [](GraphSpec& g) {
       g.outputs[0] = TensorDesc::Dense("l", NQ_DNN_TYPE_INT16, {g.outputs[0].dims[0], 4000});
     },
     "output 0: expected int16"},
    {"misaligned logit rows",
     [](GraphSpec& g) {
       g.outputs[0] = TensorDesc::PaddedRows("l", NQ_DNN_TYPE_INT16, g.outputs[0].dims, 8193);
     },
     "strides must be whole elements"},
    {"weights narrower than the MLP", [](GraphSpec& g) { g.config["intermediate_size"] = 65; },
     "weight blob 'layers.0.mlp.gate_proj' has dims [64, 1536], expected [65, 1536]"},
    {"per-layer table of another size",
     [](GraphSpec& g) { g.config["vocab_size_per_layer_input"] = 4097; },
     "weight blob 'embed_tokens_per_layer' has dims"},
    {"per-layer width differs", [](GraphSpec& g) { g.config["hidden_size_per_layer_input"] = 8; },
     "weight blob 'embed_tokens_per_layer' has dims"},
    {"missing shared-layer source weights",
     [](GraphSpec& g) {
       // Layer 14 keeps K/V on paper but its inputs stay: make 16 layers keep K/V.
       g.config["num_kv_shared_layers"] = 4;
       g.inputs.insert(g.inputs.begin() + 20,
                       TensorDesc::Dense("k", NQ_DNN_TYPE_INT8, {4096, 256}));
       g.inputs.push_back(TensorDesc::Dense("v", NQ_DNN_TYPE_INT8, {4096, 256}));
       g.outputs.insert(g.outputs.begin() + 16,
                        TensorDesc::Dense("k", NQ_DNN_TYPE_INT8, {g.outputs[1].dims[0], 256}));
       g.outputs.push_back(TensorDesc::Dense("v", NQ_DNN_TYPE_INT8, {g.outputs[1].dims[0], 256}));
     },
     "missing weight blob 'layers.15.self_attn.k_norm'"},
};

TEST(Gemma4TextKindTest, AcceptsTheSyntheticGraphs) {
  for (const char* name : {"prefill", "decode"}) {
    std::unique_ptr<standin::GraphKernel> kernel;
    const standin::Status s =
        standin::CreateGemma4TextKernel({Tiny().Spec(name), Tiny().store()}, &kernel);
    EXPECT_TRUE(s.ok()) << name << ": " << s.ToString();
    EXPECT_NE(kernel, nullptr);
  }
}

TEST(Gemma4TextKindTest, RefusesWhatDoesNotFit) {
  for (const RefusalCase& c : kRefusals) {
    GraphSpec spec = Tiny().Spec("decode");
    c.change(spec);
    std::unique_ptr<standin::GraphKernel> kernel;
    const standin::Status s = standin::CreateGemma4TextKernel({spec, Tiny().store()}, &kernel);
    EXPECT_EQ(s.code(), standin::ErrorCode::kGraphRejected) << c.name;
    EXPECT_NE(s.detail().find(c.detail), std::string::npos) << c.name << ": " << s.detail();
    EXPECT_EQ(kernel, nullptr) << c.name;
  }
}

// Runs the graph of `spec` on `inputs`; returns the outputs.
std::vector<std::vector<unsigned char>> RunGraph(
    standin::GraphKernel& kernel, const GraphSpec& spec,
    const std::vector<std::vector<unsigned char>>& inputs, standin::ThreadPool& pool) {
  std::vector<std::vector<unsigned char>> outputs;
  std::vector<standin::ConstTensorBuffer> in;
  std::vector<standin::TensorBuffer> out;
  for (const TensorDesc& d : spec.outputs) outputs.emplace_back(d.aligned_bytes, 0);
  for (size_t i = 0; i < inputs.size(); ++i) in.push_back({&spec.inputs[i], inputs[i].data()});
  for (size_t i = 0; i < outputs.size(); ++i) out.push_back({&spec.outputs[i], outputs[i].data()});
  EXPECT_TRUE(kernel.Run(standin::RunContext{in, out, pool}).ok());
  return outputs;
}

// Whatever ids and positions hold, a run stays in bounds (the ASan build
// checks the reads) and its results depend only on the columns the masks
// allow: rewriting every forbidden cache row leaves all outputs unchanged.
TEST(Gemma4TextKindTest, ForbiddenColumnsAreNotReadAndAnyIdIsSafe) {
  const GraphSpec& spec = Tiny().Spec("decode");
  std::unique_ptr<standin::GraphKernel> kernel;
  ASSERT_TRUE(standin::CreateGemma4TextKernel({spec, Tiny().store()}, &kernel).ok());
  standin::ThreadPool pool(2);
  struct Case {
    int64_t id;
    int32_t position;
  };
  const Case cases[] = {{0, 0},
                        {4095, 17},
                        {4096, 4095},
                        {262143, -5},
                        {-1, 1 << 30},
                        {INT64_MIN, INT32_MIN},
                        {INT64_MAX, INT32_MAX}};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(-127, 127);
  for (const Case& c : cases) {
    std::vector<std::vector<unsigned char>> inputs;
    for (const TensorDesc& d : spec.inputs) inputs.emplace_back(d.aligned_bytes, 0);
    auto* hidden = reinterpret_cast<float*>(inputs[0].data());
    for (int j = 0; j < 1536; ++j) hidden[j] = static_cast<float>(byte(rng)) / 64.0f;
    std::memcpy(inputs[1].data(), &c.id, sizeof(c.id));
    std::memcpy(inputs[2].data(), &c.position, sizeof(c.position));
    // Allowed: every tenth column and the token's own (4095); sliding: the last 300.
    auto* full = reinterpret_cast<int16_t*>(inputs[3].data());
    auto* sliding = reinterpret_cast<int16_t*>(inputs[4].data());
    for (int col = 0; col < 4096; ++col) {
      full[col] = col % 10 == 0 || col == 4095 ? 0 : -32768;
      sliding[col] = col >= 4096 - 300 ? 0 : -32768;
    }
    for (size_t i = 5; i < inputs.size(); ++i) {
      for (unsigned char& b : inputs[i]) b = static_cast<unsigned char>(byte(rng));
    }
    const auto first = RunGraph(*kernel, spec, inputs, pool);
    // Rewrite the rows of every forbidden column. With one row per run,
    // column c is cache row c + 1; full layers read columns % 10 == 0 and
    // sliding layers the last 300, so only rows in neither set are free.
    for (size_t i = 5; i < inputs.size(); ++i) {
      const int64_t stride = spec.inputs[i].strides[0];
      for (int col = 0; col < 4095; ++col) {
        const bool full_layer = spec.inputs[i].dims[1] == 512;
        const bool allowed = full_layer ? col % 10 == 0 : col >= 4096 - 300;
        if (allowed) continue;
        std::memset(inputs[i].data() + (col + 1) * stride, 0x7F, spec.inputs[i].dims[1]);
      }
    }
    const auto second = RunGraph(*kernel, spec, inputs, pool);
    for (size_t o = 0; o < first.size(); ++o) {
      EXPECT_EQ(first[o], second[o]) << "output " << o << " id " << c.id;
    }
    // The logits are finite values, not saturated everywhere.
    const auto* logits = reinterpret_cast<const int16_t*>(first[0].data());
    int distinct = 0;
    for (int v = 1; v < 4096; ++v) distinct += logits[v] != logits[0];
    EXPECT_GT(distinct, 100) << "id " << c.id;
  }
}

// A chunk of fewer tokens than the graph has rows is filled up as the host
// does: the padding rows repeat the last token's position and mask. Its token
// rows come out as the same rows of a full chunk, and the rows left out are
// zeros. 3 tokens: fewer than the smallest number of rows computed. The
// products and the attention tile their float sums by the rows of the run,
// so a value near a rounding boundary can land one int8 or int16 step away
// (1 step measured); as in the reference test, 20 layers may carry such a
// step a few steps further in the logits.
TEST(Gemma4TextKindTest, PaddingRowsAreLeftOutAndTokenRowsKeepTheirValues) {
  const GraphSpec& spec = Tiny().Spec("prefill");
  std::unique_ptr<standin::GraphKernel> kernel;
  ASSERT_TRUE(standin::CreateGemma4TextKernel({spec, Tiny().store()}, &kernel).ok());
  standin::ThreadPool pool(2);
  const int rows = static_cast<int>(spec.inputs[0].dims[0]);
  const int columns = static_cast<int>(spec.inputs[3].dims[1]);
  const int start = 40;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(-127, 127);
  std::uniform_int_distribution<int64_t> id(0, 4095);
  auto row = [&](std::vector<unsigned char>& buffer, size_t input, int r) {
    return buffer.data() + r * spec.inputs[input].strides[0];
  };
  std::vector<std::vector<unsigned char>> full;
  for (const TensorDesc& d : spec.inputs) full.emplace_back(d.aligned_bytes, 0);
  for (size_t i = 5; i < full.size(); ++i) {
    for (unsigned char& b : full[i]) b = static_cast<unsigned char>(byte(rng));
  }
  // Host layout: the chunk's own columns last, after the `start` earlier ones.
  const int base = columns - rows - start;
  auto fill_row = [&](std::vector<std::vector<unsigned char>>& in, int r, int token) {
    const int32_t position = start + token;
    std::memcpy(row(in[2], 2, r), &position, sizeof(position));
    for (size_t m : {size_t{3}, size_t{4}}) {
      auto* mask = reinterpret_cast<int16_t*>(row(in[m], m, r));
      for (int col = 0; col < columns; ++col) {
        mask[col] = col >= base && col <= base + start + token ? 0 : -32768;
      }
    }
  };
  for (int r = 0; r < rows; ++r) {
    auto* hidden = reinterpret_cast<float*>(row(full[0], 0, r));
    for (int j = 0; j < 1536; ++j) hidden[j] = static_cast<float>(byte(rng)) / 64.0f;
    const int64_t token_id = id(rng);
    std::memcpy(row(full[1], 1, r), &token_id, sizeof(token_id));
    fill_row(full, r, r);
  }
  const auto want = RunGraph(*kernel, spec, full, pool);
  for (const int tokens : {3, 100}) {
    std::vector<std::vector<unsigned char>> padded = full;
    for (int r = tokens; r < rows; ++r) fill_row(padded, r, tokens - 1);
    const auto got = RunGraph(*kernel, spec, padded, pool);
    for (size_t o = 0; o < got.size(); ++o) {
      const TensorDesc& d = spec.outputs[o];
      const bool logits = o == 0;  // int16; the new key and value rows are int8
      auto value = [&](const std::vector<unsigned char>& out, int r, int64_t v) {
        const unsigned char* p = out.data() + r * d.strides[0];
        return logits ? int{reinterpret_cast<const int16_t*>(p)[v]}
                      : int{reinterpret_cast<const int8_t*>(p)[v]};
      };
      int steps = 0;
      for (int r = 0; r < tokens; ++r) {
        for (int64_t v = 0; v < d.dims[1]; ++v) {
          steps = std::max(steps, std::abs(value(got[o], r, v) - value(want[o], r, v)));
        }
      }
      EXPECT_LE(steps, logits ? 8 : 2) << tokens << " tokens, output " << o;
      bool zeros = true;
      for (int r = std::max(tokens, 8); r < rows; ++r) {
        for (int64_t v = 0; v < d.dims[1]; ++v) zeros = zeros && value(got[o], r, v) == 0;
      }
      EXPECT_TRUE(zeros) << tokens << " tokens, output " << o << ": padding rows not zero";
    }
  }
}

}  // namespace
}  // namespace gemma4
