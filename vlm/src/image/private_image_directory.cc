#include "src/image/private_image_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "src/base/protocol_error.h"
#include "src/base/unique_fd.h"
#include "src/image/temporary_image.h"

namespace tarn {
namespace {

constexpr char kLockFileName[] = ".tarn-vlm.lock";

bool OnTmpfs(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC;
}

// Opens the directory entry `name` below `parent` for use as the next parent,
// refusing a symbolic link, and makes sure it is the very directory that
// `expected` describes, so that the entry cannot be swapped between the check
// and the use. O_PATH needs no read permission, just as lstat does not.
UniqueFd OpenCheckedDirectory(int parent, const char* name, const struct stat& expected) {
  UniqueFd fd(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != expected.st_dev ||
      opened.st_ino != expected.st_ino) {
    throw ProtocolError("symlink or non-directory in image path");
  }
  return fd;
}

// Walks `path` from the root without following symbolic links, creating
// missing components on tmpfs, and returns a descriptor of the last one.
UniqueFd WalkToDirectory(const std::filesystem::path& path) {
  UniqueFd current(::open(path.root_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) throw ProtocolError("cannot inspect image directory");
  const std::filesystem::path relative = path.relative_path();
  const std::vector<std::filesystem::path> components(relative.begin(), relative.end());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i].native();
    // An empty component is what a trailing separator produces.
    if (name.empty() || name == "." || name == "..") {
      throw ProtocolError("invalid image directory");
    }
    struct stat st;
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) throw ProtocolError("cannot inspect image directory");
      if (!OnTmpfs(current.get())) throw ProtocolError("image directory must be on tmpfs");
      if (::mkdirat(current.get(), name.c_str(), 0700) != 0 ||
          ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw ProtocolError("cannot create private image directory");
      }
    }
    if (!S_ISDIR(st.st_mode)) throw ProtocolError("symlink or non-directory in image path");
    // Only the directory itself must be private; its ancestors may belong to
    // anyone.
    if (i + 1 == components.size() && (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)) {
      throw ProtocolError("image directory ownership or permissions invalid");
    }
    current = OpenCheckedDirectory(current.get(), name.c_str(), st);
  }
  return current;
}

// Names of the directory's entries that have the temporary image form.
std::vector<std::string> ListLeftoverNames(int directory_fd, const std::filesystem::path& path) {
  const int list_fd = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int error = errno;
    if (list_fd >= 0) ::close(list_fd);
    throw std::filesystem::filesystem_error("cannot list image directory", path,
                                            std::error_code(error, std::system_category()));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (IsTemporaryImageName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    throw std::filesystem::filesystem_error("cannot list image directory", path,
                                            std::error_code(error, std::system_category()));
  }
  return names;
}

}  // namespace

PrivateImageDirectory::PrivateImageDirectory(const std::string& directory) {
  const std::filesystem::path path(directory);
  if (directory.find('\0') != std::string::npos || !path.has_root_directory() ||
      path.relative_path().empty() || path.native() != path.lexically_normal().native()) {
    throw ProtocolError("image directory must be a normalized private absolute path");
  }
  // The walk hands back a descriptor of the checked directory; everything
  // below works relative to it, so that no component can be replaced by a
  // symbolic link after it was checked.
  directory_fd_ = WalkToDirectory(path);
  const UniqueFd& directory_fd = directory_fd_;
  if (!OnTmpfs(directory_fd.get())) throw ProtocolError("image directory must be on tmpfs");

  lock_fd_ = ::openat(directory_fd.get(), kLockFileName,
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) throw ProtocolError("cannot open private image lock");
  try {
    struct stat st;
    if (::fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0777) != 0600 || st.st_nlink != 1 ||
        ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      throw ProtocolError("private image directory is already owned or lock is unsafe");
    }
    // Only files this process's user owns alone are deleted: a leftover from an
    // earlier run. Anything else with a matching name is not ours to remove.
    for (const std::string& name : ListLeftoverNames(directory_fd.get(), path)) {
      struct stat entry;
      if (::fstatat(directory_fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(entry.st_mode) || entry.st_uid != ::geteuid() || entry.st_nlink != 1) continue;
      if (::unlinkat(directory_fd.get(), name.c_str(), 0) != 0) {
        throw ProtocolError("cannot clean owned temporary image");
      }
    }
  } catch (...) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    throw;
  }
}

PrivateImageDirectory::~PrivateImageDirectory() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

UniqueFd PrivateImageDirectory::Descriptor() const {
  UniqueFd copy(::fcntl(directory_fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) throw ProtocolError("cannot open private image directory");
  return copy;
}

}  // namespace tarn
