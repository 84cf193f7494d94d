/*
 * Checks a checkpoint's config.json field by field against the constants the graphs are built
 * with, and fills a CheckpointConfig from it. ParseCheckpointConfig parses the text, checks the
 * top level, then hands the two sub-objects to ParseText and ParseVision. Both read through
 * Section, which ties a JSON object to its name so that a refusal can give the full dotted path.
 * The first field that does not fit ends the parse with its status. In ParseText the order
 * matters: the layer count fixes the shared-layer count, and the per-layer loop needs both.
 */
#include "tools/checkpoint_config.h"

#include <cmath>

#include "platform/npu/gemma4_graph_contract.h"

namespace gemma4 {
namespace {

using nlohmann::json;
using standin::ErrorCode;
using standin::Status;

Status Refuse(const std::string& field, const std::string& why) {
  return Status(ErrorCode::kGraphRejected, "config.json: " + field + " " + why);
}

// The member `key` of `section` (named `where` in messages).
class Section {
 public:
  // Keeps a reference to `j`, so the JSON object has to outlive the Section.
  Section(const json& j, std::string where) : j_(j), where_(std::move(where)) {}

  std::string Field(const std::string& key) const {
    return where_.empty() ? key : where_ + "." + key;
  }
  // A null member counts as absent. The readers below ask Has first because operator[] on a const
  // json is undefined for a missing key.
  bool Has(const std::string& key) const { return j_.contains(key) && !j_[key].is_null(); }

  Status Int(const std::string& key, int64_t lo, int64_t hi, int64_t* out) const {
    // A number written as 256.0 parses as a float and is refused here, although its value is
    // whole.
    if (!Has(key) || !j_[key].is_number_integer()) return Refuse(Field(key), "must be an integer");
    const int64_t v = j_[key].get<int64_t>();
    if (v < lo || v > hi) {
      // With lo equal to hi the message names the one accepted value; otherwise it gives the
      // range, as in "is 0; this service needs 1 to 64".
      return Refuse(Field(key), "is " + std::to_string(v) + "; this service needs " +
                                    (lo == hi ? std::to_string(lo)
                                              : std::to_string(lo) + " to " + std::to_string(hi)));
    }
    *out = v;
    return Status::Ok();
  }
  // An optional integer with a default.
  Status IntOr(const std::string& key, int64_t fallback, int64_t lo, int64_t hi,
               int64_t* out) const {
    // The fallback covers absence alone and is not compared with lo and hi; a present but wrong
    // value still goes to Int and is refused.
    if (!Has(key)) {
      *out = fallback;
      return Status::Ok();
    }
    return Int(key, lo, hi, out);
  }
  Status Number(const std::string& key, double* out) const {
    // Integers pass as well, so a theta written as 10000 is accepted.
    if (!Has(key) || !j_[key].is_number() || !std::isfinite(j_[key].get<double>())) {
      return Refuse(Field(key), "must be a finite number");
    }
    *out = j_[key].get<double>();
    return Status::Ok();
  }
  // Absent, null or false; `what` says what true would mean.
  Status FalseOrAbsent(const std::string& key, const std::string& what) const {
    // Anything present other than the boolean false is refused, numbers included: an
    // attn_logit_softcapping of 50.0 fails here.
    if (Has(key) && !(j_[key].is_boolean() && !j_[key].get<bool>())) {
      return Refuse(Field(key), "is set: " + what + " is not supported");
    }
    return Status::Ok();
  }
  Status StringIs(const std::string& key, const std::string& fallback,
                  const std::string& expected) const {
    // An absent, null or non-string member reads as `fallback`. The callers below pass the
    // expected value as the fallback, so leaving the field out is accepted.
    const std::string v = Has(key) && j_[key].is_string() ? j_[key].get<std::string>() : fallback;
    if (v != expected) {
      return Refuse(Field(key), "is \"" + v + "\"; only \"" + expected + "\" is supported");
    }
    return Status::Ok();
  }
  // The caller must have confirmed the key with Has.
  const json& Get(const std::string& key) const { return j_[key]; }

 private:
  const json& j_;
  std::string where_;
};

Status ParseText(const json& j, CheckpointConfig* c) {
  const Section t(j, "text_config");
  json& k = c->text;
  // Scratch for the checked integers. The next check overwrites it, so a value needed later is
  // copied out first, as `intermediate` is.
  int64_t v = 0;
  // Equal bounds pin a field to the constant the graphs are built with; wider bounds further down
  // mark what the model may choose itself.
  STANDIN_RETURN_IF_ERROR(t.Int("hidden_size", kHiddenSize, kHiddenSize, &v));
  k["hidden_size"] = v;
  STANDIN_RETURN_IF_ERROR(t.Int("vocab_size", kVocabSize, kVocabSize, &v));
  k["vocab_size"] = v;
  STANDIN_RETURN_IF_ERROR(t.IntOr("vocab_size_per_layer_input", kVocabSize, 1, kVocabSize, &v));
  k["vocab_size_per_layer_input"] = v;
  c->per_layer_vocab = v;
  STANDIN_RETURN_IF_ERROR(t.Int("hidden_size_per_layer_input", 256, 256, &v));
  k["hidden_size_per_layer_input"] = v;
  c->per_layer = v;
  // The lower bound keeps layers - kKvLayers, used below for the shared layers, from going
  // negative.
  STANDIN_RETURN_IF_ERROR(t.Int("num_hidden_layers", kKvLayers, 256, &c->layers));
  k["num_hidden_layers"] = c->layers;
  STANDIN_RETURN_IF_ERROR(t.Int("num_attention_heads", 1, 64, &c->heads));
  k["num_attention_heads"] = c->heads;
  STANDIN_RETURN_IF_ERROR(t.Int("num_key_value_heads", 1, 1, &v));
  k["num_key_value_heads"] = 1;
  // Checked but not written to the config object: a model may name this count as long as it is 1.
  if (t.Has("num_global_key_value_heads")) {
    STANDIN_RETURN_IF_ERROR(t.Int("num_global_key_value_heads", 1, 1, &v));
  }
  STANDIN_RETURN_IF_ERROR(t.Int("head_dim", kSlidingHeadDim, kSlidingHeadDim, &v));
  k["head_dim"] = v;
  STANDIN_RETURN_IF_ERROR(t.IntOr("global_head_dim", kFullHeadDim, kFullHeadDim, kFullHeadDim, &v));
  k["global_head_dim"] = v;
  STANDIN_RETURN_IF_ERROR(t.Int("intermediate_size", 1, 1 << 16, &v));
  k["intermediate_size"] = v;
  const int64_t intermediate = v;
  const bool wide = t.Has("use_double_wide_mlp") && t.Get("use_double_wide_mlp").is_boolean() &&
                    t.Get("use_double_wide_mlp").get<bool>();
  k["use_double_wide_mlp"] = wide;
  // The layers that do not share must number exactly kKvLayers. With 15 of those, a 35-layer model
  // has to declare 20 shared layers, and kv_layers below comes out as 15 again.
  STANDIN_RETURN_IF_ERROR(
      t.Int("num_kv_shared_layers", c->layers - kKvLayers, c->layers - kKvLayers, &v));
  k["num_kv_shared_layers"] = v;
  c->kv_layers = c->layers - v;

  // The length has to match before the loop indexes the list by layer.
  if (!t.Has("layer_types") || !t.Get("layer_types").is_array() ||
      static_cast<int64_t>(t.Get("layer_types").size()) != c->layers) {
    return Refuse("text_config.layer_types", "must list one type per layer");
  }
  const json& types = t.Get("layer_types");
  for (int64_t i = 0; i < c->layers; ++i) {
    const bool full = types[i] == "full_attention";
    if (!full && types[i] != "sliding_attention") {
      return Refuse("text_config.layer_types",
                    "holds an unknown type at layer " + std::to_string(i));
    }
    const int64_t hd = full ? kFullHeadDim : kSlidingHeadDim;
    // The first kKvLayers layers own caches whose head sizes are fixed in kHeadDims, so their
    // pattern must match it. Later layers may be of either type.
    if (i < kKvLayers && hd != kHeadDims[i]) {
      return Refuse("text_config.layer_types",
                    "makes key/value layer " + std::to_string(i) + " " +
                        (full ? "full" : "sliding") +
                        "; the service's caches need full attention exactly at layers 4, 9 "
                        "and 14 of the first 15");
    }
    // Appends, so `c` must arrive with empty vectors; ParseCheckpointConfig passes a new object.
    c->head_dims.push_back(hd);
    // Double width applies to the sharing layers alone. With an intermediate size of 8192 and 15
    // key/value layers, layers 0 to 14 get 8192 and layer 15 onward gets 16384.
    c->mlp_widths.push_back(wide && i >= c->kv_layers ? 2 * intermediate : intermediate);
  }
  k["layer_types"] = types;

  // The window is checked and then dropped, since the one accepted value is already the constant
  // kSlidingWindow.
  STANDIN_RETURN_IF_ERROR(
      t.IntOr("sliding_window", kSlidingWindow, kSlidingWindow, kSlidingWindow, &v));
  double eps = 0.0;
  STANDIN_RETURN_IF_ERROR(t.Number("rms_norm_eps", &eps));
  if (!(eps > 0.0 && eps < 1.0)) return Refuse("text_config.rms_norm_eps", "must be in (0, 1)");
  k["rms_norm_eps"] = eps;
  STANDIN_RETURN_IF_ERROR(
      t.StringIs("hidden_activation", "gelu_pytorch_tanh", "gelu_pytorch_tanh"));
  STANDIN_RETURN_IF_ERROR(t.FalseOrAbsent("attention_k_eq_v", "values equal to keys"));
  STANDIN_RETURN_IF_ERROR(t.FalseOrAbsent("enable_moe_block", "a mixture-of-experts block"));
  STANDIN_RETURN_IF_ERROR(t.FalseOrAbsent("attention_bias", "attention bias"));
  STANDIN_RETURN_IF_ERROR(
      t.FalseOrAbsent("use_bidirectional_attention", "bidirectional attention"));
  STANDIN_RETURN_IF_ERROR(t.FalseOrAbsent("attn_logit_softcapping", "an attention soft-cap"));
  // Leaving the field out counts as tied; a present value must be the boolean true.
  if (t.Has("tie_word_embeddings") &&
      !(t.Get("tie_word_embeddings").is_boolean() && t.Get("tie_word_embeddings").get<bool>())) {
    return Refuse("text_config.tie_word_embeddings",
                  "is false: a separate output head is not supported");
  }
  // A missing cap is written as 0, the same as an explicit 0.
  double cap = 0.0;
  if (t.Has("final_logit_softcapping")) {
    STANDIN_RETURN_IF_ERROR(t.Number("final_logit_softcapping", &cap));
    if (cap < 0.0) return Refuse("text_config.final_logit_softcapping", "is negative");
  }
  k["final_logit_softcapping"] = cap;
  // Comes from the graph contract, not from the checkpoint.
  k["logits_scale"] = kLogitScale;

  // Rope: default over whole sliding heads, proportional (partial) on full ones.
  if (!t.Has("rope_parameters") || !t.Get("rope_parameters").is_object()) {
    return Refuse("text_config.rope_parameters", "must be an object per attention type");
  }
  const json& rope = t.Get("rope_parameters");
  // Both objects are confirmed first because the two Sections below index `rope` directly and keep
  // references to what they find.
  for (const char* type : {"sliding_attention", "full_attention"}) {
    if (!rope.contains(type) || !rope[type].is_object()) {
      return Refuse(std::string("text_config.rope_parameters.") + type, "is missing");
    }
  }
  const Section sliding(rope["sliding_attention"], "text_config.rope_parameters.sliding_attention");
  const Section full(rope["full_attention"], "text_config.rope_parameters.full_attention");
  STANDIN_RETURN_IF_ERROR(sliding.StringIs("rope_type", "default", "default"));
  double theta = 0.0;
  STANDIN_RETURN_IF_ERROR(sliding.Number("rope_theta", &theta));
  if (theta < 1.0) return Refuse(sliding.Field("rope_theta"), "must be at least 1");
  k["rope_theta_sliding"] = theta;
  if (sliding.Has("partial_rotary_factor")) {
    double f = 0.0;
    STANDIN_RETURN_IF_ERROR(sliding.Number("partial_rotary_factor", &f));
    if (f != 1.0) return Refuse(sliding.Field("partial_rotary_factor"), "must be 1");
  }
  STANDIN_RETURN_IF_ERROR(full.StringIs("rope_type", "proportional", "proportional"));
  STANDIN_RETURN_IF_ERROR(full.Number("rope_theta", &theta));
  if (theta < 1.0) return Refuse(full.Field("rope_theta"), "must be at least 1");
  k["rope_theta_full"] = theta;
  // A missing factor means the whole head is rotated. The range check after the read covers the
  // default too.
  double factor = 1.0;
  if (full.Has("partial_rotary_factor")) {
    STANDIN_RETURN_IF_ERROR(full.Number("partial_rotary_factor", &factor));
  }
  if (!(factor > 0.0 && factor <= 1.0)) {
    return Refuse(full.Field("partial_rotary_factor"), "must be in (0, 1]");
  }
  k["partial_rotary_factor_full"] = factor;
  // Both attention types may carry a `factor`, but any value other than 1 would rescale the rope
  // and is refused.
  for (const Section* s : {&sliding, &full}) {
    if (s->Has("factor")) {
      double f = 0.0;
      STANDIN_RETURN_IF_ERROR(s->Number("factor", &f));
      if (f != 1.0) return Refuse(s->Field("factor"), "must be 1 (no rope scaling)");
    }
  }
  return Status::Ok();
}

Status ParseVision(const json& j, CheckpointConfig* c) {
  const Section s(j, "vision_config");
  json& k = c->vision;
  int64_t v = 0;
  // The patch and pooling sizes are only checked; the object built at the end writes the
  // constants.
  STANDIN_RETURN_IF_ERROR(s.IntOr("patch_size", kPatchSize, kPatchSize, kPatchSize, &v));
  STANDIN_RETURN_IF_ERROR(s.IntOr("pooling_kernel_size", 3, 3, 3, &v));
  STANDIN_RETURN_IF_ERROR(s.Int("hidden_size", 1, 16384, &c->vision_hidden));
  STANDIN_RETURN_IF_ERROR(s.Int("num_hidden_layers", 1, 256, &c->vision_layers));
  STANDIN_RETURN_IF_ERROR(s.Int("num_attention_heads", 1, 256, &c->vision_heads));
  int64_t kv_heads = 0;
  // The fallback and both bounds are the head count just read, so vision attention must have as
  // many key/value heads as query heads.
  STANDIN_RETURN_IF_ERROR(
      s.IntOr("num_key_value_heads", c->vision_heads, c->vision_heads, c->vision_heads, &kv_heads));
  STANDIN_RETURN_IF_ERROR(s.Int("head_dim", 4, 1024, &c->vision_head_dim));
  // Half of the head rotates with x and half with y, and each half needs an even width for its
  // rotary pairs. A head of 64 gives two halves of 32; 66 would give 33 and is refused.
  if (c->vision_head_dim % 4 != 0) {
    return Refuse("vision_config.head_dim", "must be a multiple of 4 (two rotary halves)");
  }
  STANDIN_RETURN_IF_ERROR(s.Int("intermediate_size", 1, 65536, &c->vision_intermediate));
  // The lower bound gives each patch column and row of the fixed image size its own entry in the
  // position table.
  STANDIN_RETURN_IF_ERROR(s.IntOr("position_embedding_size", 10240,
                                  std::max(kPatchesAcross, kPatchesDown), 1 << 20,
                                  &c->vision_positions));
  double eps = 0.0;
  STANDIN_RETURN_IF_ERROR(s.Number("rms_norm_eps", &eps));
  if (!(eps > 0.0 && eps < 1.0)) return Refuse("vision_config.rms_norm_eps", "must be in (0, 1)");
  STANDIN_RETURN_IF_ERROR(
      s.StringIs("hidden_activation", "gelu_pytorch_tanh", "gelu_pytorch_tanh"));
  STANDIN_RETURN_IF_ERROR(s.FalseOrAbsent("standardize", "standardising the soft tokens"));
  STANDIN_RETURN_IF_ERROR(s.FalseOrAbsent("attention_bias", "attention bias"));
  // Decides whether the converter reads clip bounds from the checkpoint or writes unbounded ones;
  // a missing or non-boolean value counts as false.
  c->clipped_linears = s.Has("use_clipped_linears") && s.Get("use_clipped_linears").is_boolean() &&
                       s.Get("use_clipped_linears").get<bool>();
  // The default holds only when rope_parameters is absent. If the object is there, it must give
  // rope_theta itself.
  double theta = 100.0;
  if (s.Has("rope_parameters")) {
    if (!s.Get("rope_parameters").is_object()) {
      return Refuse("vision_config.rope_parameters", "must be an object");
    }
    const Section rope(s.Get("rope_parameters"), "vision_config.rope_parameters");
    const std::string type = rope.Has("rope_type") && rope.Get("rope_type").is_string()
                                 ? rope.Get("rope_type").get<std::string>()
                                 : "default";
    // "axial" names the same 2-D rope (x on the first half of each head, y
    // on the second) in later releases of the configuration.
    if (type != "default" && type != "axial") {
      return Refuse(rope.Field("rope_type"), "is \"" + type + "\"; expected \"default\"");
    }
    STANDIN_RETURN_IF_ERROR(rope.Number("rope_theta", &theta));
    if (!(theta > 0.0)) return Refuse(rope.Field("rope_theta"), "must be positive");
  }
  // Built in one assignment after the checks, so a refused vision section leaves this object
  // unset.
  k = {{"image_height", kImageHeight},
       {"image_width", kImageWidth},
       {"patch_size", kPatchSize},
       {"hidden_size", c->vision_hidden},
       {"num_hidden_layers", c->vision_layers},
       {"num_attention_heads", c->vision_heads},
       {"head_dim", c->vision_head_dim},
       {"intermediate_size", c->vision_intermediate},
       {"pooling_kernel_size", 3},
       {"position_embedding_size", c->vision_positions},
       {"text_hidden_size", kHiddenSize},
       {"rms_norm_eps", eps},
       {"rope_theta", theta}};
  return Status::Ok();
}

}  // namespace

Status ParseCheckpointConfig(const std::string& json_text, CheckpointConfig* out) {
  // With exceptions off, malformed text yields a discarded value, which the next line turns into a
  // status.
  const json j = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Status(ErrorCode::kBadFormat, "config.json is not a JSON object");
  }
  // The empty name makes Field return the bare key for top-level members.
  const Section top(j, "");
  if (top.Has("architectures")) {
    const json& a = top.Get("architectures");
    // The emptiness test has to come before a[0] is read. A config without the field is accepted.
    if (!a.is_array() || a.empty() || a[0] != "Gemma4ForConditionalGeneration") {
      return Refuse("architectures", "must be [\"Gemma4ForConditionalGeneration\"]");
    }
  }
  if (!top.Has("text_config") || !top.Get("text_config").is_object()) {
    return Refuse("text_config", "is missing");
  }
  if (!top.Has("vision_config") || !top.Get("vision_config").is_object()) {
    return Refuse("vision_config", "is missing: the service needs the vision encoder");
  }
  if (top.Has("vision_soft_tokens_per_image")) {
    int64_t v = 0;
    STANDIN_RETURN_IF_ERROR(
        top.Int("vision_soft_tokens_per_image", kImageTokens, kImageTokens, &v));
  }
  // Filled locally and moved out at the end, so `*out` stays untouched on failure.
  CheckpointConfig c;
  STANDIN_RETURN_IF_ERROR(ParseText(top.Get("text_config"), &c));
  STANDIN_RETURN_IF_ERROR(ParseVision(top.Get("vision_config"), &c));
  *out = std::move(c);
  return Status::Ok();
}

}  // namespace gemma4
