// A test double of the model backend that follows a script: it streams fixed
// pieces, can stop on a latch until the test releases it, can throw, and
// honours the cancellation probe the way a real backend does (before the run
// and before each piece). With preparation support its vision encoder gives
// a scripted number of features, can be held until the test releases it
// (like the real encoder it asks the probe only before and after the run)
// and can fail. It records what it was given. Test-only.
#ifndef VLM_BACKEND_TESTING_SCRIPTED_BACKEND_H_
#define VLM_BACKEND_TESTING_SCRIPTED_BACKEND_H_

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/vlm_backend.h"

namespace tarn::testing {

// What one backend run is to do. Plain value, set before the run.
struct BackendScript {
  std::vector<std::string> pieces = {"Hello", " world"};
  // Before streaming the piece with this index, announce that the run is
  // waiting and block until Release() (or until the probe says stop).
  int block_before_piece = -1;
  // Before streaming the piece with this index, throw std::runtime_error
  // with `failure_message`.
  int fail_before_piece = -1;
  std::string failure_message = "engine exploded";
  // Runs (counted from 0) before this one neither block nor fail.
  int first_scripted_run = 0;
  // The vision encoder of PrepareVision: how many floats it returns, whether
  // it waits for ReleaseEncoder() before returning, and, when not empty, the
  // message of the std::runtime_error it throws instead.
  size_t feature_count = 16;
  bool hold_encoder = false;
  std::string encoder_failure;
  GenerationResult result = [] {
    GenerationResult r;
    r.prompt_tokens = 10;
    r.vision_ms = 5;
    r.ttft_ms = 7;
    r.decode_ms = 400;
    r.finish_reason = "stop";
    return r;
  }();
};

// What a run saw; read by the test after the run.
struct BackendRecord {
  std::string image_path;
  bool image_existed = false;
  std::vector<uint8_t> image_bytes;
  std::string prompt;
  int max_tokens = 0;
  bool probe_installed = false;
  std::thread::id thread;
};

// The latch and records are shared with the test thread through a mutex;
// everything else follows the backend's own single-caller rule.
class ScriptedBackend : public VlmBackend {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;   // a run is blocked on the latch
    bool released = false;  // the test opened the latch
    int runs = 0;
    bool probe_set = false;  // the probe currently installed
    std::vector<BackendRecord> records;
    // The vision encoder and the prepared generations.
    bool encoder_waiting = false;        // an encoder run is held
    bool encoder_released = false;       // the test let held encoder runs end
    int encoder_runs = 0;                // PrepareVision calls that reached the encoder
    std::vector<uint8_t> encoder_image;  // the file the last encoder run read
    std::thread::id encoder_thread;
    const float* features_returned = nullptr;  // data of the last encoder output
    int prepared_runs = 0;                     // GeneratePrepared calls
    const float* features_given = nullptr;     // data GeneratePrepared was given
    size_t features_given_count = 0;
    int encoder_runs_before_prepared = -1;  // encoder runs when GeneratePrepared began
    // Called, without the mutex, each time the service clears the probe
    // (when a run has ended); set before the run.
    std::function<void()> on_probe_cleared;
  };

  explicit ScriptedBackend(BackendScript script, bool supports_preparation = false)
      : script_(std::move(script)),
        supports_preparation_(supports_preparation),
        shared_(std::make_shared<Shared>()) {}

  // Kept by the test after the service has taken the backend.
  std::shared_ptr<Shared> shared() const { return shared_; }

  GenerationResult Generate(const std::string& image_path, std::string_view prompt, int max_tokens,
                            const TextSink& sink) override {
    BackendRecord record;
    record.image_path = image_path;
    record.image_existed = std::filesystem::is_regular_file(image_path);
    std::ifstream in(image_path, std::ios::binary);
    record.image_bytes.assign(std::istreambuf_iterator<char>(in), {});
    record.prompt = std::string(prompt);
    record.max_tokens = max_tokens;
    record.probe_installed = static_cast<bool>(cancellation_probe_);
    record.thread = std::this_thread::get_id();
    int run = 0;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      run = shared_->runs++;
      shared_->records.push_back(record);
    }
    const bool scripted = run >= script_.first_scripted_run;
    if (Stop()) throw GenerationCancelled(0);
    int32_t accepted = 0;
    for (int i = 0; i < static_cast<int>(script_.pieces.size()); ++i) {
      if (scripted && i == script_.block_before_piece) WaitForRelease();
      if (scripted && i == script_.fail_before_piece) {
        throw std::runtime_error(script_.failure_message);
      }
      if (Stop()) throw GenerationCancelled(accepted);
      if (sink && !sink(script_.pieces[i])) throw GenerationCancelled(accepted);
      ++accepted;
    }
    GenerationResult result = script_.result;
    result.completion_tokens = accepted;
    return result;
  }

  // A conversation runs the same script, recorded with the texts of its
  // turns, in order, as the prompt; the stop rule is not applied.
  GenerationResult GenerateChat(const std::string& image_path, const ChatPrompt& chat,
                                int max_tokens, const TextSink& sink) override {
    std::string texts;
    for (const ChatTurn& turn : chat.turns) {
      for (const ChatPart& part : turn.parts) texts += part.text;
    }
    return Generate(image_path, texts, max_tokens, sink);
  }

  BackendInfo Info() const override { return {"Scripted-VLM", "TestBoard", 12.5, 34.25, 4096}; }

  bool SupportsPreparation() const override { return supports_preparation_; }

  // As Gemma4Backend: probe check, timing sink true, the encoder, timing
  // sink false (also when the encoder fails), probe check.
  std::vector<float> PrepareVision(const std::string& image_path) override {
    if (Stop()) throw GenerationCancelled(0);
    if (vision_timing_sink_) vision_timing_sink_(true);
    std::vector<float> features;
    try {
      features = Encode(image_path);
    } catch (...) {
      if (vision_timing_sink_) vision_timing_sink_(false);
      throw;
    }
    if (vision_timing_sink_) vision_timing_sink_(false);
    if (Stop()) throw GenerationCancelled(0);
    return features;
  }

  GenerationResult GeneratePrepared(const std::vector<float>& features, std::string_view prompt,
                                    int max_tokens, const TextSink& sink) override {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      ++shared_->prepared_runs;
      shared_->features_given = features.data();
      shared_->features_given_count = features.size();
      shared_->encoder_runs_before_prepared = shared_->encoder_runs;
    }
    if (Stop()) throw GenerationCancelled(0);
    int32_t accepted = 0;
    for (const std::string& piece : script_.pieces) {
      if (Stop()) throw GenerationCancelled(accepted);
      if (sink && !sink(piece)) throw GenerationCancelled(accepted);
      ++accepted;
    }
    GenerationResult result = script_.result;
    result.vision_ms = 0;
    result.completion_tokens = accepted;
    (void)prompt;
    (void)max_tokens;
    return result;
  }

  void SetCancellationProbe(CancellationProbe probe) override {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->probe_set = static_cast<bool>(probe);
    }
    if (!probe && shared_->on_probe_cleared) shared_->on_probe_cleared();
    VlmBackend::SetCancellationProbe(std::move(probe));
  }

  // Waits until a run is blocked on the latch.
  static void AwaitBlocked(Shared& shared) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.changed.wait(lock, [&shared] { return shared.waiting; });
  }

  static void Release(Shared& shared) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.released = true;
    shared.changed.notify_all();
  }

  // Waits until an encoder run is held.
  static void AwaitEncoderHeld(Shared& shared) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.changed.wait(lock, [&shared] { return shared.encoder_waiting; });
  }

  static void ReleaseEncoder(Shared& shared) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.encoder_released = true;
    shared.changed.notify_all();
  }

 private:
  std::vector<float> Encode(const std::string& image_path) {
    std::ifstream in(image_path, std::ios::binary);
    std::vector<uint8_t> image(std::istreambuf_iterator<char>(in), {});
    std::unique_lock<std::mutex> lock(shared_->mutex);
    ++shared_->encoder_runs;
    shared_->encoder_image = std::move(image);
    shared_->encoder_thread = std::this_thread::get_id();
    if (script_.hold_encoder) {
      shared_->encoder_waiting = true;
      shared_->changed.notify_all();
      shared_->changed.wait(lock, [this] { return shared_->encoder_released; });
      shared_->encoder_waiting = false;
    }
    if (!script_.encoder_failure.empty()) throw std::runtime_error(script_.encoder_failure);
    std::vector<float> features(script_.feature_count, 0.5f);
    shared_->features_returned = features.data();
    return features;
  }

  bool Stop() const { return cancellation_probe_ && cancellation_probe_(); }

  // Like an engine busy on the NPU: notices a stop only by asking the probe,
  // which it does every millisecond while it waits.
  void WaitForRelease() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->waiting = true;
    shared_->changed.notify_all();
    while (!shared_->released) {
      lock.unlock();
      const bool stop = Stop();
      lock.lock();
      if (stop) break;
      shared_->changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    shared_->waiting = false;
  }

  const BackendScript script_;
  const bool supports_preparation_;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace tarn::testing

#endif  // VLM_BACKEND_TESTING_SCRIPTED_BACKEND_H_
