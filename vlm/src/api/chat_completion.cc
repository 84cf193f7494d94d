#include "src/api/chat_completion.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace tarn {
namespace {

// What the answer owns until it runs.
struct ChatState {
  VlmService& service;
  std::shared_ptr<InferenceLease> lease;
  const ChatRequest request;
  const ChatAnswerIdentity identity;
};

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

// One run of the stream writer.
class ChatStream {
 public:
  ChatStream(const ChatState& state, const BodySink& body)
      : identity_(state.identity), include_usage_(state.request.include_usage), body_(body) {}

  bool Start() { return Send(RoleChunk(identity_, include_usage_)); }

  // The text sink handed to the inference: false asks it to stop.
  bool Piece(std::string_view piece) {
    pending_.append(piece);
    const size_t ready = pending_.size() - IncompleteTail(pending_);
    if (ready == 0) return connected_;
    const bool sent = Send(ContentChunk(identity_, pending_.substr(0, ready), include_usage_));
    pending_.erase(0, ready);
    return sent;
  }

  bool Done(const VlmMetrics& metrics) {
    // An answer that ends inside a character still sends what it has.
    if (!pending_.empty() && !Send(ContentChunk(identity_, pending_, include_usage_))) {
      return false;
    }
    if (!Send(FinishChunk(identity_, ChatFinishReason(metrics.finish_reason), include_usage_))) {
      return false;
    }
    if (include_usage_ && !Send(UsageChunk(identity_, metrics))) return false;
    return Send(kChatStreamEnd);
  }

  // The protocol's clients raise an error chunk as an error of their own; no
  // end marker follows, so none mistakes the answer for a whole one.
  bool Failed(const char* message) {
    return Send(ErrorChunk("server_error", "internal_error", message));
  }

 private:
  bool Send(std::string_view bytes) {
    if (connected_) connected_ = body_(bytes);
    return connected_;
  }

  const ChatAnswerIdentity& identity_;
  const bool include_usage_;
  const BodySink& body_;
  std::string pending_;    // the start of a character still to be completed
  bool connected_ = true;  // false once a send failed
};

bool WriteStream(ChatState& state, const BodySink& body) {
  // The lease leaves the shared state, so it is released when this returns.
  std::shared_ptr<InferenceLease> lease = std::move(state.lease);
  if (!lease) return false;
  ChatStream stream(state, body);
  if (!stream.Start()) {
    // Nobody is left to answer: the lease goes without any model work.
    lease->cancelled.store(true, std::memory_order_release);
    return false;
  }
  const TextSink sink = [&stream](std::string_view piece) { return stream.Piece(piece); };
  try {
    const VlmMetrics metrics =
        state.service.GenerateReserved(state.request.completion, sink, lease);
    lease.reset();
    return stream.Done(metrics);
  } catch (const GenerationCancelled&) {
    return false;
  } catch (const std::exception& error) {
    lease.reset();
    return stream.Failed(error.what());
  }
}

HttpResponse Answer(ChatState& state) {
  std::shared_ptr<InferenceLease> lease = std::move(state.lease);
  if (!lease) {
    return OpenAiErrorResponse(500, "server_error", "internal_error", "answer already given");
  }
  std::string content;
  const TextSink sink = [&content](std::string_view piece) {
    content.append(piece);
    return true;
  };
  try {
    const VlmMetrics metrics =
        state.service.GenerateReserved(state.request.completion, sink, lease);
    lease.reset();
    HttpResponse response;
    response.status = 200;
    response.content_type = "application/json; charset=utf-8";
    response.body = ChatCompletionJson(state.identity, content, metrics);
    return response;
  } catch (const GenerationCancelled&) {
    // The client has gone (or the send limit passed): this is never read.
    lease.reset();
    return OpenAiErrorResponse(500, "server_error", "cancelled", "generation cancelled");
  } catch (const std::exception& error) {
    lease.reset();
    return OpenAiErrorResponse(500, "server_error", "internal_error", error.what());
  }
}

}  // namespace

HttpResponse ChatCompletionResponse(VlmService& service, std::shared_ptr<InferenceLease> lease,
                                    ChatRequest request, ChatAnswerIdentity identity) {
  HttpResponse response;
  std::weak_ptr<InferenceLease> watched = lease;
  response.on_abort = [watched] {
    if (const std::shared_ptr<InferenceLease> held = watched.lock()) {
      held->cancelled.store(true, std::memory_order_release);
    }
  };
  const bool stream = request.stream;
  auto state = std::make_shared<ChatState>(
      ChatState{service, std::move(lease), std::move(request), std::move(identity)});
  if (stream) {
    response.status = 200;
    response.content_type = "text/event-stream; charset=utf-8";
    response.stream_writer = [state](const BodySink& body) { return WriteStream(*state, body); };
  } else {
    response.deferred = [state] { return Answer(*state); };
  }
  return response;
}

}  // namespace tarn
