// Fuzz target: ParseVlmPrepareRequest on arbitrary bodies. An accepted
// request must satisfy every rule of a preparation, checked again here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "src/base/protocol_error.h"
#include "src/image/sha256.h"
#include "src/request/preparation_format.h"
#include "src/request/prepare_request.h"

// A ProtocolError is a normal refusal and ends the run with 0; an exception of another type
// escapes and counts as a failure. Accepted requests are then tested from the outside in: body
// size, derived key, image, digest and binding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  tarn::VlmPrepareRequest request;
  try {
    request = tarn::ParseVlmPrepareRequest(body);
  } catch (const tarn::ProtocolError&) {
    return 0;
  }
  if (body.size() > tarn::kMaxPrepareBodyBytes) std::abort();
  if (request.prepare_key != tarn::PrepareKey(request.binding)) std::abort();
  if (request.image.extension != ".jpg" || request.image.bytes.empty() ||
      request.image.bytes.size() > tarn::kMaxPreparedImageBytes) {
    std::abort();
  }
  if (tarn::Sha256(request.image.bytes) != request.binding.image_sha256) std::abort();
  // Reading the written binding back runs the checks of ReadBinding a second time, outside the
  // try, so a member it refuses ends the run with an uncaught exception.
  const tarn::VisionBinding again = tarn::ReadBinding(tarn::BindingJson(request.binding));
  if (tarn::BindingJson(again) != tarn::BindingJson(request.binding)) std::abort();
  if (again.final_generation != again.source_generation + 1) std::abort();
  return 0;
}
