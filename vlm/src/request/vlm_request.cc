#include "src/request/vlm_request.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "src/base/protocol_error.h"
#include "src/image/sha256.h"
#include "src/request/compact_json.h"
#include "src/request/json_shape.h"
#include "src/request/prepared_reference.h"
#include "src/request/request_key.h"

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

// The key text of the turn a completion for `binding`'s frame carries:
// {"generation": final, "session_id": session, "turn_id": "<final>"}, made
// and checked by the key's parser.
std::string FinalTurnKeyOf(const VisionBinding& binding) {
  nlohmann::json key = nlohmann::json::object();
  key["session_id"] = binding.session_id;
  key["generation"] = binding.final_generation;
  key["turn_id"] = std::to_string(binding.final_generation);
  nlohmann::json body = nlohmann::json::object();
  body["key"] = std::move(key);
  // A session identifier that is not UTF-8 (only possible in a hand-made
  // record) is written with replacement characters, which the identifier
  // rule then refuses.
  return ParseRequestKey(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

VlmRequest ParseVlmRequest(std::string_view body, int default_max_tokens) {
  CheckJsonShape(body);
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

  const auto prepared = document.find("prepared");
  if (prepared != document.end()) {
    // The member is handed over as its compact text, written without
    // recursion: an anonymous body may nest it deeply enough to exhaust the
    // stack of a recursive serialiser. One whose text would be longer than
    // any reference is refused as ParsePreparedRef refuses it.
    const std::optional<std::string> text = CompactJsonWithin(*prepared, kMaxReferenceBytes);
    if (!text) throw ProtocolError("reference too large");
    request.prepared = ParsePreparedRef(*text);
    ValidatePreparedCompletion(request);
  }
  return request;
}

void ValidatePreparedCompletion(const VlmRequest& request) {
  if (!request.prepared) return;
  const auto refuse = [] { throw ProtocolError("prepared completion mismatch"); };
  const VisionBinding& binding = request.prepared->binding;
  // The completion for a prepared frame is the turn numbered by the frame's
  // final generation.
  std::string expected_key;
  try {
    expected_key = FinalTurnKeyOf(binding);
  } catch (const ProtocolError&) {
    refuse();  // a binding that cannot make a key fits no request
  }
  if (request.request_key != expected_key) refuse();
  if (request.image.extension != ".jpg") refuse();
  // The completion repeats the very frame that was prepared.
  if (Sha256(request.image.bytes) != binding.image_sha256) refuse();
}

}  // namespace tarn
