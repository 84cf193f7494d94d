// The configuration of a published Gemma 4 checkpoint (config.json of a
// Gemma4ForConditionalGeneration) as the converter needs it: checked against
// what the service's graphs fix (hidden size, vocabulary, per-layer input
// width, the key/value layers and their head sizes, the image's patches and
// soft tokens), and turned into the config objects of the "gemma4_text" and
// "gemma4_vision" graph kinds. Everything else (layer count, widths, the
// sliding/full pattern, key/value sharing, rope, soft-cap) is the model's own
// and carried over. Value type; thread-compatible.
#ifndef VLM_TOOLS_CHECKPOINT_CONFIG_H_
#define VLM_TOOLS_CHECKPOINT_CONFIG_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/npu/api/status.h"

namespace gemma4 {

struct CheckpointConfig {
  nlohmann::json text;           // config object of the text graphs (gemma4_text_kind.md)
  nlohmann::json vision;         // config object of the vision graph (gemma4_vision_kind.h)
  bool clipped_linears = false;  // vision linears carry clip bounds in the checkpoint

  // Derived from `text`, for the converter's loops.
  int64_t layers = 0;
  int64_t kv_layers = 0;
  int64_t heads = 0;
  int64_t per_layer = 0;
  int64_t per_layer_vocab = 0;
  std::vector<int64_t> head_dims;   // per layer
  std::vector<int64_t> mlp_widths;  // per layer
  int64_t vision_layers = 0;
  int64_t vision_hidden = 0;
  int64_t vision_heads = 0;
  int64_t vision_head_dim = 0;
  int64_t vision_intermediate = 0;
  int64_t vision_positions = 0;
};

// Parses the text of config.json. kGraphRejected with a sentence naming the
// configuration field (as "text_config.sliding_window") for any value the
// service cannot honour; kBadFormat for text that is not a JSON object.
standin::Status ParseCheckpointConfig(const std::string& json_text, CheckpointConfig* out);

}  // namespace gemma4

#endif  // VLM_TOOLS_CHECKPOINT_CONFIG_H_
