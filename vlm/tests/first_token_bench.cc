// Time to the first token of the real server on the e2b synthetic model, as a
// client sees it: an image question (a 960 x 672 JPEG, a short prompt)
// streamed a few times over loopback, each run timed from sending the request
// to the first token event, then tokens per second after it. Beside it the
// server's own split from the done event (vision, the text side up to its
// first token, decode), and each part's share of a roofline measured in this
// process once the runs are over:
//   - decode: the text model's int8 weight bytes per step / step time, as a
//     share of the memory read bandwidth of npu::kernels::ReadProbe;
//   - vision and prefill: their multiply-adds (worked out from the model
//     files' configurations) / time, as a share of the best rate of
//     npu::kernels::MatMul on prefill-shaped int8 products.
// The model home is large (several GB); write it once outside the repository:
//   gemma4_model_tool synth --preset=e2b --seed=1 --tokenizer=.cache/tokenizer-gemma4
//       --out=/tmp/e2b-home
//   first_token_bench --home=/tmp/e2b-home [--runs=3] [--max_tokens=16]
// Needs root: the server runs in a private mount namespace (unshare -m).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/npu/container/model_file.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/kernels/read_probe.h"
#include "platform/npu/kinds/gemma4/gemma4_roofline.h"
#include "platform/npu/runtime/thread_pool.h"
#include "tests/api_client.h"
#include "tests/http_client.h"
#include "tests/server_process.h"

namespace tarn::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kImageWidth = 960;
constexpr int kImageHeight = 672;
// Loading the e2b models checks every blob of several GB.
constexpr int kStartTimeoutMs = 15 * 60 * 1000;
constexpr int kEventTimeoutMs = 10 * 60 * 1000;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Options {
  std::string home;
  int runs = 3;
  int max_tokens = 16;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--home=", 0) == 0) {
      options->home = arg.substr(7);
    } else if (arg.rfind("--runs=", 0) == 0) {
      options->runs = std::atoi(arg.c_str() + 7);
    } else if (arg.rfind("--max_tokens=", 0) == 0) {
      options->max_tokens = std::atoi(arg.c_str() + 13);
    } else {
      return false;
    }
  }
  return !options->home.empty() && options->runs >= 1 && options->max_tokens >= 1 &&
         options->max_tokens <= 256;
}

// The CPU's model name and which of the flags the kernels dispatch on it has.
void PrintCpu() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown", flags;
  while (std::getline(cpuinfo, line) && (model == "unknown" || flags.empty())) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_first_of(" \t"));
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "model" && line.rfind("model name", 0) == 0) model = value;
    if (key == "flags" || key == "Features") flags = " " + value + " ";
  }
  std::printf("cpu: %s\n", model.c_str());
  std::printf("flags:");
  for (const char* flag :
       {"avx2", "avx512f", "avx512_vnni", "avx512_bf16", "amx_int8", "amx_bf16"}) {
    const bool has = flags.find(std::string(" ") + flag + " ") != std::string::npos;
    std::printf(" %s=%s", flag, has ? "yes" : "no");
  }
  std::printf("\n");
}

// The configuration of graph `graph` in the model file at `path`, read from
// its manifest without touching the weights.
std::optional<nlohmann::json> GraphConfig(const std::string& path, const char* graph) {
  std::unique_ptr<standin::ModelFile> file;
  const standin::Status s = standin::ModelFile::Open(path, {.verify_blob_checksums = false}, &file);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.ToString().c_str());
    return std::nullopt;
  }
  const standin::GraphSpec* spec = file->FindGraph(graph);
  if (spec == nullptr) {
    std::fprintf(stderr, "%s has no graph %s\n", path.c_str(), graph);
    return std::nullopt;
  }
  return spec->config;
}

// One streamed completion as the client saw it, with the done event's data.
struct RunResult {
  double first_token_s = 0;  // request sent -> first token event
  double after_first_s = 0;  // first token event -> last token event
  int tokens = 0;            // token events
  nlohmann::json done;
};

std::optional<RunResult> AskOnce(int port, const std::string& request) {
  RunResult r;
  const Clock::time_point start = Clock::now();
  StreamingExchange stream(port, request);
  const HttpReply& head = stream.ReadHead(kEventTimeoutMs);
  if (head.status != 200) {
    std::fprintf(stderr, "completion refused: %d %s\n", head.status, head.body.c_str());
    return std::nullopt;
  }
  Clock::time_point first, last;
  while (std::optional<std::string> event = stream.NextEvent(kEventTimeoutMs)) {
    const StreamEvent parsed = ParseStreamEvent(*event);
    if (parsed.name == "token") {
      last = Clock::now();
      if (r.tokens++ == 0) first = last;
    } else if (parsed.name == "done") {
      r.done = parsed.data;
    } else if (parsed.name == "error") {
      std::fprintf(stderr, "error event: %s\n", parsed.data_text.c_str());
      return std::nullopt;
    }
  }
  if (r.tokens == 0 || r.done.is_null()) {
    std::fprintf(stderr, "the stream ended without a token or a done event\n");
    return std::nullopt;
  }
  r.first_token_s = Seconds(start, first);
  r.after_first_s = Seconds(first, last);
  return r;
}

// A member of the done event; throws if the server left it out.
double Ms(const nlohmann::json& done, const char* name) { return done.at(name).get<double>(); }

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the runs go on
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s --home=DIR [--runs=N] [--max_tokens=1..256]\n", argv[0]);
    return 2;
  }
  const gemma4::Gemma4ModelHome files(options.home);
  const std::string text_path = files.text_model;
  const std::string vision_path = files.vision_model;
  const std::optional<nlohmann::json> text_config = GraphConfig(text_path, gemma4::kPrefillGraph);
  const std::optional<nlohmann::json> vision_config =
      GraphConfig(vision_path, gemma4::kVisionGraph);
  if (!text_config || !vision_config) {
    std::fprintf(stderr,
                 "write the model home first with\n"
                 "  gemma4_model_tool synth --preset=e2b --seed=1 "
                 "--tokenizer=.cache/tokenizer-gemma4 --out=%s\n",
                 options.home.c_str());
    return 1;
  }
  PrintCpu();

  std::printf("starting the server on %s ...\n", options.home.c_str());
  std::fflush(stdout);
  const int port = FreeLoopbackPort();
  const Clock::time_point launch = Clock::now();
  ServerProcess server({"--port=" + std::to_string(port)}, {"GEMMA4_HOME=" + options.home});
  const std::string line = server.ReadStdoutLine(kStartTimeoutMs);
  if (line.rfind("Listening on http://127.0.0.1:", 0) != 0) {
    const ServerExit exit = server.Stop();
    std::fprintf(stderr, "the server did not start (%s): %s\n", line.c_str(), exit.err.c_str());
    return 1;
  }
  std::printf("server ready in %.1f s\n\n", Seconds(launch, Clock::now()));

  const std::string request =
      CompletionRequest(CompletionBody(SampleImageDataUrl(".jpg", kImageWidth, kImageHeight),
                                       options.max_tokens, std::nullopt, kPrompt));
  std::printf("question: %d x %d JPEG, \"%s\", max_tokens %d, streamed\n", kImageWidth,
              kImageHeight, kPrompt, options.max_tokens);
  std::printf("%4s %9s %9s %7s | %9s %9s %9s %11s %7s %9s\n", "run", "ttft_s", "tok/s", "tokens",
              "vision_s", "text_1st", "decode_s", "ms/step", "prompt", "srv_tok/s");
  std::vector<RunResult> runs;
  for (int i = 0; i < options.runs; ++i) {
    std::optional<RunResult> r = AskOnce(port, request);
    if (!r) return 1;
    const nlohmann::json& d = r->done;
    const int steps = std::max(1, r->tokens - 1);
    std::printf("%4d %9.3f %9.2f %7d | %9.3f %9.3f %9.3f %11.1f %7d %9.2f\n", i + 1,
                r->first_token_s, r->tokens > 1 ? (r->tokens - 1) / r->after_first_s : 0.0,
                r->tokens, Ms(d, "vision_ms") / 1e3, Ms(d, "ttft_ms") / 1e3,
                Ms(d, "decode_ms") / 1e3, Ms(d, "decode_ms") / steps,
                d.at("prompt_tokens").get<int>(), Ms(d, "tokens_per_second"));
    std::fflush(stdout);
    runs.push_back(std::move(*r));
    if (!WaitUntilIdle(port)) {
      std::fprintf(stderr, "the server stayed busy after the run\n");
      return 1;
    }
  }
  std::printf(
      "(ttft_s, tok/s: the client's; vision_s, text_1st (prompt tokens, prefill and the first\n"
      " token), decode_s (first token to the end): the server's done event; tok/s after the\n"
      " first token; srv_tok/s: the server's completion tokens / decode_s)\n\n");
  // The run of median first-token time stands for the rest; the first run
  // also pages the weights in and is slower.
  std::vector<const RunResult*> order;
  for (const RunResult& r : runs) order.push_back(&r);
  std::sort(order.begin(), order.end(), [](const RunResult* a, const RunResult* b) {
    return a->first_token_s < b->first_token_s;
  });
  const RunResult& median = *order[order.size() / 2];
  server.Stop();

  // The machine's figures, with the server stopped so that nothing else of
  // ours runs beside them.
  standin::ThreadPool pool(standin::DefaultThreadCount());
  npu::kernels::ReadProbe probe;
  const double bandwidth = probe.BestRate(standin::AsKernelParallelFor(pool));
  const double peak = gemma4::MatMulPeak(pool);
  const double blas = gemma4::OpenBlasPeak(pool);
  std::printf(
      "machine (%d threads): memory read %.2f GB/s (best of 5 passes of %.1f GiB), "
      "MatMul int8 %d rows %.1f GMAC/s (best, path %s),\n"
      "  OpenBLAS sgemm on the same shapes %.1f GMAC/s (best, float32 weights, %s kernels)\n",
      pool.NumThreads(), bandwidth / 1e9, probe.Bytes() / 1073741824.0, gemma4::kPrefillChunk,
      peak / 1e9, gemma4::MatMulPeakPath(), blas / 1e9, gemma4::OpenBlasCore());

  const nlohmann::json& d = median.done;
  std::printf("median run (by first token):\n");
  // Vision: one encoder run over the image's patches.
  const double vision_s = Ms(d, "vision_ms") / 1e3;
  const double vision_macs = gemma4::VisionMacs(*vision_config);
  std::printf(
      "  vision:  %.3f s, %.1f GMAC = %.1f GMAC/s = %.0f%% of the MatMul peak = %.2f x OpenBLAS\n",
      vision_s, vision_macs / 1e9, vision_macs / vision_s / 1e9,
      100.0 * vision_macs / vision_s / peak, vision_macs / vision_s / blas);
  // Prefill: the text graph runs whole chunks of kPrefillChunk rows; the
  // time is the server's text side up to the first token (prefill
  // dominates it; tokenising and building the prompt rows are in it too).
  const gemma4::TextWork text = gemma4::TextWorkPerToken(*text_config);
  const int prompt = d.at("prompt_tokens").get<int>();
  const int chunks = (prompt + gemma4::kPrefillChunk - 1) / gemma4::kPrefillChunk;
  const double rows = static_cast<double>(chunks) * gemma4::kPrefillChunk;
  const double prefill_s = Ms(d, "ttft_ms") / 1e3;
  std::printf(
      "  prefill: %.3f s for %d prompt tokens (%d chunk(s) of %d rows) = %.0f tokens/s,\n"
      "           %.1f GMAC (matrix products of the rows run) = %.1f GMAC/s = %.0f%% of the "
      "MatMul peak = %.2f x OpenBLAS\n",
      prefill_s, prompt, chunks, gemma4::kPrefillChunk, prompt / prefill_s, rows * text.macs / 1e9,
      rows * text.macs / prefill_s / 1e9, 100.0 * rows * text.macs / prefill_s / peak,
      rows * text.macs / prefill_s / blas);
  // Decode: every step streams all the text model's matrices.
  const int steps = median.tokens - 1;
  if (steps >= 1) {
    const double step_s = Ms(d, "decode_ms") / 1e3 / steps;
    const double file_bytes = static_cast<double>(std::filesystem::file_size(text_path));
    std::printf(
        "  decode:  %.1f ms per step (%d steps) = %.2f tokens/s (client: %.2f tokens/s)\n"
        "           weights %.2f GB per step (int8 matrices and row scales) = %.2f GB/s = %.0f%% "
        "of the memory read bandwidth\n"
        "           upper bound: the whole text model file (its per-layer embedding table is read "
        "a row a step), %.2f GB per step = %.2f GB/s = %.0f%%\n",
        step_s * 1e3, steps, 1.0 / step_s, steps / median.after_first_s, text.bytes / 1e9,
        text.bytes / step_s / 1e9, 100.0 * text.bytes / step_s / bandwidth, file_bytes / 1e9,
        file_bytes / step_s / 1e9, 100.0 * file_bytes / step_s / bandwidth);
  } else {
    std::printf("  decode:  one token only, no decode step to time\n");
  }
  std::printf("\nfirst token: %.2f s (goal <= 3 s)\n", median.first_token_s);
  return 0;
}

}  // namespace
}  // namespace tarn::testing

int main(int argc, char** argv) { return tarn::testing::Main(argc, argv); }
