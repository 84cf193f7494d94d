// Fuzz target: ParseRequestKey on arbitrary bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/protocol_error.h"
#include "src/request/request_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string key;
  try {
    key = tarn::ParseRequestKey(body);
  } catch (const tarn::ProtocolError&) {
    return 0;
  }
  // A key text is canonical: wrapped in a body again it parses to itself.
  if (!key.empty() && tarn::ParseRequestKey("{\"key\":" + key + "}") != key) std::abort();
  return 0;
}
