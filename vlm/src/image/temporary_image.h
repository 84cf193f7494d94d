// Short-lived image files in the private image directory: the writer that
// creates one under a fresh unique name, and the owner that deletes it.
#ifndef VLM_SRC_IMAGE_TEMPORARY_IMAGE_H_
#define VLM_SRC_IMAGE_TEMPORARY_IMAGE_H_

#include <string>
#include <string_view>

#include "src/image/data_url_image.h"

namespace tarn {

// True when `name` has the form of a temporary image file name: "tarn-vlm-",
// exactly six ASCII letters or digits, then ".jpg" or ".png".
bool IsTemporaryImageName(std::string_view name);

// Writes `image` to a new file "tarn-vlm-XXXXXX.jpg|.png" (mode 0600) in
// `directory` and returns its full path; the caller owns the file (wrap it in
// a TemporaryImage). Throws ProtocolError on any failure, leaving no file
// behind. Thread-safe: concurrent calls get distinct names.
std::string WriteTemporaryImage(const DecodedImage& image, const std::string& directory);

// Owns one file by path and removes it when destroyed, so that an image never
// outlives the work that wrote it. Movable, not copyable; the file is removed
// exactly once, by whichever object owns it last. Thread-compatible.
class TemporaryImage {
 public:
  // Takes ownership of the existing file at `path`; an empty path owns nothing.
  explicit TemporaryImage(std::string path);
  TemporaryImage(TemporaryImage&& other) noexcept;
  // Removes this object's own file first (unless self-assigned).
  TemporaryImage& operator=(TemporaryImage&& other) noexcept;
  TemporaryImage(const TemporaryImage&) = delete;
  TemporaryImage& operator=(const TemporaryImage&) = delete;
  // Removes the owned file; errors (already gone, permissions) are ignored.
  ~TemporaryImage();

  // The owned path; empty after a move.
  const std::string& path() const { return path_; }

 private:
  void Remove() noexcept;

  std::string path_;
};

}  // namespace tarn

#endif  // VLM_SRC_IMAGE_TEMPORARY_IMAGE_H_
