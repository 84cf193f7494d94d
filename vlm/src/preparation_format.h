// Records of the visual preparation wire format: the identity a prepared
// frame is bound to and the reference a completion presents to claim it.
#ifndef TARN_SRC_PREPARATION_FORMAT_H_
#define TARN_SRC_PREPARATION_FORMAT_H_

#include <cstdint>
#include <string>

namespace tarn {

// Binds a frame to its session, wake event, frame, camera, content hash and
// the conversation's generation counter. Plain value type.
struct VisionBinding {
  std::string session_id;
  std::string event_id;
  std::string frame_id;
  std::string camera_instance_id;
  std::string image_sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t source_generation = 0;
  std::uint64_t final_generation = 0;  // source_generation + 1
  std::uint64_t epoch = 0;
};

// The reference to one preparation handed back to the client. Plain value
// type; references are compared by their canonical JSON text.
struct PreparedRef {
  std::string token;        // 32 lower-case hexadecimal digits
  std::string instance_id;  // the service instance that made the preparation
  std::string prepare_key;  // key text of the preparation
  VisionBinding binding;
};

}  // namespace tarn

#endif  // TARN_SRC_PREPARATION_FORMAT_H_
