#include "src/request/prepare_request.h"

#include <nlohmann/json.hpp>

#include "src/base/protocol_error.h"
#include "src/image/sha256.h"
#include "src/request/json_shape.h"
#include "src/request/request_key.h"

namespace tarn {

VlmPrepareRequest ParseVlmPrepareRequest(std::string_view body) {
  if (body.size() > kMaxPrepareBodyBytes) throw ProtocolError("prepare body too large");
  CheckJsonShape(body);
  // Parse errors, missing members and members of the wrong type surface as
  // nlohmann exceptions from any of the steps below. Other exceptions (a
  // failed digest, exhausted memory) are faults of the service, not of the
  // request, and pass through.
  try {
    const nlohmann::json document = nlohmann::json::parse(body);
    VlmPrepareRequest request;
    // Same result as ParseRequestKey(body), without parsing the body again.
    request.prepare_key = RequestKeyOf(document);
    request.binding = ReadBinding(document.at("binding"));
    request.image = DecodeImageDataUrl(document.at("image").get_ref<const std::string&>());
    ValidatePreparation(request);
    return request;
  } catch (const nlohmann::json::exception&) {
    throw ProtocolError("invalid prepare request");
  }
}

void ValidatePreparation(const VlmPrepareRequest& request) {
  const auto refuse = [] { throw ProtocolError("invalid preparation binding"); };
  std::string expected_key;
  try {
    expected_key = PrepareKey(request.binding);
  } catch (const ProtocolError&) {
    refuse();  // a binding that cannot even make a key fits no key
  }
  if (expected_key != request.prepare_key) refuse();
  // Preparations take camera frames, which are JPEG.
  if (request.image.extension != ".jpg") refuse();
  if (request.image.bytes.empty() || request.image.bytes.size() > kMaxPreparedImageBytes) refuse();
  if (Sha256(request.image.bytes) != request.binding.image_sha256) refuse();
  // The binding must also be one that its own JSON form reads back as, so
  // that a hand-made request meets the same rules as a parsed one.
  try {
    ReadBinding(BindingJson(request.binding));
  } catch (const nlohmann::json::exception&) {
    refuse();  // a string that cannot be written as JSON
  }
}

}  // namespace tarn
