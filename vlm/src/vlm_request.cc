#include "src/vlm_request.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "src/protocol_error.h"
#include "src/request_key.h"

namespace tarn {
namespace {

// White space in the C locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ValidPrompt(const std::string& prompt) {
  return !prompt.empty() && prompt.size() <= kMaxPromptBytes &&
         !std::all_of(prompt.begin(), prompt.end(), IsBlank);
}

// The budget from "max_tokens", or `default_max_tokens` when absent.
int ReadBudget(const nlohmann::json& document, int default_max_tokens) {
  std::int64_t budget = default_max_tokens;
  const auto member = document.find("max_tokens");
  if (member != document.end()) {
    if (!member->is_number_integer()) throw ProtocolError("max_tokens must be an integer");
    // An unsigned value above the signed 64-bit range is outside the 32-bit
    // range as well; it must not wrap around into it.
    if (member->is_number_unsigned() &&
        member->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ProtocolError("max_tokens is out of range");
    }
    budget = member->get<std::int64_t>();
    if (budget < std::numeric_limits<std::int32_t>::min() ||
        budget > std::numeric_limits<std::int32_t>::max()) {
      throw ProtocolError("max_tokens is out of range");
    }
  }
  if (budget < kMinMaxTokens || budget > kMaxMaxTokens) {
    throw ProtocolError("max_tokens must be in [1, 256]");
  }
  return static_cast<int>(budget);
}

}  // namespace

VlmRequest ParseVlmRequest(std::string_view body, int default_max_tokens) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    throw ProtocolError(std::string("invalid JSON body: ") + error.what());
  }
  if (!document.is_object()) throw ProtocolError("request body must be a JSON object");
  const auto prompt = document.find("prompt");
  if (prompt == document.end() || !prompt->is_string()) {
    throw ProtocolError("prompt must be a string");
  }
  const auto image = document.find("image");
  if (image == document.end() || !image->is_string()) {
    throw ProtocolError("image must be a data URL string");
  }
  // The parser has already refused strings that are not valid UTF-8.
  if (!ValidPrompt(prompt->get_ref<const std::string&>())) {
    throw ProtocolError("prompt must contain 1 to 2000 non-blank UTF-8 bytes");
  }
  const int budget = ReadBudget(document, default_max_tokens);
  // Same result as ParseRequestKey(body), without parsing the body twice.
  std::string request_key = RequestKeyOf(document);
  const bool identified = !request_key.empty();
  if (identified && body.size() > kMaxIdentifiedBodyBytes) {
    throw ProtocolError("identified request exceeds 2 MiB");
  }
  DecodedImage decoded = DecodeImageDataUrl(image->get_ref<const std::string&>());
  if (identified && decoded.bytes.size() > kMaxIdentifiedImageBytes) {
    throw ProtocolError("identified image exceeds 1 MiB");
  }

  VlmRequest request;
  request.prompt = prompt->get<std::string>();
  request.image = std::move(decoded);
  request.max_tokens = budget;
  request.request_key = std::move(request_key);

  // Prepared references are parsed and checked against the request by the
  // preparation format. Until it is available here a reference cannot be
  // honoured, and a completion that names one is refused rather than served
  // as if it named none.
  if (document.contains("prepared")) throw ProtocolError("invalid prepared reference");
  return request;
}

}  // namespace tarn
