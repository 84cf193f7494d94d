#include "src/api/chat_completion.h"

#include <algorithm>
#include <string>
#include <utility>

#include "src/api/inference_runner.h"

namespace tarn {
namespace {

// The length of the incomplete UTF-8 character that ends `text` (0 to 3
// bytes): a lead byte not yet followed by all its continuation bytes.
size_t IncompleteTail(std::string_view text) {
  const size_t limit = std::min<size_t>(text.size(), 3);
  for (size_t n = 1; n <= limit; ++n) {
    const auto byte = static_cast<unsigned char>(text[text.size() - n]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > n ? n : 0;
  }
  return 0;
}

// The streamed answer's "chat.completion.chunk" events: the role first, the
// content as it comes (a piece's incomplete last UTF-8 character waits for
// the next piece), the finish reason, the usage when asked for, the end.
class ChatChunkFormat : public StreamFormat {
 public:
  ChatChunkFormat(ChatAnswerIdentity identity, bool include_usage)
      : identity_(std::move(identity)), include_usage_(include_usage) {}

  bool Start(EventWriter& out) override { return out.Send(RoleChunk(identity_, include_usage_)); }

  bool Piece(EventWriter& out, std::string_view piece) override {
    pending_.append(piece);
    const size_t ready = pending_.size() - IncompleteTail(pending_);
    if (ready == 0) return out.connected();
    const bool sent = out.Send(ContentChunk(identity_, pending_.substr(0, ready), include_usage_));
    pending_.erase(0, ready);
    return sent;
  }

  bool Done(EventWriter& out, const VlmMetrics& metrics) override {
    // An answer that ends inside a character still sends what it has.
    if (!pending_.empty() && !out.Send(ContentChunk(identity_, pending_, include_usage_))) {
      return false;
    }
    if (!out.Send(
            FinishChunk(identity_, ChatFinishReason(metrics.finish_reason), include_usage_))) {
      return false;
    }
    if (include_usage_ && !out.Send(UsageChunk(identity_, metrics))) return false;
    return out.Send(kChatStreamEnd);
  }

  // The protocol's clients raise an error chunk as an error of their own; no
  // end marker follows, so none mistakes the answer for a whole one.
  bool Failed(EventWriter& out, const char* message) override {
    return out.Send(ErrorChunk("server_error", "internal_error", message));
  }

 private:
  const ChatAnswerIdentity identity_;
  const bool include_usage_;
  std::string pending_;  // the start of a character still to be completed
};

// The whole answer: sends nothing while the inference runs, collects the
// text, and becomes one fixed response once it has ended. Until the runner
// starts it, the answer is the one for a response asked for twice; once
// started, the one for a cancelled inference (nobody reads it: the client
// has gone, or the send limit passed).
class WholeChatAnswer : public StreamFormat {
 public:
  explicit WholeChatAnswer(ChatAnswerIdentity identity)
      : identity_(std::move(identity)), answer_(AlreadyGiven()) {}

  bool Start(EventWriter&) override {
    answer_ = OpenAiErrorResponse(500, "server_error", "cancelled", "generation cancelled");
    return true;
  }

  bool Piece(EventWriter&, std::string_view piece) override {
    content_.append(piece);
    return true;
  }

  bool Done(EventWriter&, const VlmMetrics& metrics) override {
    HttpResponse response;
    response.status = 200;
    response.content_type = "application/json; charset=utf-8";
    response.body = ChatCompletionJson(identity_, content_, metrics);
    answer_ = std::move(response);
    return true;
  }

  bool Failed(EventWriter&, const char* message) override {
    answer_ = OpenAiErrorResponse(500, "server_error", "internal_error", message);
    return true;
  }

  // The answer to send; asked again, the answer is already given.
  HttpResponse TakeAnswer() { return std::exchange(answer_, AlreadyGiven()); }

 private:
  static HttpResponse AlreadyGiven() {
    return OpenAiErrorResponse(500, "server_error", "internal_error", "answer already given");
  }

  const ChatAnswerIdentity identity_;
  std::string content_;
  HttpResponse answer_;
};

}  // namespace

HttpResponse ChatCompletionResponse(VlmService& service, std::shared_ptr<InferenceLease> lease,
                                    ChatRequest request, ChatAnswerIdentity identity) {
  auto runner =
      std::make_unique<InferenceRunner>(service, std::move(lease), std::move(request.completion));
  if (request.stream) {
    return StreamedAnswer(std::move(runner), std::make_unique<ChatChunkFormat>(
                                                 std::move(identity), request.include_usage));
  }
  HttpResponse response;
  response.on_abort = runner->AbortCallback();
  auto shared_runner = std::shared_ptr<InferenceRunner>(std::move(runner));
  auto answer = std::make_shared<WholeChatAnswer>(std::move(identity));
  response.deferred = [shared_runner, answer] {
    // Nothing is streamed: the sink is never called.
    shared_runner->Run(*answer, [](std::string_view) { return true; });
    return answer->TakeAnswer();
  };
  return response;
}

}  // namespace tarn
