// Fuzzes the model file decoder: the header, then the manifest it points to.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/npu/container/model_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  standin::ModelHeader header;
  if (size < standin::kModelHeaderBytes || !standin::DecodeModelHeader(data, size, &header).ok()) {
    // Also parse the bytes as a manifest on their own, to reach the JSON
    // checks without a valid header.
    standin::Manifest manifest;
    standin::ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size), 64, 1 << 20,
                           &manifest)
        .ok();
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(data) + header.manifest_offset,
                        header.manifest_size);
  standin::Manifest manifest;
  if (standin::ParseManifest(text, header.data_offset, header.data_size, &manifest).ok()) {
    // A manifest that parses serialises to one that parses again.
    standin::Manifest again;
    if (!standin::ParseManifest(standin::SerializeManifest(manifest), header.data_offset,
                                header.data_size, &again)
             .ok()) {
      __builtin_trap();
    }
  }
  return 0;
}
