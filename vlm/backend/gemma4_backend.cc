/*
 * Turns one image and prompt into streamed text, a finish reason and timings by driving a model
 * runtime. A prompt or conversation is first rendered to messages JSON, and that one string is
 * used both for counting and for encoding. A request then passes the cancellation probe, the
 * budget and length check, a session reset, the vision encoder (skipped for prepared features) and
 * the decode loop, in that order. The checks come before the reset, so a refused request leaves
 * the session as it was. Cancellation travels as a GenerationCancelled exception carrying the
 * number of ids delivered so far.
 */
#include "backend/gemma4_backend.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "engine/prompt_length.h"
#include "engine/text_engine.h"
#include "engine/tokenizer_bridge.h"
#include "engine/vision_engine.h"
#include "platform/npu/gemma4_graph_contract.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

// Divides whole nanoseconds as a double, so fractions survive: 1,500,000 ns gives 1.5, where a
// cast to whole milliseconds would give 1.
double Ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1000000.0;
}

// The engine-backed runtime: each call forwards to exactly one engine part.
class EngineGemma4Runtime : public Gemma4Runtime {
 public:
  EngineGemma4Runtime(const std::string& vision_model_path, const std::string& text_model_path,
                       const std::string& token_embeddings_path, const std::string& tokenizer_path,
                       const std::string& tokenizer_search_home)
      : vision_(std::make_unique<gemma4::VisionEngine>(vision_model_path)),
        text_(std::make_unique<gemma4::TextEngine>(text_model_path, token_embeddings_path)),
        bridge_(std::make_unique<gemma4::TokenizerBridge>(tokenizer_path, tokenizer_search_home)) {}

  // Tears down in the reverse of the build order. The explicit resets run before the members' own
  // destructors, so this order holds even if the fields are rearranged.
  ~EngineGemma4Runtime() override {
    bridge_.reset();
    text_.reset();
    vision_.reset();
  }

  void ResetSession() override { text_->ResetSession(); }
  std::vector<float> Infer(const std::string& image_path) override {
    return vision_->Infer(image_path);
  }
  std::vector<int64_t> EncodeMessagesJson(const std::string& messages_json,
                                          bool expand_images) override {
    return bridge_->EncodeMessagesJson(messages_json, expand_images);
  }
  size_t CountMessageTokens(const std::string& messages_json) const override {
    // The bridge's encoding is const and keeps no per-call state.
    return bridge_->CountMessageTokens(messages_json);
  }
  std::vector<float> BuildPromptHidden(const std::vector<int64_t>& ids,
                                       const std::vector<float>& features) override {
    return text_->BuildPromptHidden(ids, features);
  }
  std::vector<int64_t> ContinueGenerateStream(const std::vector<int64_t>& ids, int max_new_tokens,
                                              const TokenCallback& on_token,
                                              const std::vector<float>* prompt_hidden) override {
    return text_->ContinueGenerateStream(ids, max_new_tokens, on_token, prompt_hidden);
  }
  std::string DecodeIds(const std::vector<int64_t>& ids) override {
    return bridge_->DecodeIds(ids);
  }
  double VisionLoadMs() const override { return vision_->load_ms(); }
  double TextLoadMs() const override { return text_->load_ms(); }

 private:
  // Fields initialise in declaration order, so this order decides which part loads first and which
  // failure a caller sees when several files are bad.
  std::unique_ptr<gemma4::VisionEngine> vision_;
  std::unique_ptr<gemma4::TextEngine> text_;
  std::unique_ptr<gemma4::TokenizerBridge> bridge_;
};

// The one-message chat of a completion: the image block, then the prompt.
std::string UserMessages(std::string_view prompt) {
  nlohmann::json text_part = {{"type", "text"}, {"text", std::string(prompt)}};
  nlohmann::json message = {
      {"role", "user"},
      {"content", nlohmann::json::array({{{"type", "image"}}, std::move(text_part)})}};
  // dump() throws type_error 316 when the prompt is not valid UTF-8, so such a prompt fails before
  // it reaches the runtime.
  return nlohmann::json::array({std::move(message)}).dump();
}

// The conversation in the messages form the tokenizer bridge renders. Roles
// pass through: the bridge writes an assistant turn as the model's own, and
// a system turn as Gemma 4's system turn.
std::string ChatMessagesJson(const std::vector<ChatTurn>& turns) {
  // An explicit array, because a default JSON value is null: without turns this dumps as [] and
  // not as null. The same goes for content below.
  nlohmann::json messages = nlohmann::json::array();
  for (const ChatTurn& turn : turns) {
    nlohmann::json content = nlohmann::json::array();
    for (const ChatPart& part : turn.parts) {
      // The flag alone decides, so text set on an image part is dropped. The part keeps its place
      // among the others.
      content.push_back(part.image ? nlohmann::json{{"type", "image"}}
                                   : nlohmann::json{{"type", "text"}, {"text", part.text}});
    }
    messages.push_back({{"role", turn.role}, {"content", std::move(content)}});
  }
  return messages.dump();
}

}  // namespace

Gemma4Backend::Gemma4Backend(std::unique_ptr<Gemma4Runtime> runtime)
    : runtime_(std::move(runtime)) {
  // The other methods dereference runtime_ without a test of their own and rely on this one. The
  // constructor taking paths delegates here.
  if (runtime_ == nullptr) throw std::invalid_argument("Gemma4Backend requires a runtime");
}

Gemma4Backend::Gemma4Backend(const std::string& vision_model_path,
                             const std::string& text_model_path,
                             const std::string& token_embeddings_path,
                            const std::string& tokenizer_path,
                            const std::string& tokenizer_search_home)
    : Gemma4Backend(std::make_unique<EngineGemma4Runtime>(vision_model_path, text_model_path,
                                                          token_embeddings_path, tokenizer_path,
                                                          tokenizer_search_home)) {}

void Gemma4Backend::ProbeCheck() const {
  // An unset probe means go on. Zero is the right count because the callers run this before the
  // first id is generated.
  if (cancellation_probe_ && cancellation_probe_()) throw GenerationCancelled(0);
}

BackendInfo Gemma4Backend::Info() const {
  BackendInfo info;
  info.model = "Gemma4-E2B";
  info.platform = "QX40";
  info.vision_load_ms = runtime_->VisionLoadMs();
  info.text_load_ms = runtime_->TextLoadMs();
  info.context_length = gemma4::kContextLength;
  return info;
}

int32_t Gemma4Backend::PromptTokens(std::string_view prompt) const {
  return CountTokens(UserMessages(prompt));
}

// Stop texts are left out of the count: they act on the output and take no room in the prompt.
int32_t Gemma4Backend::ChatPromptTokens(const ChatPrompt& chat) const {
  return CountTokens(ChatMessagesJson(chat.turns));
}

std::string Gemma4Backend::PromptTooLong(int32_t tokens) const {
  // Clamped because a negative count cast to size_t would become huge and read as a prompt that is
  // too long.
  return gemma4::PromptTooLong(static_cast<size_t>(std::max(tokens, 0)));
}

int32_t Gemma4Backend::CountTokens(const std::string& messages_json) const {
  const size_t count = runtime_->CountMessageTokens(messages_json);
  // Saturates at 2147483647 instead of wrapping, so a huge count cannot come out negative or small
  // and pass the length check.
  return static_cast<int32_t>(std::min<size_t>(count, std::numeric_limits<int32_t>::max()));
}

void Gemma4Backend::CheckRequest(const std::string& messages_json, int max_tokens) const {
  // One unsigned comparison covers both ends: 0 wraps to 4294967295 and negative budgets become
  // large values, so they exceed 255. 256 gives 255 and passes, 257 gives 256 and is refused.
  if (static_cast<uint32_t>(max_tokens) - 1u > 255u) {
    throw std::invalid_argument("invalid generation budget");
  }
  // Counted before any model work: a prompt made of image placeholders
  // would otherwise cost a vision run and hidden states for every block
  // before the text engine refuses it.
  gemma4::CheckPromptFits(static_cast<size_t>(CountTokens(messages_json)));
}

GenerationResult Gemma4Backend::GenerateFromImage(const std::string& image_path,
                                                  const std::string& messages, int max_tokens,
                                                  const TextSink& sink, StopText* stop) {
  ProbeCheck();
  CheckRequest(messages, max_tokens);
  runtime_->ResetSession();
  const auto t0 = Clock::now();
  const std::vector<float> features = runtime_->Infer(image_path);
  const auto t1 = Clock::now();
  // Infer is not handed the probe, so a cancellation raised during the vision run is noticed here,
  // before the text engine starts.
  ProbeCheck();
  GenerationResult result = GenerateText(features, messages, max_tokens, sink, stop);
  result.vision_ms = Ms(t0, t1);
  return result;
}

GenerationResult Gemma4Backend::Generate(const std::string& image_path, std::string_view prompt,
                                         int max_tokens, const TextSink& sink) {
  return GenerateFromImage(image_path, UserMessages(prompt), max_tokens, sink, nullptr);
}

GenerationResult Gemma4Backend::GenerateChat(const std::string& image_path, const ChatPrompt& chat,
                                             int max_tokens, const TextSink& sink) {
  // Holds the matching state of one answer, so each request needs a fresh one. It is passed on
  // even when chat.stop is empty, so a chat result takes its text from the streamed bytes.
  StopText stop(chat.stop);
  return GenerateFromImage(image_path, ChatMessagesJson(chat.turns), max_tokens, sink, &stop);
}

GenerationResult Gemma4Backend::GeneratePrepared(const std::vector<float>& features,
                                                 std::string_view prompt, int max_tokens,
                                                 const TextSink& sink) {
  ProbeCheck();
  const std::string messages = UserMessages(prompt);
  CheckRequest(messages, max_tokens);
  runtime_->ResetSession();
  return GenerateText(features, messages, max_tokens, sink, nullptr);
}

std::vector<float> Gemma4Backend::PrepareVision(const std::string& image_path) {
  ProbeCheck();
  // The sink hears true and false as a pair around the vision run, also when Infer throws. The
  // probe checks sit outside the pair, so a request cancelled beforehand signals nothing.
  if (vision_timing_sink_) vision_timing_sink_(true);
  std::vector<float> features;
  try {
    features = runtime_->Infer(image_path);
  } catch (...) {
    if (vision_timing_sink_) vision_timing_sink_(false);
    throw;
  }
  if (vision_timing_sink_) vision_timing_sink_(false);
  ProbeCheck();
  return features;
}

GenerationResult Gemma4Backend::GenerateText(const std::vector<float>& features,
                                             const std::string& messages_json, int max_tokens,
                                             const TextSink& sink, StopText* stop) {
  const auto start = Clock::now();
  const std::vector<int64_t> ids = runtime_->EncodeMessagesJson(messages_json, true);
  const std::vector<float> hidden = runtime_->BuildPromptHidden(ids, features);
  ProbeCheck();

  std::vector<int64_t> generated;
  // Relies on the caller having run CheckRequest: a budget of 1 to 256 keeps this cast and
  // reservation small.
  generated.reserve(static_cast<size_t>(max_tokens));
  bool cancelled = false;
  bool end_seen = false;
  std::string streamed;  // with a stop rule: every byte handed to the sink
  // Hands text on under the stop rule; false when the sink asked to stop.
  const auto send = [&](const std::string& text) {
    // A piece held back in full leaves nothing to send, and the sink is not called with empty
    // text.
    if (text.empty()) return true;
    streamed += text;
    return !sink || sink(text);
  };
  bool first_seen = false;
  Clock::time_point first_time;
  std::vector<int64_t> one_id(1);
  const TokenCallback on_token = [&](int64_t id) {
    // Asked before the end id is looked at, so a cancellation wins even when the model finishes on
    // this very id.
    if (cancellation_probe_ && cancellation_probe_()) {
      cancelled = true;
      return false;
    }
    // An end id is neither decoded, streamed nor counted; it just settles the finish reason.
    if (gemma4::IsEndId(id)) {
      end_seen = true;
      return false;
    }
    // If the runtime calls back again after a refusal, nothing more is delivered.
    if (cancelled) return false;
    // Taken before decoding and the sink, so a slow sink does not lengthen ttft_ms; that time
    // falls into decode_ms.
    const auto m = Clock::now();
    one_id[0] = id;
    const std::string piece = runtime_->DecodeIds(one_id);
    // Under stop texts the piece goes through the holder; the id that
    // completes a match is generated all the same, so it counts.
    const bool delivered = stop != nullptr ? send(stop->Push(piece)) : (!sink || sink(piece));
    if (!delivered) {
      cancelled = true;
      return false;
    }
    if (!first_seen) {
      first_time = m;
      first_seen = true;
    }
    // Reached after delivery, so an id whose piece the sink refuses is not counted: refusing the
    // third piece reports two ids.
    generated.push_back(id);
    return stop == nullptr || !stop->matched();
  };
  const std::vector<int64_t> sequence =
      runtime_->ContinueGenerateStream(ids, max_tokens, on_token, &hidden);
  // An answer that ended without a match gives up what it held back.
  if (stop != nullptr && !cancelled && !send(stop->Release())) cancelled = true;
  const auto end = Clock::now();
  // The probe is asked once more, so a cancellation arriving after the last id still discards the
  // finished answer. This precedes the length check, so a stopped run is reported as cancelled and
  // not as truncated.
  if (cancelled || (cancellation_probe_ && cancellation_probe_())) {
    throw GenerationCancelled(static_cast<int32_t>(generated.size()));
  }
  // The sequence serves this check alone; the answer is built from the ids gathered in on_token.
  if (sequence.size() < ids.size()) {
    throw std::runtime_error("Gemma4 returned a truncated prompt sequence");
  }
  GenerationResult result;
  // Under a stop rule, decoding the ids again would bring back the match, so the streamed bytes
  // are the answer. Otherwise the ids are decoded together, not joined from the pieces.
  result.text = stop != nullptr ? std::move(streamed) : runtime_->DecodeIds(generated);
  result.prompt_tokens = static_cast<int32_t>(ids.size());
  result.completion_tokens = static_cast<int32_t>(generated.size());
  // An end id or a match wins over the budget: a match completed by the last allowed id is "stop",
  // not "length". "unknown" is left for a runtime that quit early by itself.
  result.finish_reason = end_seen || (stop != nullptr && stop->matched())      ? "stop"
                         : generated.size() >= static_cast<size_t>(max_tokens) ? "length"
                                                                               : "unknown";
  result.token_ids = generated;
  result.vision_ms = 0;
  if (first_seen) {
    result.ttft_ms = Ms(start, first_time);
    result.decode_ms = Ms(first_time, end);
  } else {
    result.ttft_ms = Ms(start, end);
    result.decode_ms = 0;
  }
  return result;
}

}  // namespace tarn
