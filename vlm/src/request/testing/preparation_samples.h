// A consistent set of preparation documents for tests and fuzz seeds: a
// binding of the tiny JPEG, its prepare key, a reference to it and the
// bodies that carry them. Digests are written out here, computed apart from
// the code under test.
#ifndef VLM_SRC_REQUEST_TESTING_PREPARATION_SAMPLES_H_
#define VLM_SRC_REQUEST_TESTING_PREPARATION_SAMPLES_H_

#include <nlohmann/json.hpp>
#include <string>

#include "src/image/testing/base64_encode.h"

namespace tarn::testing {

// SHA-256 of TinyJpeg().
inline constexpr char kTinyJpegSha256[] =
    "fc16d7dcee9cae83ef3923222a81ccd8fe96c9d25fdb7f504d66f1011e0cd870";
// "prep-" and the first 32 digits of the SHA-256 of "e", the sample event.
inline constexpr char kSampleTurnId[] = "prep-3f79bb7b435b05321651daefd374cdc6";
inline constexpr char kSamplePrepareKey[] =
    R"({"generation":41,"session_id":"s","turn_id":"prep-3f79bb7b435b05321651daefd374cdc6"})";
// The key a completion for the sample's frame must carry: final generation 42.
inline constexpr char kSampleCompletionKey[] =
    R"({"generation":42,"session_id":"s","turn_id":"42"})";
inline constexpr char kSampleToken[] = "0123456789abcdef0123456789abcdef";

// The sample binding with `changes` merged over it (null removes a member).
inline nlohmann::json SampleBinding(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json binding = {{"session_id", "s"},
                            {"event_id", "e"},
                            {"frame_id", "f"},
                            {"camera_instance_id", "c"},
                            {"image_sha256", kTinyJpegSha256},
                            {"source_generation", 41},
                            {"final_generation", 42},
                            {"epoch", 3}};
  binding.merge_patch(changes);
  return binding;
}

// A reference to the sample binding as an object, with `changes` merged.
inline nlohmann::json SampleReference(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json reference = {{"binding", SampleBinding()},
                              {"instance_id", "instance-1"},
                              {"prepare_key", nlohmann::json::parse(kSamplePrepareKey)},
                              {"token", kSampleToken}};
  reference.merge_patch(changes);
  return reference;
}

// A preparation body for the sample binding and frame, with `changes` merged.
inline nlohmann::json SamplePrepareBody(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json body = {{"key", nlohmann::json::parse(kSamplePrepareKey)},
                         {"binding", SampleBinding()},
                         {"image", JpegDataUrl(TinyJpeg())}};
  body.merge_patch(changes);
  return body;
}

}  // namespace tarn::testing

#endif  // VLM_SRC_REQUEST_TESTING_PREPARATION_SAMPLES_H_
