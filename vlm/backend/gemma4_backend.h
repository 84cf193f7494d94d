// The Gemma 4 E2B implementation of VlmBackend: builds the one-message chat
// for an image and a prompt (or the messages of a whole conversation), checks the budget, streams
// each generated id's text to the sink, honours cancellation and reports finish reason and timings.
// Model work goes through a Gemma4Runtime, which it owns.
//
// Not thread-safe: its owner runs one operation at a time (see VlmBackend);
// PromptTokens may run beside one.
#ifndef VLM_BACKEND_GEMMA4_BACKEND_H_
#define VLM_BACKEND_GEMMA4_BACKEND_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/gemma4_runtime.h"
#include "backend/stop_text.h"
#include "backend/vlm_backend.h"

namespace tarn {

class Gemma4Backend : public VlmBackend {
 public:
  // Takes ownership; throws std::invalid_argument
  // "Gemma4Backend requires a runtime" for null.
  explicit Gemma4Backend(std::unique_ptr<Gemma4Runtime> runtime);
  // Builds the engine-backed runtime: the vision engine, the text engine
  // (with its embeddings) and the tokenizer bridge, in this order. The first
  // failure propagates unchanged, with everything built so far destroyed.
  // tokenizer_search_home: see gemma4::TokenizerBridge's model_home.
  Gemma4Backend(const std::string& vision_model_path, const std::string& text_model_path,
                const std::string& token_embeddings_path, const std::string& tokenizer_path,
                const std::string& tokenizer_search_home);

  GenerationResult Generate(const std::string& image_path, std::string_view prompt, int max_tokens,
                            const TextSink& sink) override;
  BackendInfo Info() const override;
  bool SupportsPreparation() const override { return true; }
  std::vector<float> PrepareVision(const std::string& image_path) override;
  GenerationResult GeneratePrepared(const std::vector<float>& features, std::string_view prompt,
                                    int max_tokens, const TextSink& sink) override;
  int32_t PromptTokens(std::string_view prompt) const override;
  int32_t ChatPromptTokens(const ChatPrompt& chat) const override;
  // The text engine's refusal (engine/prompt_length.h).
  std::string PromptTooLong(int32_t tokens) const override;
  GenerationResult GenerateChat(const std::string& image_path, const ChatPrompt& chat,
                                int max_tokens, const TextSink& sink) override;

 private:
  // Throws GenerationCancelled(0) when the probe asks to stop.
  void ProbeCheck() const;
  // Throws std::invalid_argument "invalid generation budget" unless
  // max_tokens is 1 to 256, and std::runtime_error "prompt too long: <n>
  // tokens exceed the context of 4096" (PromptTooLong's words) when the
  // rendered messages cannot fit.
  void CheckRequest(const std::string& messages_json, int max_tokens) const;
  // The ids of the rendered messages with their image blocks, counted
  // without building the blocks. Thread-safe.
  int32_t CountTokens(const std::string& messages_json) const;
  // Generates from the rendered `messages_json` with `features` over its
  // image block. With `stop`, the streamed text follows its rule and the
  // result's text is what was streamed.
  GenerationResult GenerateText(const std::vector<float>& features,
                                const std::string& messages_json, int max_tokens,
                                const TextSink& sink, StopText* stop);
  // Checks the request, starts a fresh session, runs the vision encoder on
  // the image file, then GenerateText; the result carries the vision time.
  GenerationResult GenerateFromImage(const std::string& image_path,
                                     const std::string& messages_json, int max_tokens,
                                     const TextSink& sink, StopText* stop);

  std::unique_ptr<Gemma4Runtime> runtime_;  // never null
};

}  // namespace tarn

#endif  // VLM_BACKEND_GEMMA4_BACKEND_H_
