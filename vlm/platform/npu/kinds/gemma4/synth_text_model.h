// Synthetic Gemma 4 text decoders for tests and benchmarks: a model file with
// the "prefill" and "decode" graphs of kind "gemma4_text" and deterministic
// random weights of sensible scale, and the host's matching token embedding
// table. Pure functions of (preset, seed); thread-compatible.
#ifndef VLM_PLATFORM_NPU_KINDS_GEMMA4_SYNTH_TEXT_MODEL_H_
#define VLM_PLATFORM_NPU_KINDS_GEMMA4_SYNTH_TEXT_MODEL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/npu/api/status.h"
#include "platform/npu/container/model_format.h"

namespace gemma4 {

// "tiny": the E2B structure cut down for tests: the 15 key/value layers and
// cache rows the host requires plus 5 shared layers (sliding and full), two
// query heads, MLP width 64, per-layer width 16, logits over the first 4096
// ids; the weight types vary between layers (float32, float16, bfloat16,
// int8). "e2b": the published E2B shapes, int8 for every large matrix.
enum class SynthPreset { kTiny, kE2b };

// "tiny" or "e2b"; false for anything else.
bool ParseSynthPreset(std::string_view name, SynthPreset* preset);

// Writes the text model file to `path` (written beside it and renamed into
// place, so a failure leaves nothing behind).
standin::Status WriteSynthTextModel(SynthPreset preset, uint64_t seed, const std::string& path);

// Writes the host's token embedding table to `path`: float16 [262144, 1536],
// 805,306,368 bytes, each row the model's embed_tokens row (dequantised)
// multiplied by the embedding scale (sqrt(1536) rounded to bfloat16, 39.25).
// Ids beyond the model's vocabulary (tiny) get random rows of the same scale.
standin::Status WriteSynthEmbeddings(SynthPreset preset, uint64_t seed, const std::string& path);

}  // namespace gemma4

#endif  // VLM_PLATFORM_NPU_KINDS_GEMMA4_SYNTH_TEXT_MODEL_H_
