// The narrow interface through which the Gemma 4 backend drives the model:
// one call per engine step, so that the backend's own logic (messages,
// budget, streaming, cancellation, timings) runs against any implementation.
// Free of engine types; the engine-backed implementation lives with the
// backend.
#ifndef VLM_BACKEND_GEMMA4_RUNTIME_H_
#define VLM_BACKEND_GEMMA4_RUNTIME_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarn {

// Called with each newly generated id; returns false to stop generation.
using TokenCallback = std::function<bool(int64_t)>;

// Not thread-safe: used by one backend, one call at a time; only
// CountMessageTokens may run beside another call.
class Gemma4Runtime {
 public:
  virtual ~Gemma4Runtime() = default;

  // Discards all text session state (key/value cache, processed ids).
  virtual void ResetSession() = 0;

  // The visual features of the image file at `image_path`.
  virtual std::vector<float> Infer(const std::string& image_path) = 0;

  // Renders and tokenizes a chat messages JSON array; `expand_images` turns
  // each image placeholder into the full image-token block.
  virtual std::vector<int64_t> EncodeMessagesJson(const std::string& messages_json,
                                                  bool expand_images) = 0;

  // EncodeMessagesJson(messages_json, true).size(), without building the
  // image blocks. Thread-safe, also while another call runs.
  virtual size_t CountMessageTokens(const std::string& messages_json) const = 0;

  // The prompt's input hidden states, with `features` written over the
  // image-token rows of `ids`.
  virtual std::vector<float> BuildPromptHidden(const std::vector<int64_t>& ids,
                                               const std::vector<float>& features) = 0;

  // Processes the ids not yet processed in the session, then samples up to
  // `max_new_tokens` ids, calling `on_token` after appending each; stops when
  // it returns false or an end id comes. Returns the whole id sequence.
  // `prompt_hidden` may be null when the ids need no precomputed states.
  virtual std::vector<int64_t> ContinueGenerateStream(const std::vector<int64_t>& ids,
                                                      int max_new_tokens,
                                                      const TokenCallback& on_token,
                                                      const std::vector<float>* prompt_hidden) = 0;

  // UTF-8 text of `ids`.
  virtual std::string DecodeIds(const std::vector<int64_t>& ids) = 0;

  // Model load times recorded when the engines were built, in milliseconds.
  virtual double VisionLoadMs() const = 0;
  virtual double TextLoadMs() const = 0;
};

}  // namespace tarn

#endif  // VLM_BACKEND_GEMMA4_RUNTIME_H_
