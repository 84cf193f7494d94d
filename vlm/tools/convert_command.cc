// gemma4_model_tool convert: a published Gemma 4 checkpoint into a model home
// (see checkpoint_converter.h).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "tools/checkpoint_converter.h"
#include "tools/model_tool_command.h"

namespace gemma4 {

// All options are checked before ConvertCheckpoint is called, so a usage error (status 2) never
// starts a conversion; a conversion that fails gives 1.
int RunConvertCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  ToolArgs options;
  std::string error;
  if (!options.Parse(args, {"checkpoint", "out", "weights"}, &error)) {
    err << "convert: " << error << "\n";
    return 2;
  }
  if (!options.Has("checkpoint") || !options.Has("out")) {
    err << "convert: --checkpoint=DIR and --out=HOME are required\n";
    return 2;
  }
  ConvertOptions o;
  o.checkpoint = options.GetString("checkpoint");
  o.home = options.GetString("out");
  // Kept as text beside the enum because the closing line prints it; without --weights both stand
  // for int8.
  const std::string weights = options.GetString("weights", "int8");
  if (weights == "int8") {
    o.weights = ConvertWeights::kInt8;
  } else if (weights == "bfloat16") {
    o.weights = ConvertWeights::kBFloat16;
  } else {
    err << "convert: --weights must be int8 or bfloat16\n";
    return 2;
  }
  // Progress is asked for only when standard error is a terminal, which keeps it out of redirected
  // logs.
  if (isatty(STDERR_FILENO)) o.progress = &err;
  ConvertReport report;
  const standin::Status status = ConvertCheckpoint(o, &report);
  if (!status.ok()) {
    err << "convert: " << status.ToString() << "\n";
    return 1;
  }
  out << "key/value cache scales (layer: key, value):\n";
  // key_scales sets the number of rows; value_scales is read at the same index, so it must be at
  // least as long.
  for (size_t i = 0; i < report.key_scales.size(); ++i) {
    char line[96];
    std::snprintf(line, sizeof(line), "  %2zu: %.6g, %.6g\n", i, report.key_scales[i],
                  report.value_scales[i]);
    out << line;
  }
  // ru_maxrss is the peak of the whole process so far, in KiB on Linux, so 2097152 prints as 2048
  // MiB. The tensor size is in decimal GB.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  char line[200];
  std::snprintf(line, sizeof(line),
                "wrote %s (%s weights): %.2f GB of tensors in %.1f s, peak memory %.0f MiB\n",
                o.home.c_str(), weights.c_str(), report.bytes_read / 1e9, report.seconds,
                usage.ru_maxrss / 1024.0);
  out << line;
  return 0;
}

}  // namespace gemma4
