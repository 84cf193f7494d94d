// Loading the Gemma 4 tokenizer.json (262144 entries, half a million merges)
// and encoding a full completion prompt: the chat template, the
// 280-placeholder image block and 2000 bytes of prompt text.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/tokenizers/tokenizer.h"

namespace tokenizers {
namespace {

const std::string& GemmaJson() {
  // The function-local static reads the file on the first call, and the load benchmark and Gemma()
  // then share the same bytes.
  static const std::string blob = [] {
    std::ifstream in(std::string(TARN_TOKENIZER_FIXTURE) + "/tokenizer.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return blob;
}

const Tokenizer& Gemma() {
  // Loaded once on first use and kept, so the encode and decode benchmarks call this before their
  // loops and do not time the load. The fixture has to load, because the pointer is dereferenced.
  static const auto tok = Tokenizer::FromBlobJSON(GemmaJson());
  return *tok;
}

std::string CompletionPrompt() {
  const std::string sentence =
      "The robot looks at the shelf: three red boxes, one blue crate and a "
      "small plant near the window. Which box is closest to the door? ";
  std::string text;
  while (text.size() + sentence.size() <= 2000) text += sentence;
  // The sentence is 131 bytes, so 15 copies give 1965 bytes and 35 dots fill the rest. The prompt
  // text stays at exactly 2000 bytes even if the sentence changes.
  text.append(2000 - text.size(), '.');
  std::string prompt = "<bos><|turn>user\n<|image>";
  // Each placeholder is one four-byte UTF-8 character, so the image block adds 1120 bytes between
  // its markers.
  for (int i = 0; i < 280; ++i) prompt += "\xF0\x9F\x96\xBC";
  return prompt + "<image|>" + text + "<turn|>\n<|turn>model\n";
}

void BM_LoadGemmaTokenizerJson(benchmark::State& state) {
  const std::string& blob = GemmaJson();
  for (auto _ : state) {
    auto tok = Tokenizer::FromBlobJSON(blob);
    // Keeps the load from being optimised away. The tokenizer is destroyed at the end of each
    // pass, so the time includes freeing it.
    benchmark::DoNotOptimize(tok.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_LoadGemmaTokenizerJson)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EncodeCompletionPrompt(benchmark::State& state) {
  const Tokenizer& tok = Gemma();
  const std::string prompt = CompletionPrompt();
  size_t ids = 0;
  for (auto _ : state) {
    auto out = tok.Encode(prompt);
    // Each pass encodes the same prompt, so the count of the last pass stands for them all.
    ids = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ids"] = static_cast<double>(ids);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_EncodeCompletionPrompt)->Unit(benchmark::kMicrosecond);

void BM_DecodeOneId(benchmark::State& state) {
  const Tokenizer& tok = Gemma();
  const std::vector<int32_t> id = {29104};
  for (auto _ : state) benchmark::DoNotOptimize(tok.Decode(id));
}
BENCHMARK(BM_DecodeOneId)->Unit(benchmark::kMicrosecond);

void BM_DecodeCompletion(benchmark::State& state) {
  const Tokenizer& tok = Gemma();
  // Encoded before the loop, so that only Decode is timed.
  const auto ids = tok.Encode(CompletionPrompt());
  for (auto _ : state) benchmark::DoNotOptimize(tok.Decode(ids));
}
BENCHMARK(BM_DecodeCompletion)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tokenizers

BENCHMARK_MAIN();
