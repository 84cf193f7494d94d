// The private directory on tmpfs where request images are written, owned and
// locked by this process for its whole run.
#ifndef VLM_SRC_IMAGE_PRIVATE_IMAGE_DIRECTORY_H_
#define VLM_SRC_IMAGE_PRIVATE_IMAGE_DIRECTORY_H_

#include <string>

#include "src/base/unique_fd.h"

namespace tarn {

// Validates (creating missing components on tmpfs, mode 0700) the directory,
// takes an exclusive lock on its ".tarn-vlm.lock" file so that no second
// server can use it, and deletes temporary images an earlier run left behind.
// The lock is held until destruction; the lock file itself stays.
// Not copyable or movable; constructed once on the main thread.
class PrivateImageDirectory {
 public:
  // Throws ProtocolError (or std::filesystem::filesystem_error when listing
  // the directory fails); nothing is held after a failure.
  explicit PrivateImageDirectory(const std::string& directory);
  ~PrivateImageDirectory();

  PrivateImageDirectory(const PrivateImageDirectory&) = delete;
  PrivateImageDirectory& operator=(const PrivateImageDirectory&) = delete;

  // A new descriptor (O_PATH, close-on-exec) of the directory the checks
  // walked to, for the caller to keep: files made relative to it land in
  // this directory even if its path is later made to lead elsewhere. Throws
  // ProtocolError "cannot open private image directory" when the process is
  // out of descriptors.
  UniqueFd Descriptor() const;

 private:
  UniqueFd directory_fd_;  // the checked directory, held for the whole run
  int lock_fd_ = -1;       // the locked ".tarn-vlm.lock", -1 when none is held
};

}  // namespace tarn

#endif  // VLM_SRC_IMAGE_PRIVATE_IMAGE_DIRECTORY_H_
