// The model backend as the inference service sees it: the abstract
// VlmBackend, the result of one generation, the model description and the
// exception that ends a stopped generation. Free of engine types, so that the
// service and its tests build without the engine.
#ifndef VLM_BACKEND_VLM_BACKEND_H_
#define VLM_BACKEND_VLM_BACKEND_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/chat_prompt.h"

namespace tarn {

// Receives one piece of generated text; returns true to go on, false to stop
// generation. May be empty: an empty sink receives nothing and never stops.
using TextSink = std::function<bool(std::string_view)>;
// Asked by the backend at fixed points; true means the current operation must
// stop. Must be cheap: it is asked once per generated id.
using CancellationProbe = std::function<bool()>;
// Called by PrepareVision with true just before the vision encoder starts and
// with false just after it ends.
using VisionTimingSink = std::function<void(bool)>;

// The outcome of one Generate or GeneratePrepared call. Plain value type;
// every time is a steady-clock difference in milliseconds.
struct GenerationResult {
  std::string text;  // decoded from token_ids in one call at the end
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;   // ids accepted by the text sink, end ids excluded
  double vision_ms = 0;            // vision encoder wall time; 0 for prepared features
  double ttft_ms = 0;              // time to first token
  double decode_ms = 0;            // first token to end of generation
  std::string finish_reason;       // "stop", "length" or "unknown"
  std::vector<int64_t> token_ids;  // generated ids in order, end ids excluded
};

// What the backend serves and how long its models took to load. Plain value.
struct BackendInfo {
  std::string model;
  std::string platform;
  double vision_load_ms = 0;
  double text_load_ms = 0;
  int32_t context_length = 0;
};

// Ends a generation stopped by its text sink or its cancellation probe.
// what() is always "generation cancelled by token sink".
class GenerationCancelled : public std::runtime_error {
 public:
  explicit GenerationCancelled(int32_t generated_tokens_so_far)
      : std::runtime_error("generation cancelled by token sink"),
        generated_tokens(generated_tokens_so_far) {}

  // Ids the text sink had accepted when the stop was noticed; 0 when it came
  // before generation began.
  int32_t generated_tokens;
};

// A vision-language model behind three synchronous operations that run on the
// caller's thread. Not thread-safe apart from PromptTokens: its owner runs
// one operation at a time and sets or clears the probe and the timing sink
// only around such a call, on the same thread. The probe itself may read
// state other threads write.
class VlmBackend {
 public:
  VlmBackend() = default;
  virtual ~VlmBackend();
  VlmBackend(const VlmBackend&) = delete;
  VlmBackend& operator=(const VlmBackend&) = delete;

  // Generates at most `max_tokens` (1 to 256) tokens for the image file at
  // `image_path` and `prompt`, handing each decoded piece to `sink`. Throws
  // GenerationCancelled when the sink or the probe stops it.
  virtual GenerationResult Generate(const std::string& image_path, std::string_view prompt,
                                    int max_tokens, const TextSink& sink) = 0;

  // Generates for a whole conversation whose one image part stands for the
  // image file at `image_path`, rendered in the model's turn format; the
  // answer ends before the first match of `chat.stop`, held-back text being
  // handed to `sink` only once no match can begin in it. `prompt_tokens`
  // counts the rendered conversation with its image block. Throws
  // GenerationCancelled like Generate. Here: throws std::runtime_error
  // "chat completions unsupported".
  virtual GenerationResult GenerateChat(const std::string& image_path, const ChatPrompt& chat,
                                        int max_tokens, const TextSink& sink);

  virtual BackendInfo Info() const = 0;

  // How many ids `prompt` takes with its image block, as Generate would
  // feed them to the model, counted without building anything in
  // proportion to the block; 0 when the backend cannot tell (here). The one
  // operation that is thread-safe: the service asks it before reserving,
  // while another completion may be running.
  virtual int32_t PromptTokens(std::string_view prompt) const;

  // The same for a conversation as GenerateChat would feed it to the model;
  // 0 when the backend cannot tell (here). Thread-safe like PromptTokens.
  virtual int32_t ChatPromptTokens(const ChatPrompt& chat) const;

  // Why a prompt that PromptTokens or ChatPromptTokens counted `tokens` ids
  // for cannot be generated from, in the model's own words ("prompt too
  // long: <n> tokens exceed the context of <c>"); empty when it fits, and
  // always empty here, where nothing is counted. Thread-safe like
  // PromptTokens.
  virtual std::string PromptTooLong(int32_t tokens) const;

  // Whether PrepareVision and GeneratePrepared are available; false here.
  virtual bool SupportsPreparation() const;

  // The visual features of the image file, computed ahead of a completion.
  // Here: throws std::runtime_error "visual preparation unsupported".
  virtual std::vector<float> PrepareVision(const std::string& image_path);

  // Generate from features that PrepareVision returned, without a vision run.
  // Here: throws std::runtime_error "visual preparation unsupported".
  virtual GenerationResult GeneratePrepared(const std::vector<float>& features,
                                            std::string_view prompt, int max_tokens,
                                            const TextSink& sink);

  // Replaces the probe; an empty callable clears it.
  virtual void SetCancellationProbe(CancellationProbe probe);

  // Replaces the vision timing sink; an empty callable clears it.
  virtual void SetVisionTimingSink(VisionTimingSink sink);

 protected:
  CancellationProbe cancellation_probe_;  // empty until set
  VisionTimingSink vision_timing_sink_;   // empty until set
};

}  // namespace tarn

#endif  // VLM_BACKEND_VLM_BACKEND_H_
