/*
 * Turns the JSON configuration of a text graph into a checked Gemma4TextConfig and derives sizes
 * from it. ParseGemma4TextConfig fills a local copy through GetInt and GetNumber, stops at the
 * first bad member and moves the copy to the caller at the end, so a rejected configuration leaves
 * *out untouched. Order matters: the layer count bounds later members, and KvSource works only
 * once num_kv_shared_layers and full_attention are filled.
 */
#include "platform/npu/kinds/gemma4/gemma4_text_config.h"

#include <cmath>
#include <string>

#include "platform/npu/kinds/graph_kind.h"

namespace standin {
namespace {

using nlohmann::json;

// Upper bounds keep every derived size and product far from overflow; they
// are generous for any model of this structure.
constexpr int64_t kMaxWidth = int64_t{1} << 16;
constexpr int64_t kMaxLayers = 256;
// For example, 2^24 rows of 2^16 values make 2^40, far inside int64_t.
constexpr int64_t kMaxVocab = int64_t{1} << 24;
constexpr int64_t kMaxHeadDim = 1024;  // the attention kernel's limit

// Accepts lo and hi themselves and writes *out only on success. A value written as 1536.0 is
// refused, because the JSON library holds it as a float.
Status GetInt(const json& config, const char* key, int64_t lo, int64_t hi, int64_t* out) {
  auto it = config.find(key);
  if (it == config.end()) return RejectGraph(std::string("config lacks \"") + key + "\"");
  if (!it->is_number_integer())
    return RejectGraph(std::string("\"") + key + "\" is not an integer");
  // An unsigned value above the int64_t range turns negative here and then fails the check against
  // lo, which is 0 or more in each call.
  const int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) {
    return RejectGraph(std::string("\"") + key + "\" is " + std::to_string(v) + ", outside [" +
                       std::to_string(lo) + ", " + std::to_string(hi) + "]");
  }
  *out = v;
  return Status::Ok();
}

// A finite number in (lo, hi] (or [lo, hi] when lo_inclusive).
Status GetNumber(const json& config, const char* key, double lo, double hi, bool lo_inclusive,
                 double* out) {
  auto it = config.find(key);
  if (it == config.end()) return RejectGraph(std::string("config lacks \"") + key + "\"");
  if (!it->is_number()) return RejectGraph(std::string("\"") + key + "\" is not a number");
  const double v = it->get<double>();
  const bool above = lo_inclusive ? v >= lo : v > lo;
  if (!std::isfinite(v) || !above || v > hi) {
    return RejectGraph(std::string("\"") + key + "\" is out of range");
  }
  *out = v;
  return Status::Ok();
}

}  // namespace

int64_t Gemma4TextConfig::KvSource(int64_t layer) const {
  if (!IsShared(layer)) return layer;
  // Walks down from the last layer with its own keys and values. With types S S F S S F and two
  // shared layers, KvLayers() is 4: layer 4 takes 3 and layer 5 takes 2. A result of -1 means no
  // match, which parsing rejects.
  for (int64_t s = KvLayers() - 1; s >= 0; --s) {
    if (full_attention[s] == full_attention[layer]) return s;
  }
  return -1;
}

int64_t Gemma4TextConfig::FullRopeAngles() const {
  // A factor of 0.25 with a head of 512 gives 0.25 * 512 / 2 = 64 pairs; a factor of at most 1
  // keeps the count within half the head.
  return static_cast<int64_t>(
      std::floor(partial_rotary_factor_full * static_cast<double>(global_head_dim) / 2.0));
}

Status ParseGemma4TextConfig(const json& config, Gemma4TextConfig* out) {
  if (!config.is_object()) return RejectGraph("config is not an object");
  Gemma4TextConfig c;
  STANDIN_RETURN_IF_ERROR(GetInt(config, "hidden_size", 1, kMaxWidth, &c.hidden_size));
  STANDIN_RETURN_IF_ERROR(GetInt(config, "num_hidden_layers", 1, kMaxLayers, &c.num_hidden_layers));
  STANDIN_RETURN_IF_ERROR(GetInt(config, "num_attention_heads", 1, 256, &c.num_attention_heads));
  int64_t kv_heads = 0;
  // Both bounds are 1: the member must be present and equal 1, and its value is not stored.
  STANDIN_RETURN_IF_ERROR(GetInt(config, "num_key_value_heads", 1, 1, &kv_heads));
  STANDIN_RETURN_IF_ERROR(GetInt(config, "head_dim", 2, kMaxHeadDim, &c.head_dim));
  STANDIN_RETURN_IF_ERROR(GetInt(config, "global_head_dim", 2, kMaxHeadDim, &c.global_head_dim));
  if (c.head_dim % 2 != 0 || c.global_head_dim % 2 != 0)
    return RejectGraph("head sizes must be even");
  STANDIN_RETURN_IF_ERROR(GetInt(config, "intermediate_size", 1, kMaxWidth, &c.intermediate_size));
  auto wide = config.find("use_double_wide_mlp");
  if (wide == config.end() || !wide->is_boolean()) {
    return RejectGraph("\"use_double_wide_mlp\" must be true or false");
  }
  c.use_double_wide_mlp = wide->get<bool>();
  // The upper bound leaves at least one layer with its own keys and values, so KvLayers() is never
  // below 1 after parsing.
  STANDIN_RETURN_IF_ERROR(
      GetInt(config, "num_kv_shared_layers", 0, c.num_hidden_layers - 1, &c.num_kv_shared_layers));
  auto types = config.find("layer_types");
  // The size match is what lets full_attention be indexed by any layer from 0 to num_hidden_layers
  // - 1.
  if (types == config.end() || !types->is_array() ||
      static_cast<int64_t>(types->size()) != c.num_hidden_layers) {
    return RejectGraph("\"layer_types\" must list one type per layer");
  }
  for (const json& t : *types) {
    // An element that is not a string compares unequal to both names and is refused too.
    if (t == "full_attention") {
      c.full_attention.push_back(true);
    } else if (t == "sliding_attention") {
      c.full_attention.push_back(false);
    } else {
      return RejectGraph(
          "\"layer_types\" holds an unknown type (expected \"full_attention\" or "
          "\"sliding_attention\")");
    }
  }
  for (int64_t i = c.KvLayers(); i < c.num_hidden_layers; ++i) {
    if (c.KvSource(i) < 0) {
      return RejectGraph("shared layer " + std::to_string(i) +
                         " has no earlier non-shared layer of its attention type");
    }
  }
  STANDIN_RETURN_IF_ERROR(
      GetInt(config, "hidden_size_per_layer_input", 1, 4096, &c.hidden_size_per_layer_input));
  STANDIN_RETURN_IF_ERROR(GetInt(config, "vocab_size", 1, kMaxVocab, &c.vocab_size));
  STANDIN_RETURN_IF_ERROR(
      GetInt(config, "vocab_size_per_layer_input", 1, kMaxVocab, &c.vocab_size_per_layer_input));
  // Receives the double for members stored as float, which GetNumber cannot write directly.
  double v = 0.0;
  STANDIN_RETURN_IF_ERROR(GetNumber(config, "rms_norm_eps", 0.0, 1.0, false, &v));
  c.rms_norm_eps = static_cast<float>(v);
  STANDIN_RETURN_IF_ERROR(
      GetNumber(config, "rope_theta_sliding", 1.0, 1e12, true, &c.rope_theta_sliding));
  STANDIN_RETURN_IF_ERROR(
      GetNumber(config, "rope_theta_full", 1.0, 1e12, true, &c.rope_theta_full));
  STANDIN_RETURN_IF_ERROR(GetNumber(config, "partial_rotary_factor_full", 0.0, 1.0, false,
                                    &c.partial_rotary_factor_full));
  STANDIN_RETURN_IF_ERROR(GetNumber(config, "final_logit_softcapping", 0.0, 1e6, true, &v));
  c.final_logit_softcapping = static_cast<float>(v);
  STANDIN_RETURN_IF_ERROR(GetNumber(config, "logits_scale", 0.0, 1e6, false, &v));
  c.logits_scale = static_cast<float>(v);
  // A value of 0 passes and means no cap, while a cap such as 5e-7 is refused.
  if (c.final_logit_softcapping > 0.0f && !(c.final_logit_softcapping > 1e-6f)) {
    return RejectGraph("\"final_logit_softcapping\" is too small");
  }
  *out = std::move(c);
  return Status::Ok();
}

}  // namespace standin
