// Files for the engine's tests, created in temporary directories: a token
// embedding table of the real size (sparse, with known rows written) and
// small model files whose graphs have the engine's tensor layouts. Tests
// only.
#ifndef VLM_ENGINE_TESTING_ENGINE_TEST_FILES_H_
#define VLM_ENGINE_TESTING_ENGINE_TEST_FILES_H_

#include <cstdint>
#include <string>

namespace gemma4::testing {

// Rows 0..kKnownRows-1, 249560 and 262143 of the shared table hold
// KnownRowValue(id, column); every other row is zero.
inline constexpr int64_t kKnownRows = 4096;
float KnownRowValue(int64_t id, int column);

// The path of a float16 table of 805,306,368 bytes, created once per test
// binary in a temporary directory removed at exit.
const std::string& SharedHalfEmbeddingsPath();

// Options of the text test model: "prefill" and "decode" with the engine's
// tensor layouts, of the test_elementwise kind. Each graph's logits
// [rows, 4096] int16 are its sliding mask input (so the arg-max is the first
// column a row may attend to); key rows of layer i are all i + 1 and value
// rows all -(i + 1).
struct TextModelOptions {
  int32_t prefill_rows = 256;
  int64_t logits_row_padding = 64;  // bytes between logits rows beyond dense
  int64_t kv_row_padding = 32;      // bytes between key/value rows beyond dense
  int64_t cache_rows = 4096;        // rows of each key/value cache input
  bool omit_decode = false;
  // When not negative, the logits ignore the masks and always peak at this id.
  int32_t fixed_token = -1;
};
void WriteTextTestModel(const std::string& path, const TextModelOptions& options);

// A vision model whose "Gemma4VisionModel" graph takes float16 [2520, 768]
// (rows padded) and returns output 0 = input x scale in `output_type`.
void WriteVisionTestModel(const std::string& path, int32_t output_type, double scale);

}  // namespace gemma4::testing

#endif  // VLM_ENGINE_TESTING_ENGINE_TEST_FILES_H_
