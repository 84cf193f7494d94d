// Checks the "gemma4_text" graph kind against the independent numpy
// reference (reference/gemma4_text.py) on the tiny synthetic model:
// both compute the same runs and must agree on the new key/value rows (within
// one int8 step), the logits (within a small tolerance) and the arg-max.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/kinds/gemma4/synth_text_model.h"
#include "platform/npu/kinds/gemma4/testing/text_graphs.h"
#include "platform/npu/runtime/thread_pool.h"
#include "platform/npu/testing/temp_dir.h"

namespace gemma4 {
namespace {

using standin::ConstTensorBuffer;
using standin::TempDir;
using standin::TensorBuffer;
using standin::TensorDesc;
using standin::TextGraph;
using standin::TextGraphs;

class TinyModel {
 public:
  TinyModel() {
    path_ = dir_.File("text.nqm");
    standin::Status s = WriteSynthTextModel(SynthPreset::kTiny, 7, path_);
    if (!s.ok()) throw std::runtime_error(s.ToString());
    s = TextGraphs::Open(path_, /*verify_blob_checksums=*/true, &graphs_);
    if (!s.ok()) throw std::runtime_error(s.ToString());
  }
  const std::string& path() const { return path_; }
  TextGraph* Graph(const std::string& name) { return graphs_->Find(name); }

 private:
  TempDir dir_;
  std::string path_;
  std::unique_ptr<TextGraphs> graphs_;
};

// Written once per test binary; removed when it exits.
TinyModel& Tiny() {
  static TinyModel model;
  return model;
}

// The buffers of one run, laid out as the graph's descriptors say.
struct Buffers {
  explicit Buffers(const standin::GraphSpec& spec) : spec(spec) {
    for (const TensorDesc& d : spec.inputs) inputs.emplace_back(d.aligned_bytes, 0);
    for (const TensorDesc& d : spec.outputs) outputs.emplace_back(d.aligned_bytes, 0xA5);
  }
  template <typename T>
  T* InRow(size_t input, size_t row) {
    return reinterpret_cast<T*>(inputs[input].data() + row * spec.inputs[input].strides[0]);
  }
  template <typename T>
  const T* OutRow(size_t output, size_t row) const {
    return reinterpret_cast<const T*>(outputs[output].data() +
                                      row * spec.outputs[output].strides[0]);
  }
  void Run(const TextGraph& graph, standin::ThreadPool& pool) {
    std::vector<ConstTensorBuffer> in;
    std::vector<TensorBuffer> out;
    for (size_t i = 0; i < inputs.size(); ++i) in.push_back({&spec.inputs[i], inputs[i].data()});
    for (size_t i = 0; i < outputs.size(); ++i) {
      out.push_back({&spec.outputs[i], outputs[i].data()});
    }
    const standin::Status s = graph.kernel->Run(standin::RunContext{in, out, pool});
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  const standin::GraphSpec& spec;
  std::vector<std::vector<unsigned char>> inputs;
  std::vector<std::vector<unsigned char>> outputs;
};

struct RunCase {
  const char* name;
  const char* graph;
  int start;             // position of the first row
  int valid;             // rows that are real tokens; the rest are padding
  double forbid;         // share of otherwise allowed columns forbidden
  bool sliding_blocked;  // every sliding-mask column forbidden
  int64_t odd_id;        // an id outside the tiny vocabulary, put in row 0
  int logit_steps;       // largest logit difference allowed, in int16 steps
};

// The decode graph rounds the activations of its int8 products to int16 and
// the reference does the same, but an activation within float32 noise of a
// rounding boundary can round one step differently in each. Deep in the
// window the random caches make attention peaky, and 20 layers amplify a
// relative change of the input about 150 times (a 1e-6 change moves the
// reference's own logits by 0.4 steps), so the few such one-step differences
// add up to tens of logit steps there (27 measured); elsewhere they stay
// within a few.
const RunCase kCases[] = {
    {"prefill_first_chunk", "prefill", 0, 256, 0.0, false, 1, 8},
    {"decode_first_token", "decode", 0, 1, 0.0, false, 5, 8},
    {"decode_deep_in_window", "decode", 3500, 1, 0.1, false, 4096 + 77, 64},
    {"decode_beyond_window", "decode", 5000, 1, 0.0, false, 262143, 8},
    {"decode_sliding_all_forbidden", "decode", 100, 1, 0.0, true, -3, 8},
    {"prefill_with_padding", "prefill", 768, 200, 0.05, false, 300000, 8},
};

// Fills the inputs as the host does (host mask layout, positions of padding
// rows repeating the last valid one), with random hidden states, random ids,
// random cache rows everywhere and some extra forbidden or biased columns.
void FillInputs(const RunCase& c, int rows, std::mt19937& rng, Buffers& b) {
  std::normal_distribution<float> normal(0.0f, 1.2f);
  std::uniform_int_distribution<int> id_dist(0, 4095);
  std::uniform_int_distribution<int> i8(-127, 127);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int r = 0; r < rows; ++r) {
    float* h = b.InRow<float>(kHiddenInput, r);
    for (int j = 0; j < kHiddenSize; ++j) h[j] = normal(rng);
    *b.InRow<int64_t>(kIdsInput, r) = r == 0 ? c.odd_id : (r < c.valid ? id_dist(rng) : 0);
    *b.InRow<int32_t>(kPositionsInput, r) = c.start + std::min(r, std::max(c.valid - 1, 0));
  }
  const int total = std::min(c.start + c.valid, kMaskColumns);
  const int base = kMaskColumns - (rows - c.valid) - total;
  for (int r = 0; r < rows; ++r) {
    int16_t* full = b.InRow<int16_t>(kFullMaskInput, r);
    int16_t* sliding = b.InRow<int16_t>(kSlidingMaskInput, r);
    std::fill_n(full, kMaskColumns, int16_t{-32768});
    std::fill_n(sliding, kMaskColumns, int16_t{-32768});
    const int j = std::min(c.start + r, total - 1);
    const int self = base + j;  // the row's own column (padding rows: the last valid one)
    for (int col = base; col <= base + j; ++col) {
      const bool keep = col == self || unit(rng) >= c.forbid;
      if (!keep) continue;
      // A few allowed columns carry a small additive bias instead of 0.
      const int16_t bias = unit(rng) < 0.05 ? static_cast<int16_t>(-1 - (col % 3)) : 0;
      full[col] = bias;
      if (!c.sliding_blocked && col >= base + std::max(j - (kSlidingWindow - 1), 0)) {
        sliding[col] = bias;
      }
    }
  }
  for (int i = 0; i < 2 * kKvLayers; ++i) {
    std::vector<unsigned char>& cache = b.inputs[kFirstKeyCacheInput + i];
    for (unsigned char& byte : cache) byte = static_cast<unsigned char>(i8(rng));
  }
}

template <typename T>
void WriteRaw(const std::string& path, const T* data, size_t count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
}

template <typename T>
std::vector<T> ReadRaw(const std::string& path) {
  const std::vector<unsigned char> bytes = standin::ReadFileBytes(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Writes the inputs densely for the reference, runs it, and returns false
// if it failed.
bool RunReference(const std::string& graph, int rows, Buffers& b, const TempDir& dir) {
  std::vector<float> hidden;
  std::vector<int64_t> ids;
  std::vector<int32_t> positions;
  std::vector<int16_t> full, sliding;
  for (int r = 0; r < rows; ++r) {
    const float* h = b.InRow<float>(kHiddenInput, r);
    hidden.insert(hidden.end(), h, h + kHiddenSize);
    ids.push_back(*b.InRow<int64_t>(kIdsInput, r));
    positions.push_back(*b.InRow<int32_t>(kPositionsInput, r));
    const int16_t* full_row = b.InRow<int16_t>(kFullMaskInput, r);
    full.insert(full.end(), full_row, full_row + kMaskColumns);
    const int16_t* sliding_row = b.InRow<int16_t>(kSlidingMaskInput, r);
    sliding.insert(sliding.end(), sliding_row, sliding_row + kMaskColumns);
  }
  WriteRaw(dir.File("hidden.bin"), hidden.data(), hidden.size());
  WriteRaw(dir.File("ids.bin"), ids.data(), ids.size());
  WriteRaw(dir.File("positions.bin"), positions.data(), positions.size());
  WriteRaw(dir.File("full_mask.bin"), full.data(), full.size());
  WriteRaw(dir.File("sliding_mask.bin"), sliding.data(), sliding.size());
  for (int i = 0; i < kKvLayers; ++i) {
    for (int kv = 0; kv < 2; ++kv) {
      std::vector<int8_t> cache;
      for (int row = 0; row < kKvWindow; ++row) {
        const int8_t* p = b.InRow<int8_t>(kFirstKeyCacheInput + kv * kKvLayers + i, row);
        cache.insert(cache.end(), p, p + kHeadDims[i]);
      }
      WriteRaw(dir.File((kv == 0 ? "k_cache_" : "v_cache_") + std::to_string(i) + ".bin"),
               cache.data(), cache.size());
      // The graph's own new rows, for the reference's attention to read: a
      // row that rounded one step differently would otherwise feed a
      // different value into every later layer, and the logits would compare
      // the rounding, not the arithmetic. The rows themselves are compared
      // with the reference's own.
      std::vector<int8_t> attend;
      for (int row = 0; row < rows; ++row) {
        const int8_t* p = b.OutRow<int8_t>(kFirstNewKeyOutput + kv * kKvLayers + i, row);
        attend.insert(attend.end(), p, p + kHeadDims[i]);
      }
      WriteRaw(dir.File((kv == 0 ? "k_attend_" : "v_attend_") + std::to_string(i) + ".bin"),
               attend.data(), attend.size());
    }
  }
  const std::string command = "/usr/bin/python3 " TARN_REFERENCE_DIR "/gemma4_text.py '" +
                              Tiny().path() + "' " + graph + " '" + dir.path() + "'";
  return std::system(command.c_str()) == 0;
}

TEST(Gemma4TextReferenceTest, GraphMatchesNumpyReference) {
  standin::ThreadPool pool(2);
  for (const RunCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TextGraph* graph = Tiny().Graph(c.graph);
    ASSERT_NE(graph, nullptr);
    const int rows = static_cast<int>(graph->spec->inputs[kHiddenInput].dims[0]);
    const int vocab = static_cast<int>(graph->spec->outputs[kLogitsOutput].dims[1]);
    Buffers b(*graph->spec);
    std::mt19937 rng(static_cast<uint32_t>(c.start * 31 + c.valid));
    FillInputs(c, rows, rng, b);
    b.Run(*graph, pool);
    TempDir dir;
    ASSERT_TRUE(RunReference(c.graph, rows, b, dir));

    for (int i = 0; i < 2 * kKvLayers; ++i) {
      const int layer = i % kKvLayers;
      const std::vector<int8_t> ref = ReadRaw<int8_t>(
          dir.File((i < kKvLayers ? "k_new_" : "v_new_") + std::to_string(layer) + ".bin"));
      ASSERT_EQ(ref.size(), static_cast<size_t>(rows * kHeadDims[layer]));
      // Padding rows are not computed: their outputs are exactly zero.
      int max_diff = 0;
      int nonzero_padding = 0;
      for (int r = 0; r < rows; ++r) {
        const int8_t* got = b.OutRow<int8_t>(kFirstNewKeyOutput + i, r);
        for (int j = 0; j < kHeadDims[layer]; ++j) {
          if (r < c.valid) {
            max_diff = std::max(max_diff, std::abs(got[j] - ref[r * kHeadDims[layer] + j]));
          } else {
            nonzero_padding += got[j] != 0;
          }
        }
      }
      EXPECT_LE(max_diff, 1) << (i < kKvLayers ? "keys" : "values") << " of layer " << layer;
      EXPECT_EQ(nonzero_padding, 0) << (i < kKvLayers ? "keys" : "values") << " of layer "
                                    << layer << ": padding rows";
    }

    const std::vector<int16_t> ref_logits = ReadRaw<int16_t>(dir.File("logits.bin"));
    const std::vector<double> ref_float = ReadRaw<double>(dir.File("logits_f.bin"));
    ASSERT_EQ(ref_logits.size(), static_cast<size_t>(rows * vocab));
    int max_step = 0;
    double spread = 0.0;
    for (int r = 0; r < rows; ++r) {
      const int16_t* got = b.OutRow<int16_t>(kLogitsOutput, r);
      if (r >= c.valid) {
        EXPECT_EQ(*std::max_element(got, got + vocab), 0) << "padding row " << r;
        EXPECT_EQ(*std::min_element(got, got + vocab), 0) << "padding row " << r;
        continue;
      }
      const double* ref = &ref_float[static_cast<size_t>(r) * vocab];
      int best = 0;
      for (int v = 0; v < vocab; ++v) {
        max_step = std::max(max_step, std::abs(got[v] - ref_logits[r * vocab + v]));
        if (got[v] > got[best]) best = v;
        spread += ref[v] * ref[v];
      }
      // Arg-max equal unless the reference's top two are closer than the
      // tolerance allows to tell apart.
      const int ref_best = static_cast<int>(std::max_element(ref, ref + vocab) - ref);
      if (best != ref_best) {
        EXPECT_LT(std::fabs(ref[best] - ref[ref_best]), c.logit_steps * kLogitScale) << "row " << r;
      }
    }
    EXPECT_LE(max_step, c.logit_steps) << "largest logit difference in int16 steps";
    // The synthetic logits are spread (neither flat nor saturated at the cap).
    const double rms = std::sqrt(spread / (static_cast<double>(c.valid) * vocab));
    EXPECT_GT(rms, 0.5);
    EXPECT_LT(rms, 15.0);
  }
}

}  // namespace
}  // namespace gemma4
