// Fuzzes the image intake of the vision engine: arbitrary bytes as an image
// file go through PreprocessImage, which reads the PNG or JPEG header,
// refuses oversized pictures and decodes the rest with OpenCV. Every input
// gives the 1,935,360 patch values or one of the two refusals; the fuzzer's
// malloc limit catches a decoder that allocates for a picture the header
// check let through.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/image_header.h"
#include "engine/image_preprocess.h"

namespace {

std::string ScratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/image_file_fuzzer." +
           std::to_string(::getpid()) + ".img";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto declared = gemma4::ReadImageDimensions(bytes);
  // Only PNG and JPEG are given to the decoder here: other formats are
  // outside the header check by design.
  if (gemma4::DetectImageFormat(bytes) == gemma4::ImageFormat::kOther) return 0;
  const std::string path = ScratchPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  try {
    const auto patches = gemma4::PreprocessImage(path);
    if (patches.size() != gemma4::kPatchInputValues) std::abort();
    // Decoded: the header must have been read and decodable within bounds.
    if (!declared || gemma4::DecodingScale(*declared) == 0) std::abort();
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    const bool unreadable = message == "failed to read image: " + path;
    const bool too_large = message.rfind("image dimensions exceed the decoding limit: ", 0) == 0;
    if (!unreadable && !too_large) std::abort();
    if (too_large && (!declared || gemma4::DecodingScale(*declared) != 0)) std::abort();
  }
  std::remove(path.c_str());
  return 0;
}
