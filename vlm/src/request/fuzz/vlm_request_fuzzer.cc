// Fuzz target: a completion body as the router parses it, ParseRequestKey
// first and then ParseVlmRequest with the default budget that follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/protocol_error.h"
#include "src/request/request_key.h"
#include "src/request/vlm_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string key;
  try {
    key = tarn::ParseRequestKey(body);
  } catch (const tarn::ProtocolError&) {
    return 0;
  }
  tarn::VlmRequest request;
  try {
    request = tarn::ParseVlmRequest(body, key.empty() ? 64 : 128);
  } catch (const tarn::ProtocolError&) {
    return 0;
  }
  if (request.request_key != key) std::abort();
  if (request.max_tokens < 1 || request.max_tokens > 256) std::abort();
  if (request.prompt.empty() || request.prompt.size() > tarn::kMaxPromptBytes) std::abort();
  if (request.image.bytes.empty() || request.image.bytes.size() > tarn::kMaxImageBytes) {
    std::abort();
  }
  if (!key.empty() && (body.size() > tarn::kMaxIdentifiedBodyBytes ||
                       request.image.bytes.size() > tarn::kMaxIdentifiedImageBytes)) {
    std::abort();
  }
  // A claimed preparation is the keyed turn of its frame's final generation.
  if (request.prepared) {
    if (key.empty()) std::abort();
    try {
      tarn::ValidatePreparedCompletion(request);
    } catch (const tarn::ProtocolError&) {
      std::abort();
    }
  }
  return 0;
}
