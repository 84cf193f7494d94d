// Fuzz target: ParsePreparedRef on arbitrary texts. An accepted reference
// must write a canonical text that reads back to itself byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/protocol_error.h"
#include "src/request/preparation_format.h"
#include "src/request/prepared_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarn::PreparedRef reference;
  try {
    reference = tarn::ParsePreparedRef(text);
  } catch (const tarn::ProtocolError&) {
    return 0;
  }
  if (!tarn::Hex(reference.token, tarn::kTokenDigits)) std::abort();
  if (reference.prepare_key != tarn::PrepareKey(reference.binding)) std::abort();
  const std::string canonical = tarn::PreparedRefJson(reference);
  // Compact writing never lengthens a text the parser accepted.
  if (canonical.size() > text.size()) std::abort();
  tarn::PreparedRef again;
  try {
    again = tarn::ParsePreparedRef(canonical);
  } catch (const tarn::ProtocolError&) {
    std::abort();
  }
  if (tarn::PreparedRefJson(again) != canonical) std::abort();
  return 0;
}
