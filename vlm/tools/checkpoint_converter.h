// Converts a published Gemma 4 checkpoint (Hugging Face layout: config.json,
// model.safetensors or its shards, tokenizer.json, tokenizer_config.json)
// into a model home the service loads, laid out as
// platform/npu/gemma4_model_home.h says: the text decoder, the host embedding
// table, the vision encoder and the two tokenizer files.
// The mapping of tensors and values is described in docs/model-format.md
// ("Converting a Hugging Face checkpoint").
//
// Everything is written under HOME.partial and renamed to HOME only when
// complete; any refusal or failure removes HOME.partial, so a bad or
// truncated input never leaves a usable-looking home. Tensors are converted
// one at a time, their pages released after use, so memory stays bounded
// whatever the checkpoint's size. Not thread-safe; one conversion at a time
// per HOME.
#ifndef VLM_TOOLS_CHECKPOINT_CONVERTER_H_
#define VLM_TOOLS_CHECKPOINT_CONVERTER_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/npu/api/status.h"

namespace gemma4 {

enum class ConvertWeights { kInt8, kBFloat16 };

struct ConvertOptions {
  std::string checkpoint;  // directory of the checkpoint
  std::string home;        // must not exist yet
  ConvertWeights weights = ConvertWeights::kInt8;
  // Where a progress bar is drawn (a terminal), or null for none.
  std::ostream* progress = nullptr;
};

struct ConvertReport {
  uint64_t bytes_read = 0;  // tensor bytes of the checkpoint that were converted
  double seconds = 0.0;
  // Key and value cache scales of the key/value layers, in layer order.
  std::vector<float> key_scales;
  std::vector<float> value_scales;
};

// Converts; on failure nothing is left at HOME or HOME.partial, and the
// status names the file, tensor or configuration field at fault.
standin::Status ConvertCheckpoint(const ConvertOptions& options, ConvertReport* report);

}  // namespace gemma4

#endif  // VLM_TOOLS_CHECKPOINT_CONVERTER_H_
