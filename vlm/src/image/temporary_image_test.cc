/*
 * Tests the writer and the owner of temporary image files on a real file system. Most tests use a
 * fresh directory per test and compare its listing before and after an owner goes away, since a
 * leftover or missing file shows up there. The last two mount small or read-only file systems to
 * make writing and creation fail.
 */
#include "src/image/temporary_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/base/protocol_error.h"
#include "src/image/testing/base64_encode.h"
#include "src/image/testing/mount_namespace.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, so comparing with non-empty bytes also
// proves that the file was there.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Lists links and directories as well as files, by name only, so comparing the whole set also
// catches entries nobody expected.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TemporaryImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "temporary_image_test.XXXXXX").native();
    // mkdtemp fills in the X's within the string itself, so dir_ is assigned only afterwards.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // With the error_code overload, a failed cleanup neither throws nor fails the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Returns the error text, or an empty string on success. The owner is destroyed before the
  // return, so even a successful call leaves no file.
  std::string RefusalOf(const DecodedImage& image, const std::string& directory) {
    try {
      TemporaryImage file(WriteTemporaryImage(image, directory));
      return "";
    } catch (const ProtocolError& error) {
      return error.what();
    }
  }

  std::string dir_;
};

TEST_F(TemporaryImageTest, WritesExactBytesPrivatelyUnderFreshNames) {
  std::vector<std::uint8_t> bytes(100000);
  // The cast keeps the low byte, so index 9 gives 279 - 256 = 23. The values vary along the
  // buffer, so many lost or shifted pieces would be noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  std::set<std::string> names;
  // The vector keeps all four files alive for the listing below. When it grows, it moves the
  // owners and destroys the old ones, which must not delete the files.
  std::vector<TemporaryImage> files;
  for (const char* extension : {".jpg", ".png", ".jpg", ".png"}) {
    files.push_back(WriteTemporaryImage({bytes, extension}, dir_));
    const TemporaryImage& file = files.back();
    EXPECT_TRUE(IsTemporaryImageName(file.name())) << file.name();
    EXPECT_EQ(fs::path(file.name()).extension(), extension);
    // Read through the owner's descriptor and by the directory's path alike.
    EXPECT_TRUE(file.path().starts_with("/proc/self/fd/")) << file.path();
    EXPECT_TRUE(file.path().ends_with("/" + file.name())) << file.path();
    EXPECT_EQ(ReadAll(file.path()), bytes);
    // The directory's own path is used as well, to show that the descriptor path leads to this
    // file and not to another with the same bytes.
    const std::string path = dir_ + "/" + file.name();
    EXPECT_EQ(ReadAll(path), bytes);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    names.insert(file.name());
  }
  // Four distinct names although the extensions repeat, so the random part must differ.
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(Entries(dir_), names);
  files.clear();
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(TemporaryImageTest, AcceptsTheLargestImage) {
  std::vector<std::uint8_t> bytes(kMaxImageBytes, 0x5A);
  const TemporaryImage file(WriteTemporaryImage({bytes, ".png"}, dir_));
  // 12 * 1024 * 1024 bytes. The literal pins the limit, so a change of the constant shows up here;
  // one byte more is refused in the next test.
  EXPECT_EQ(fs::file_size(file.path()), 12582912u);
}

TEST_F(TemporaryImageTest, RefusalsLeaveNoFile) {
  const std::vector<std::uint8_t> one = {1};
  const std::string file_path = dir_ + "/plain-file";
  std::ofstream(file_path) << "x";
  ASSERT_EQ(::symlink("/nonexistent-target-dir", (dir_ + "/dangling").c_str()), 0);
  struct Case {
    DecodedImage image;
    std::string directory;
    std::string message;
  };
  // Some cases have several defects on purpose and so pin the order of the checks: extension, then
  // size, then directory. An empty ".gif" for a missing directory must complain about the
  // extension.
  const std::vector<Case> cases = {
      {{one, ".gif"}, dir_, "temporary image extension must be .jpg or .png"},
      {{one, ""}, dir_, "temporary image extension must be .jpg or .png"},
      {{one, ".JPG"}, dir_, "temporary image extension must be .jpg or .png"},
      {{one, "jpg"}, dir_, "temporary image extension must be .jpg or .png"},
      {{{}, ".gif"}, "/nonexistent", "temporary image extension must be .jpg or .png"},
      {{{}, ".jpg"}, dir_, "temporary image size is invalid"},
      {{std::vector<std::uint8_t>(kMaxImageBytes + 1), ".jpg"},
       dir_,
       "temporary image size is invalid"},
      {{{}, ".png"}, dir_ + "/missing", "temporary image size is invalid"},
      {{one, ".jpg"}, dir_ + "/missing", "temporary image directory does not exist"},
      {{one, ".jpg"}, file_path, "temporary image directory does not exist"},
      {{one, ".jpg"}, dir_ + "/dangling", "temporary image directory does not exist"},
      {{one, ".jpg"}, "", "temporary image directory does not exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalOf(c.image, c.directory), c.message)
        << c.directory << " " << c.image.extension;
  }
  // Only the two entries made by the test itself remain.
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"plain-file", "dangling"}));
}

TEST_F(TemporaryImageTest, FollowsALinkToTheDirectory) {
  const std::string link = dir_ + "/link";
  fs::create_directory(dir_ + "/real");
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), link.c_str()), 0);
  const TemporaryImage file(WriteTemporaryImage({{9, 8, 7}, ".jpg"}, link));
  // The file must be in the real directory, not merely reachable through the link.
  EXPECT_EQ(Entries(dir_ + "/real").size(), 1u);
}

// Once written, a file is read and removed through its owner's descriptor of
// the directory: a directory swapped for a link to another one afterwards
// is never touched, and a file planted in its place under the same name is
// never read.
TEST_F(TemporaryImageTest, ASwappedDirectoryIsNeverUsed) {
  fs::create_directory(dir_ + "/images");
  fs::create_directory(dir_ + "/elsewhere");
  const int directory_fd = ::open((dir_ + "/images").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory_fd, 0);
  const UniqueFd directory(directory_fd);
  TemporaryImage file = WriteTemporaryImage({{1, 2, 3}, ".jpg"}, directory.get());
  // A rename does not affect open descriptors, so "directory" still refers to the directory now
  // called "moved".
  fs::rename(dir_ + "/images", dir_ + "/moved");
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/images").c_str()), 0);
  // Same name, other content: reading through the path "images" would now find this file.
  std::ofstream(dir_ + "/elsewhere/" + file.name()) << "planted";
  EXPECT_EQ(ReadAll(file.path()), (std::vector<std::uint8_t>{1, 2, 3}));
  // New files land in the directory that was opened, not where its path now
  // leads.
  const TemporaryImage second = WriteTemporaryImage({{4}, ".png"}, directory.get());
  EXPECT_EQ(Entries(dir_ + "/moved"), (std::set<std::string>{file.name(), second.name()}));
  // Assigning an empty owner makes the old one remove its file, which must happen in "moved" and
  // not at the planted file.
  file = TemporaryImage();
  EXPECT_EQ(Entries(dir_ + "/moved"), (std::set<std::string>{second.name()}));
  EXPECT_EQ(Entries(dir_ + "/elsewhere").size(), 1u);  // the planted file, untouched
}

TEST_F(TemporaryImageTest, OwnerRemovesItsFileExactlyOnce) {
  std::string path;
  {
    const TemporaryImage owner = WriteTemporaryImage({{1, 2, 3}, ".jpg"}, dir_);
    // Built from dir_ because the owner's own path goes through a descriptor that is closed
    // together with it.
    path = dir_ + "/" + owner.name();
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TemporaryImageTest, OwnershipMovesWithTheObject) {
  TemporaryImage first = WriteTemporaryImage({{1}, ".jpg"}, dir_);
  const std::string a = dir_ + "/" + first.name();
  {
    TemporaryImage moved(std::move(first));
    EXPECT_EQ(first.path(), "");  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_EQ(first.name(), "");  // NOLINT(bugprone-use-after-move)
    // The new owner has the same name, so the move neither renamed nor rewrote the file.
    EXPECT_EQ(dir_ + "/" + moved.name(), a);
    TemporaryImage other = WriteTemporaryImage({{2}, ".png"}, dir_);
    const std::string b = dir_ + "/" + other.name();
    // Assignment removes the target's own file first and takes the other's.
    other = std::move(moved);
    // The file of the assigned-to object is gone while the file taken over remains, so the two
    // were not mixed up.
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(dir_ + "/" + other.name(), a);
    EXPECT_EQ(ReadAll(other.path()), std::vector<std::uint8_t>{1});
    EXPECT_EQ(moved.path(), "");  // NOLINT(bugprone-use-after-move)
    // Self-assignment changes nothing.
    TemporaryImage& alias = other;
    // Without the self-assignment check the object would delete its own file here and then take
    // over empty members.
    other = std::move(alias);
    EXPECT_EQ(dir_ + "/" + other.name(), a);
    EXPECT_TRUE(fs::exists(a));
  }
  // Destroying the moved-from objects removed nothing twice; the last owner did.
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(TemporaryImageTest, DestroyingAfterTheFileIsGoneDoesNotThrow) {
  // Another file later created under a different name must not be touched.
  const TemporaryImage other = WriteTemporaryImage({{2}, ".jpg"}, dir_);
  {
    const TemporaryImage owner = WriteTemporaryImage({{1}, ".jpg"}, dir_);
    // Takes the file away from under its owner, whose destructor then fails to unlink it and must
    // ignore that.
    ASSERT_EQ(::unlink((dir_ + "/" + owner.name()).c_str()), 0);
  }
  { const TemporaryImage empty; }
  EXPECT_EQ(Entries(dir_), std::set<std::string>{other.name()});
}

TEST(TemporaryImageNameTest, Forms) {
  for (const char* name : {"tarn-vlm-abc123.jpg", "tarn-vlm-ABCDEF.png", "tarn-vlm-000000.jpg"}) {
    EXPECT_TRUE(IsTemporaryImageName(name)) << name;
  }
  // Several entries have the right length of 19 and fail on a single point: "abc_ef" on a
  // character, "Tarn" on the prefix, "/jpg" on the dot. Others are one character too long or too
  // short, and the lock file's name must not match either.
  for (const char* name :
       {"tarn-vlm-abcde.jpg", "tarn-vlm-abcdefg.jpg", "tarn-vlm-abc_ef.jpg", "tarn-vlm-abc ef.jpg",
        "tarn-vlm-abcdef.JPG", "tarn-vlm-abcdef.jpeg", "tarn-vlm-abcdef.gif", "tarn-vlm-abcdef",
        "Tarn-vlm-abcdef.jpg", "tarn-vlm-abcdef.jpgx", "xtarn-vlm-abcdef.jpg", "", ".tarn-vlm.lock",
        "tarn-vlm-abcdef/jpg"}) {
    EXPECT_FALSE(IsTemporaryImageName(name)) << name;
  }
}

// Failures of the file system itself, on file systems mounted for the test.
TEST(TemporaryImageMountTest, WriteFailureRemovesThePartialFile) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  fs::create_directories("/run/small");
  ASSERT_EQ(::mount("tmpfs", "/run/small", "tmpfs", 0, "size=64k"), 0);
  // 1 << 20 bytes are 16 times what the mount can hold, so the file is created and the failure
  // comes during writing, with part of the data possibly already stored.
  std::vector<std::uint8_t> bytes(1 << 20, 0x33);
  try {
    const TemporaryImage file = WriteTemporaryImage({bytes, ".jpg"}, "/run/small");
    ADD_FAILURE() << "a 1 MiB image fitted into 64 KiB";
  } catch (const ProtocolError& error) {
    EXPECT_STREQ(error.what(), "cannot write temporary image: No space left on device");
  }
  // The writer must delete the partial file itself, as no owner exists yet at that point.
  EXPECT_TRUE(Entries("/run/small").empty());
}

TEST(TemporaryImageMountTest, CreationFailure) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  fs::create_directories("/run/ro");
  ASSERT_EQ(::mount("tmpfs", "/run/ro", "tmpfs", MS_RDONLY, nullptr), 0);
  try {
    const TemporaryImage file = WriteTemporaryImage({{1}, ".png"}, "/run/ro");
    ADD_FAILURE() << "wrote to a read-only file system";
  } catch (const ProtocolError& error) {
    // The error is not a name clash, so the first attempt already ends the search for a name, and
    // the system's reason appears in the message.
    EXPECT_STREQ(error.what(), "cannot create temporary image: Read-only file system");
  }
  EXPECT_TRUE(Entries("/run/ro").empty());
}

}  // namespace
}  // namespace tarn
