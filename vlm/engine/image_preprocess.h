// Turns an image file into the vision encoder's input: read in colour with
// OpenCV, RGB, resized (bicubic, aspect ratio not kept) to 960 x 672, values
// in [0, 1], cut into 2520 patches of 16 x 16 pixels (the sizes are the vision
// graph's, from platform/npu/gemma4_graph_contract.h). Thread-safe.
#ifndef VLM_ENGINE_IMAGE_PREPROCESS_H_
#define VLM_ENGINE_IMAGE_PREPROCESS_H_

#include <string>
#include <vector>

#include "platform/npu/gemma4_graph_contract.h"

namespace gemma4 {

// 1,935,360 floats: patches row-major over the 42 x 60 grid; inside a patch
// its 16 pixel rows, each 16 pixels of R, G, B. Throws std::runtime_error
// "failed to read image: <path>" when the file is missing or not an image,
// and "image dimensions exceed the decoding limit: <W>x<H>" for a PNG or
// JPEG whose header declares a picture it cannot decode within bounds
// (DecodingScale in engine/image_header.h is 0), before decoding it. A
// sequential JPEG beyond kMaxImagePixels, up to kMaxScaledJpegPixels, is
// decoded shrunk by 2, 4 or 8 while decoding, then resized as any other.
std::vector<float> PreprocessImage(const std::string& image_path);

}  // namespace gemma4

#endif  // VLM_ENGINE_IMAGE_PREPROCESS_H_
