// The Gemma 4 text decoder on the NPU: the "prefill" (256 rows per run) and
// "decode" (1 row per run) graphs of one model file, sharing the int8 KV
// cache in place, with the host-side inputs of every run (hidden states, ids,
// positions, full and sliding-window masks) and greedy generation over a
// session whose keys and values stay in the cache. The graphs' tensors,
// sizes and end ids are the graph contract's
// (platform/npu/gemma4_graph_contract.h, whose names this header brings in).
//
// Owns the loaded model, every tensor buffer, the embedding table and the
// cache. Thread-compatible: the single inference lease serialises all calls.
#ifndef VLM_ENGINE_TEXT_ENGINE_H_
#define VLM_ENGINE_TEXT_ENGINE_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/kv_cache.h"
#include "engine/model_io.h"
#include "engine/token_embeddings.h"
#include "platform/npu/api/dnn.h"
#include "platform/npu/gemma4_graph_contract.h"

namespace gemma4 {

// What a prefill run's host-side inputs would be, built without the device.
struct PrefillChunkInputs {
  std::vector<int64_t> ids;         // [rows] padded with 0, 249560 replaced by 0
  std::vector<int32_t> positions;   // [rows]
  std::vector<float> hidden;        // [rows, 1536] embeddings
  std::vector<float> full_mask;     // [rows, 4096] 0 or -32768
  std::vector<float> sliding_mask;  // [rows, 4096]
};

struct BenchmarkResult {
  double load_ms = 0;
  double prefill_ms = 0;
  double decode_ms = 0;
  int32_t decode_tokens = 0;
  double tokens_per_second = 0;
};

// Called with every generated id; returning false stops generation.
using TokenCallback = std::function<bool(int64_t)>;

class TextEngine {
 public:
  // Loads the embeddings, then the model file with its two graphs, and puts
  // the cache's buffers into both graphs' key/value inputs. Throws the first
  // error met (embeddings, "DNN error ... (load nqm)", graph opening, cache
  // allocation, or "text graph <name> does not fit the engine: <what>");
  // nothing stays allocated then.
  TextEngine(const std::string& model_path, const std::string& embeddings_path);
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  // ---- One run and its inputs -------------------------------------------

  // Masks over the 4096 cache columns as a run sees them: a chunk of `rows`
  // rows starting at position `start`, `valid` of them real. `mask` holds
  // rows x 4096 floats. `cache` and `evicted` do not change the result.
  static void BuildFullMask(const KvCache& cache, float* mask, int32_t evicted, int32_t start,
                            int32_t valid, int32_t rows);
  static void BuildSlidingMask(const KvCache& cache, float* mask, int32_t evicted, int32_t start,
                               int32_t valid, int32_t rows);
  // Rounds half away from zero and saturates to int16 (NaN gives 32767).
  static void QuantizeMask(const float* source, int16_t* destination, int32_t rows,
                           int32_t columns);
  static int64_t OutputRowStrideBytes(const nqDNNTensor& tensor);
  static bool IsEos(int64_t id) { return IsEndId(id); }
  // Arg-max of logits row `row` read as int16 (ties: lowest index).
  static int64_t ArgmaxLogits(const nqDNNTensor& logits, int32_t row);

  // Writes inputs 0 to 4 of a prefill run of `io` for chunk_ids at `start`,
  // `valid` rows real. prompt_hidden, when not null, holds at least
  // (start + valid) x 1536 floats whose rows replace the embeddings.
  void FillCommonInputs(ModelIo& io, std::span<const int64_t> chunk_ids, int32_t start,
                        int32_t valid, const float* prompt_hidden);
  // Writes inputs 0 to 4 of a decode step for `token` at `position`.
  void FillDecodeInputs(int64_t token, int32_t position);
  // Runs one prefill chunk (1 to 256 ids) at `start` (a chunk must end
  // within the 4096 mask columns) and appends its rows to the cache.
  void RunPrefillChunk(std::span<const int64_t> chunk_ids, int32_t start,
                       const float* prompt_hidden);
  // Feeds `token` at position_, appends its rows and returns the next id.
  int64_t RunDecodeStep(int64_t token);
  PrefillChunkInputs ExportPrefillChunk(std::span<const int64_t> chunk_ids, int32_t start,
                                        int32_t valid) const;

  // ---- Sessions and generation ------------------------------------------

  // Empties the session: cache zeroed, position_ = processed_ = 0.
  void ResetSession();
  std::vector<float> BuildPromptHidden(const std::vector<int64_t>& ids,
                                       const std::vector<float>& vision_features) const {
    return embeddings_.BuildPromptHidden(ids, vision_features);
  }
  // Prefills full_ids[from..] in chunks of up to 256 from position `from`.
  void PrefillSuffix(const std::vector<int64_t>& full_ids, int32_t from,
                     const std::vector<float>* prompt_hidden);
  // Prefills what the session has not processed (keeping the cached prefix
  // up to a multiple of 256), then decodes greedily until on_token returns
  // false, an end id appears or max_new_tokens ids were produced. Returns
  // full_ids followed by every produced id. Throws "prompt too long: <n>
  // tokens exceed the context of 4096" and "prompt_hidden size mismatch"
  // before any model work. If a model step fails, the session is reset
  // before the error propagates.
  std::vector<int64_t> ContinueGenerateStream(const std::vector<int64_t>& full_ids,
                                              int max_new_tokens, TokenCallback on_token,
                                              const std::vector<float>* prompt_hidden);
  std::vector<int64_t> ContinueGenerate(const std::vector<int64_t>& full_ids, int max_new_tokens,
                                        const std::vector<float>* prompt_hidden);
  std::vector<int64_t> GenerateStream(const std::vector<int64_t>& ids, int max_new_tokens,
                                      TokenCallback on_token);
  std::vector<int64_t> Generate(const std::vector<int64_t>& ids, int max_new_tokens);
  std::vector<int64_t> GenerateWithPromptEmbeddings(const std::vector<int64_t>& ids,
                                                    const std::vector<float>& prompt_hidden,
                                                    int max_new_tokens);
  // Keeps the oldest `keep` tokens of the session; returns how many it dropped.
  int32_t ContextShift(int32_t keep);
  BenchmarkResult Benchmark(const std::vector<int64_t>& ids, int max_tokens, int warmup_steps);

  double load_ms() const { return load_ms_; }
  int32_t position() const { return position_; }
  int32_t processed() const { return processed_; }
  const KvCache& kv_cache() const { return kv_cache_; }
  const TokenEmbeddings& embeddings() const { return embeddings_; }
  const ModelIo& prefill_io() const { return prefill_io_; }
  const ModelIo& decode_io() const { return decode_io_; }

 private:
  void SetupZeroCopyKv();
  void CheckGraphs() const;
  // Frees everything the engine holds on the device; safe on a partly built
  // engine.
  void ReleaseDevice() noexcept;
  int64_t FirstTokenFromPrefill() const;

  nqDNNPackedHandle packed_model_ = nullptr;
  ModelIo prefill_io_;
  ModelIo decode_io_;
  TokenEmbeddings embeddings_;
  KvCache kv_cache_;
  int32_t position_ = 0;   // position of the next token fed to the decode graph
  int32_t processed_ = 0;  // leading session tokens whose keys and values are cached
  double load_ms_ = 0;
  std::vector<float> decode_hidden_;    // [1536]
  std::vector<float> full_row_;         // [4096]
  std::vector<float> sliding_row_;      // [4096]
  std::vector<int16_t> full_row_q_;     // [4096]
  std::vector<int16_t> sliding_row_q_;  // [4096]
  // Scratch of prefill runs, kept between runs so a run allocates nothing.
  std::vector<int64_t> chunk_ids_;  // [256]
  std::vector<int32_t> chunk_positions_;
  std::vector<float> chunk_hidden_;    // [256, 1536]
  std::vector<float> chunk_mask_;      // [256, 4096]
  std::vector<int16_t> chunk_mask_q_;  // [256, 4096]
};

}  // namespace gemma4

#endif  // VLM_ENGINE_TEXT_ENGINE_H_
