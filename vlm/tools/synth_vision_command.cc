// gemma4_model_tool synth-vision: writes a synthetic vision model file.
#include "platform/npu/api/dnn.h"
#include "platform/npu/kinds/gemma4/synth_vision_model.h"
#include "tools/model_tool_command.h"

namespace gemma4 {

// Fills one options struct from the command line and hands it to the writer. Returns 2 for bad
// options, 1 when the write fails and 0 on success.
int RunSynthVisionCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  ToolArgs options;
  std::string error;
  if (!options.Parse(args, {"preset", "seed", "out", "output-type", "weights"}, &error) ||
      !options.Has("out") || !options.Has("preset")) {
    // An empty error here means that parsing itself had no complaint and a required option is
    // missing.
    err << "synth-vision: " << (error.empty() ? "--preset and --out are required" : error) << "\n";
    return 2;
  }
  SynthVisionOptions synth;
  synth.preset = options.GetString("preset");
  int64_t seed = 0;
  // The seed is 1 when the option is absent; the 0 above is just an initial value.
  if (!options.GetInt("seed", 1, &seed, &error)) {
    err << "synth-vision: " << error << "\n";
    return 2;
  }
  synth.seed = static_cast<uint64_t>(seed);
  const std::string output_type = options.GetString("output-type", "f32");
  if (output_type == "f32") {
    synth.output_type = NQ_DNN_TYPE_FLOAT32;
  } else if (output_type == "f16") {
    synth.output_type = NQ_DNN_TYPE_FLOAT16;
  } else {
    err << "synth-vision: --output-type must be f32 or f16\n";
    return 2;
  }
  const std::string weights = options.GetString("weights", "i8");
  const auto type = standin::ParseBlobType(weights);
  // The parser also knows an unsigned 8-bit type, which this command refuses for weights. The
  // empty result is tested first, since it must not be dereferenced.
  if (!type || *type == standin::BlobType::kUInt8) {
    err << "synth-vision: --weights must be i8, f16, bf16 or f32\n";
    return 2;
  }
  synth.linear_type = *type;
  const std::string path = options.GetString("out");
  const standin::Status status = WriteSynthVisionModel(synth, path);
  if (!status.ok()) {
    err << "synth-vision: " << status.ToString() << "\n";
    return 1;
  }
  out << "wrote " << path << "\n";
  return 0;
}

}  // namespace gemma4
