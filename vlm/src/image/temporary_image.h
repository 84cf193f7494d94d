// Short-lived image files in the private image directory: the writer that
// creates one under a fresh unique name, and the owner that deletes it.
#ifndef VLM_SRC_IMAGE_TEMPORARY_IMAGE_H_
#define VLM_SRC_IMAGE_TEMPORARY_IMAGE_H_

#include <string>
#include <string_view>

#include "src/base/unique_fd.h"
#include "src/image/data_url_image.h"

namespace tarn {

// True when `name` has the form of a temporary image file name: "tarn-vlm-",
// exactly six ASCII letters or digits, then ".jpg" or ".png".
bool IsTemporaryImageName(std::string_view name);

class TemporaryImage;

// Writes `image` to a new file "tarn-vlm-XXXXXX.jpg|.png" (mode 0600, created
// exclusively and never through a symbolic link) in the directory open as
// `directory_fd` (any descriptor of a directory, O_PATH will do) and returns
// its owner. Throws ProtocolError on any failure, leaving no file behind;
// "temporary image directory does not exist" for a negative descriptor.
// Thread-safe: concurrent calls get distinct names.
TemporaryImage WriteTemporaryImage(const DecodedImage& image, int directory_fd);

// The same in the directory at `directory`, opened once for the call
// (following symbolic links); a path that does not name a directory is
// "temporary image directory does not exist".
TemporaryImage WriteTemporaryImage(const DecodedImage& image, const std::string& directory);

// Owns one file in a directory it holds open, and removes it when destroyed,
// so that an image never outlives the work that wrote it. Everything goes
// through the directory's descriptor: once written, the file is read and
// removed there even if the directory's path is later made to point
// elsewhere. Movable, not copyable; the file is removed exactly once, by
// whichever object owns it last. Thread-compatible.
class TemporaryImage {
 public:
  // Owns nothing.
  TemporaryImage() = default;
  TemporaryImage(TemporaryImage&& other) noexcept;
  // Removes this object's own file first (unless self-assigned).
  TemporaryImage& operator=(TemporaryImage&& other) noexcept;
  TemporaryImage(const TemporaryImage&) = delete;
  TemporaryImage& operator=(const TemporaryImage&) = delete;
  // Removes the owned file; errors (already gone, permissions) are ignored.
  ~TemporaryImage();

  // Where to read the file: "/proc/self/fd/<n>/<name>", a path that resolves
  // through this object's descriptor of the directory. Empty when owning
  // nothing (after a move).
  const std::string& path() const { return path_; }
  // The file's name in its directory; empty when owning nothing.
  const std::string& name() const { return name_; }

  // `message` with every mention of path() replaced by where the file lies
  // (its directory's path as the kernel resolves the descriptor now, then
  // the name), so that the errors of whoever read the file name it in the
  // image directory rather than by a descriptor number.
  std::string Describe(std::string_view message) const;

 private:
  friend TemporaryImage WriteTemporaryImage(const DecodedImage& image, int directory_fd);
  TemporaryImage(UniqueFd directory, std::string name);
  void Remove() noexcept;

  UniqueFd directory_;  // a duplicate held by this object alone
  std::string name_;
  std::string path_;
};

}  // namespace tarn

#endif  // VLM_SRC_IMAGE_TEMPORARY_IMAGE_H_
