/*
 * Writes a decoded image to a freshly named file and ties the file's life to a TemporaryImage. The
 * writer checks its input, duplicates the directory descriptor, then creates, fills and closes the
 * file, and only after that hands descriptor and name to the owner. Until then a failed write or
 * close removes the file itself. The owner reads and deletes through its descriptor, with Remove
 * serving both the destructor and move assignment. IsTemporaryImageName accepts the form the
 * writer produces, so the two must change together.
 */
#include "src/image/temporary_image.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "src/base/protocol_error.h"

namespace tarn {
namespace {

constexpr std::string_view kNamePrefix = "tarn-vlm-";
// Both extensions have the same length, which lets one size comparison serve for both; one of
// another length would need more than a new string.
constexpr int kSuffixLength = 4;  // ".jpg" or ".png"

// Explicit ranges keep the result independent of the locale and well defined for negative char
// values.
bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string ErrorText(int error) { return std::strerror(error); }

// Names tried before creation gives up; a clash among 62^6 names is rare.
constexpr int kNameAttempts = 100;

// Six random ASCII letters and digits.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // One generator per thread needs no lock. Two threads may still draw the same name; the
  // exclusive creation settles that.
  thread_local std::mt19937_64 generator(std::random_device{}());
  // The alphabet has 10 + 26 + 26 = 62 characters, so the valid indexes run from 0 to 61, both
  // included.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string suffix(6, '0');
  for (char& c : suffix) c = kAlphabet[pick(generator)];
  return suffix;
}

}  // namespace

bool IsTemporaryImageName(std::string_view name) {
  // The full length is 9 + 6 + 4 = 19. Checking it first keeps the substr calls below within
  // range.
  if (name.size() != kNamePrefix.size() + 6 + kSuffixLength) return false;
  if (!name.starts_with(kNamePrefix)) return false;
  for (char c : name.substr(kNamePrefix.size(), 6)) {
    if (!IsAsciiAlnum(c)) return false;
  }
  const std::string_view extension = name.substr(kNamePrefix.size() + 6);
  return extension == ".jpg" || extension == ".png";
}

TemporaryImage WriteTemporaryImage(const DecodedImage& image, int directory_fd) {
  // The extension becomes part of the file name, so nothing but these two strings may pass. The
  // order of the checks decides which message an input with several defects gets.
  if (image.extension != ".jpg" && image.extension != ".png") {
    throw ProtocolError("temporary image extension must be .jpg or .png");
  }
  if (image.bytes.empty() || image.bytes.size() > kMaxImageBytes) {
    throw ProtocolError("temporary image size is invalid");
  }
  if (directory_fd < 0) throw ProtocolError("temporary image directory does not exist");
  // The duplicate lets the returned object outlive the caller's descriptor.
  UniqueFd directory(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
  if (!directory.valid()) {
    throw ProtocolError("cannot create temporary image: " + ErrorText(errno));
  }

  // A fresh name, created exclusively (O_EXCL also refuses a symbolic link
  // in its place); close-on-exec keeps the descriptor out of any child.
  std::string name;
  UniqueFd file;
  for (int attempt = 0; attempt < kNameAttempts && !file.valid(); ++attempt) {
    name = std::string(kNamePrefix) + RandomSuffix() + image.extension;
    file.Reset(::openat(directory.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name clash is worth another try; any other error would most likely recur with a new
    // name.
    if (!file.valid() && errno != EEXIST) {
      throw ProtocolError("cannot create temporary image: " + ErrorText(errno));
    }
  }
  if (!file.valid()) throw ProtocolError("cannot create temporary image: " + ErrorText(EEXIST));

  const std::uint8_t* data = image.bytes.data();
  std::size_t remaining = image.bytes.size();
  while (remaining > 0) {
    // A write may take only part of the data: if 65536 of 100000 bytes go out, the next round
    // starts at the remaining 34464.
    const ssize_t written = ::write(file.get(), data, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that makes no progress without an error would loop forever;
      // it is reported as an I/O error.
      const int error = written < 0 ? errno : EIO;
      ::unlinkat(directory.get(), name.c_str(), 0);
      throw ProtocolError("cannot write temporary image: " + ErrorText(error));
    }
    data += written;
    remaining -= static_cast<std::size_t>(written);
  }
  // close is not retried: on Linux the descriptor is released even when close
  // reports EINTR, and a retry could close a descriptor another thread opened.
  if (::close(file.Release()) != 0) {
    // Saved first, because unlinkat may overwrite errno.
    const int error = errno;
    ::unlinkat(directory.get(), name.c_str(), 0);
    throw ProtocolError("cannot close temporary image: " + ErrorText(error));
  }
  return TemporaryImage(std::move(directory), std::move(name));
}

// An empty path or a failed open becomes -1, which the other overload reports. The descriptor
// opened here is closed on return; the result holds its own duplicate.
TemporaryImage WriteTemporaryImage(const DecodedImage& image, const std::string& directory) {
  const UniqueFd fd(
      directory.empty() ? -1 : ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The image's own checks come first, as for a descriptor.
  return WriteTemporaryImage(image, fd.get());
}

// The path is built from the two members before it, so they must stay declared first. Descriptor 7
// and "tarn-vlm-abc123.jpg" give "/proc/self/fd/7/tarn-vlm-abc123.jpg", which is meaningful only
// in this process and while the descriptor is open.
TemporaryImage::TemporaryImage(UniqueFd directory, std::string name)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      path_("/proc/self/fd/" + std::to_string(directory_.get()) + "/" + name_) {}

// A moved-from string need not be empty, so the source's strings are exchanged for empty ones. Its
// destructor then finds no name to remove.
TemporaryImage::TemporaryImage(TemporaryImage&& other) noexcept
    : directory_(std::move(other.directory_)),
      name_(std::exchange(other.name_, std::string())),
      path_(std::exchange(other.path_, std::string())) {}

TemporaryImage& TemporaryImage::operator=(TemporaryImage&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, or the file owned so far would stay behind
    // without an owner.
    Remove();
    directory_ = std::move(other.directory_);
    name_ = std::exchange(other.name_, std::string());
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

TemporaryImage::~TemporaryImage() { Remove(); }

std::string TemporaryImage::Describe(std::string_view message) const {
  std::string text(message);
  // Searching for an empty path would match at every position, so an object that owns nothing
  // returns the text as it is.
  if (path_.empty()) return text;
  std::error_code error;
  const std::filesystem::path directory =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(directory_.get()), error);
  if (error) return text;
  const std::string location = (directory / name_).native();
  // The search resumes after the inserted text, so a replacement is not itself searched again.
  for (size_t at = text.find(path_); at != std::string::npos;
       at = text.find(path_, at + location.size())) {
    text.replace(at, path_.size(), location);
  }
  return text;
}

void TemporaryImage::Remove() noexcept {
  // Must run while the descriptor is still open. Clearing the members afterwards makes a second
  // call do nothing.
  if (directory_.valid() && !name_.empty()) ::unlinkat(directory_.get(), name_.c_str(), 0);
  directory_.Reset();
  name_.clear();
  path_.clear();
}

}  // namespace tarn
