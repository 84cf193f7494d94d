// gemma4_model_tool ask: one completion about one image on the terminal,
// through the service's own backend (the same engines, tokenizer and prompt
// format as the server), without the server. The text streams as it is
// generated; then the timings the server's done event reports.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "backend/gemma4_backend.h"
#include "platform/npu/gemma4_model_home.h"
#include "tools/model_tool_command.h"

namespace gemma4 {

// Returns 2 for bad arguments, 1 when loading or generation throws, and 0 otherwise. Generated
// text and timings go to `out`, error messages to `err`.
int RunAskCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  ToolArgs options;
  std::string error;
  int64_t max_tokens = 64;
  // GetInt runs only if Parse succeeded, so `error` comes from whichever step failed first.
  if (!options.Parse(args, {"home", "image", "prompt", "max_tokens"}, &error) ||
      !options.GetInt("max_tokens", 64, &max_tokens, &error)) {
    err << "ask: " << error << "\n";
    return 2;
  }
  if (!options.Has("home") || !options.Has("image") || !options.Has("prompt")) {
    err << "ask: --home=HOME, --image=FILE and --prompt=TEXT are required\n";
    return 2;
  }
  // Checked while still 64 bits wide, so the cast to int below cannot change the value.
  if (max_tokens < 1 || max_tokens > 256) {
    err << "ask: --max_tokens must be 1 to 256\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path home = options.GetString("home");
  const fs::path model = home / kModelDirName;
  try {
    // The clock covers only the backend's construction; load_ms is therefore not part of total_ms,
    // which starts afresh at Generate.
    const auto start = std::chrono::steady_clock::now();
    tarn::Gemma4Backend backend((model / kVisionModelFileName).string(),
                                (model / kTextModelFileName).string(),
                                (model / kTokenEmbeddingsFileName).string(),
                                (home / kTokenizerDirName).string(), home.string());
    const double load_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto begin = std::chrono::steady_clock::now();
    const tarn::GenerationResult r =
        backend.Generate(options.GetString("image"), options.GetString("prompt"),
                         static_cast<int>(max_tokens), [&out](std::string_view piece) {
                           // Flushed piece by piece, or buffering could hold the text back until
                           // generation is over.
                           out << piece << std::flush;
                           return true;
                         });
    const double total_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    // Read after generation, so the peak covers both loading and inference; Linux gives ru_maxrss
    // in KiB.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // With no tokens or no decode time the rate prints as 0.00 instead of dividing by zero; 20
    // tokens in 500 ms give 20 * 1000 / 500 = 40.00.
    const double per_second = r.completion_tokens > 0 && r.decode_ms > 0
                                  ? r.completion_tokens * 1000.0 / r.decode_ms
                                  : 0.0;
    // snprintf cuts the text at the buffer's size, so a long finish_reason shortens the report
    // rather than overrunning it.
    char line[400];
    std::snprintf(line, sizeof(line),
                  "\n\nload_ms %.1f  vision_ms %.1f  ttft_ms %.1f  decode_ms %.1f  total_ms %.1f\n"
                  "prompt_tokens %d  completion_tokens %d  tokens_per_second %.2f  "
                  "finish_reason %s  peak_rss_kib %ld\n",
                  load_ms, r.vision_ms, r.ttft_ms, r.decode_ms, total_ms, r.prompt_tokens,
                  r.completion_tokens, per_second, r.finish_reason.c_str(), usage.ru_maxrss);
    out << line;
  } catch (const std::exception& e) {
    // Pieces streamed before the exception stay on `out`, but the timing lines are never printed.
    err << "ask: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace gemma4
