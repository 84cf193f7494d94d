// Fuzz target: a chat completion body as the chat route parses it. Whatever
// it accepts holds exactly one image part, a budget in range and at most four
// stop texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/request/chat_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  tarn::ChatRequest request;
  try {
    request = tarn::ParseChatRequest(body);
  } catch (const tarn::ChatRequestError&) {
    return 0;
  }
  const tarn::VlmRequest& completion = request.completion;
  if (!completion.chat || completion.chat->messages.empty()) std::abort();
  if (completion.max_tokens < 1 || completion.max_tokens > 256) std::abort();
  if (completion.chat->stop.size() > tarn::kMaxStopTexts) std::abort();
  if (completion.image.bytes.empty() || !completion.request_key.empty()) std::abort();
  int images = 0;
  for (const tarn::ChatMessage& turn : completion.chat->messages) {
    for (const tarn::ChatContent& part : turn.content) images += part.image ? 1 : 0;
  }
  if (images != 1) std::abort();
  if (request.include_usage && !request.stream) std::abort();
  return 0;
}
