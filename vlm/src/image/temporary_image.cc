#include "src/image/temporary_image.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "src/base/protocol_error.h"

namespace tarn {
namespace {

constexpr std::string_view kNamePrefix = "tarn-vlm-";
constexpr int kSuffixLength = 4;  // ".jpg" or ".png"

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

bool IsTemporaryImageName(std::string_view name) {
  if (name.size() != kNamePrefix.size() + 6 + kSuffixLength) return false;
  if (!name.starts_with(kNamePrefix)) return false;
  for (char c : name.substr(kNamePrefix.size(), 6)) {
    if (!IsAsciiAlnum(c)) return false;
  }
  const std::string_view extension = name.substr(kNamePrefix.size() + 6);
  return extension == ".jpg" || extension == ".png";
}

std::string WriteTemporaryImage(const DecodedImage& image, const std::string& directory) {
  if (image.extension != ".jpg" && image.extension != ".png") {
    throw ProtocolError("temporary image extension must be .jpg or .png");
  }
  if (image.bytes.empty() || image.bytes.size() > kMaxImageBytes) {
    throw ProtocolError("temporary image size is invalid");
  }
  struct stat st;
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw ProtocolError("temporary image directory does not exist");
  }

  const std::string pattern =
      (std::filesystem::path(directory) / (std::string(kNamePrefix) + "XXXXXX" + image.extension))
          .native();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemps creates the file exclusively with mode 0600; close-on-exec keeps
  // the descriptor out of any child process.
  const int fd = ::mkostemps(name.data(), kSuffixLength, O_CLOEXEC);
  if (fd < 0) throw ProtocolError("cannot create temporary image: " + ErrorText(errno));

  const std::uint8_t* data = image.bytes.data();
  std::size_t remaining = image.bytes.size();
  while (remaining > 0) {
    const ssize_t written = ::write(fd, data, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that makes no progress without an error would loop forever;
      // it is reported as an I/O error.
      const int error = written < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(name.data());
      throw ProtocolError("cannot write temporary image: " + ErrorText(error));
    }
    data += written;
    remaining -= static_cast<std::size_t>(written);
  }
  // close is not retried: on Linux the descriptor is released even when close
  // reports EINTR, and a retry could close a descriptor another thread opened.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(name.data());
    throw ProtocolError("cannot close temporary image: " + ErrorText(error));
  }
  return std::string(name.data());
}

TemporaryImage::TemporaryImage(std::string path) : path_(std::move(path)) {}

TemporaryImage::TemporaryImage(TemporaryImage&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

TemporaryImage& TemporaryImage::operator=(TemporaryImage&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

TemporaryImage::~TemporaryImage() { Remove(); }

void TemporaryImage::Remove() noexcept {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

}  // namespace tarn
