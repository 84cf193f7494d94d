/*
 * Runs PrivateImageDirectory against real directories, links, mounts and locks, and checks both
 * the refusal text and what is left on disk afterwards. Each test first enters a private mount
 * namespace, because the paths under /run are fixed, then builds a tree with the helpers. It then
 * constructs the object, directly when the lock must stay held and through RefusalOf when only the
 * outcome matters. The tests follow the constructor's work from the form of the path, through the
 * walk and the checks on the directory, to the lock file and the removal of leftovers.
 */
#include "src/image/private_image_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "src/base/protocol_error.h"
#include "src/image/temporary_image.h"
#include "src/image/testing/base64_encode.h"
#include "src/image/testing/mount_namespace.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Tests that want this tree to exist must build it; the others rely on even its parent being
// absent when they start.
constexpr char kDefault[] = "/run/qx40-mimic-vlm/images";
constexpr char kLock[] = "/run/qx40-mimic-vlm/images/.tarn-vlm.lock";
// The helpers default to owner 0, so any other number serves as a foreign owner; no account of
// that number has to exist.
constexpr uid_t kOtherUser = 12345;
// One text covers two causes, a lock held elsewhere and a lock file of the wrong type, mode, owner
// or link count. A test that expects it must therefore set up just one of them.
constexpr char kUnsafeLock[] = "private image directory is already owned or lock is unsafe";

// Every helper below runs inside the test's private mount namespace.
void MakeDirectory(const std::string& path, mode_t mode, uid_t owner = 0) {
  // The mode is set by chmod rather than by mkdir, whose mode is cut by the umask: under 022 a
  // requested 0777 would come out as 0755. A failed ASSERT here leaves only this helper, not the
  // test that called it.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
}

void WriteFile(const std::string& path, mode_t mode, uid_t owner = 0) {
  // O_EXCL makes the helper fail on an existing name, so a test cannot pick up a file left by an
  // earlier step. The file starts as 0600 and gets its final mode after the write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
}

// The type doubles as the mount source, which these memory-backed file systems do not use.
// Whatever the target held before is hidden by the mount, so files meant for the new file system
// must be made afterwards.
void Mount(const char* type, const std::string& target, unsigned long flags = 0,
           const char* options = nullptr) {
  fs::create_directories(target);
  ASSERT_EQ(::mount(type, target.c_str(), type, flags, options), 0) << type << " on " << target;
}

// The tree /run/qx40-mimic-vlm/images as the server would find it.
void MakeDefaultTree() {
  MakeDirectory("/run/qx40-mimic-vlm", 0755);
  MakeDirectory(kDefault, 0700);
}

// Returns the error text, or an empty string when the directory was accepted. On acceptance the
// object is destroyed before the return, so the lock is free again, but created directories and
// the lock file remain. Only ProtocolError is caught; another exception type fails the test.
std::string RefusalOf(const std::string& directory) {
  try {
    PrivateImageDirectory held(directory);
    return "";
  } catch (const ProtocolError& error) {
    return error.what();
  }
}

// The count includes the descriptor the iterator itself has open on /proc/self/fd. That adds the
// same amount to both counts being compared, so it cancels out.
int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Looks at the path itself, not at a link's target. A missing path gives 0, so a comparison with
// 0700 also proves existence. The mask keeps the set-id and sticky bits, so an unexpected one
// fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PrivateImageDirectoryTest : public ::testing::Test {
 protected:
  // A fixed umask keeps the modes seen by the tests independent of the shell that started them.
  void SetUp() override { ::umask(022); }
};

TEST_F(PrivateImageDirectoryTest, CreatesMissingComponentsPrivatelyAndLocks) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  ASSERT_FALSE(fs::exists("/run/qx40-mimic-vlm"));
  {
    PrivateImageDirectory held(kDefault);
    // The parent was missing as well, so it must come out as private as the last component.
    EXPECT_EQ(ModeOf("/run/qx40-mimic-vlm"), 0700u);
    EXPECT_EQ(ModeOf(kDefault), 0700u);
    struct stat st;
    ASSERT_EQ(::lstat(kLock, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lock is taken: another open file description cannot lock it.
    const int fd = ::open(kLock, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  // Released by destruction; the lock file stays and is reused.
  struct stat before;
  // The inode number is kept to tell reuse of the lock file from its replacement under the same
  // name.
  ASSERT_EQ(::lstat(kLock, &before), 0);
  const int fd = ::open(kLock, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Taking the lock succeeds only if destruction let go of it. Closing this descriptor then drops
  // the test's own lock, without which the next construction would be refused.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  { PrivateImageDirectory again(kDefault); }
  struct stat after;
  ASSERT_EQ(::lstat(kLock, &after), 0);
  // The same inode matters because a flock belongs to the file, not to its name: if the file were
  // replaced, two processes could each lock a different one.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(PrivateImageDirectoryTest, RefusesPathsThatAreNotNormalizedAbsolute) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  const char kMessage[] = "image directory must be a normalized private absolute path";
  // The last entry needs its explicit length: 19 characters, a NUL and 7 more make 27. Built from
  // the plain literal, the string would end at the NUL and become the valid path of the parent.
  for (const std::string& path :
       std::vector<std::string>{"", "/", "//", "images", "run/qx40-mimic-vlm/images", "./images",
                                "/run//qx40-mimic-vlm/images", "//run/qx40-mimic-vlm/images",
                                "/run/./qx40-mimic-vlm/images", "/run/qx40-mimic-vlm/../images",
                                "/run/qx40-mimic-vlm/images/.", "/run/qx40-mimic-vlm/images/..",
                                std::string("/run/qx40-mimic-vlm\0/images", 27)}) {
    EXPECT_EQ(RefusalOf(path), kMessage) << path;
  }
  // The form of the path is judged before anything is created, so even the entries that begin with
  // a usable prefix leave no directory behind.
  EXPECT_FALSE(fs::exists("/run/qx40-mimic-vlm"));
}

TEST_F(PrivateImageDirectoryTest, TrailingSeparatorFailsAfterCreatingParents) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  // The trailing slash is not caught by the check on the form of the path, hence the different
  // message. By then the walk has already created both directories.
  EXPECT_EQ(RefusalOf("/run/qx40-mimic-vlm/images/"), "invalid image directory");
  EXPECT_EQ(ModeOf(kDefault), 0700u);
  // The refusal comes before the lock file is made.
  EXPECT_FALSE(fs::exists(kLock));
}

TEST_F(PrivateImageDirectoryTest, MissingComponentMustBeCreatedOnTmpfs) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  // ramfs is memory-backed too, but it is not tmpfs.
  Mount("ramfs", "/run/ramfs");
  EXPECT_EQ(RefusalOf("/run/ramfs/images"), "image directory must be on tmpfs");
  // The file system is checked before the missing component is made, so a refusal leaves nothing
  // on the ramfs.
  EXPECT_FALSE(fs::exists("/run/ramfs/images"));
  // An existing private directory that is not on tmpfs is refused as well.
  MakeDirectory("/run/ramfs/existing", 0700);
  EXPECT_EQ(RefusalOf("/run/ramfs/existing"), "image directory must be on tmpfs");
  // The directory has the right mode and owner, which leaves the file system as the only ground
  // for refusal, and no lock file is created on it.
  EXPECT_FALSE(fs::exists("/run/ramfs/existing/.tarn-vlm.lock"));
  // A tmpfs mounted below a ramfs directory is accepted.
  MakeDirectory("/run/ramfs/tmp", 0755);
  // What counts is the file system the new components land on, not the ones higher up the path.
  // Both "a" and "images" are missing here and are created on the inner tmpfs.
  Mount("tmpfs", "/run/ramfs/tmp");
  { PrivateImageDirectory held("/run/ramfs/tmp/a/images"); }
  EXPECT_EQ(ModeOf("/run/ramfs/tmp/a/images"), 0700u);
}

TEST_F(PrivateImageDirectoryTest, CreationFailureOnReadOnlyTmpfs) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  Mount("tmpfs", "/run/ro", MS_RDONLY);
  // The mount is a tmpfs, so the file system check passes and it is the creation itself that
  // fails.
  EXPECT_EQ(RefusalOf("/run/ro/images"), "cannot create private image directory");
}

TEST_F(PrivateImageDirectoryTest, InspectionFailure) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  // A component of 300 characters exceeds the 255 that Linux file systems allow, so looking it up
  // fails with an error other than "no such file". It must not be taken for a missing component to
  // create.
  EXPECT_EQ(RefusalOf("/run/" + std::string(300, 'a') + "/images"),
            "cannot inspect image directory");
}

TEST_F(PrivateImageDirectoryTest, RefusesSymbolicLinksAndFilesAnywhereOnThePath) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  const char kMessage[] = "symlink or non-directory in image path";
  MakeDirectory("/run/real", 0755);
  MakeDirectory("/run/real/images", 0700);
  // A link in the middle of the path.
  ASSERT_EQ(::symlink("/run/real", "/run/qx40-mimic-vlm"), 0);
  // The link leads to a tree that would pass every check by itself, so the refusal can only come
  // from the link.
  EXPECT_EQ(RefusalOf(kDefault), kMessage);
  ASSERT_EQ(::unlink("/run/qx40-mimic-vlm"), 0);
  // A link as the last component.
  MakeDirectory("/run/qx40-mimic-vlm", 0755);
  ASSERT_EQ(::symlink("/run/real/images", kDefault), 0);
  EXPECT_EQ(RefusalOf(kDefault), kMessage);
  ASSERT_EQ(::unlink(kDefault), 0);
  // A dangling link is not followed to create its target.
  ASSERT_EQ(::symlink("/run/nowhere", kDefault), 0);
  EXPECT_EQ(RefusalOf(kDefault), kMessage);
  EXPECT_FALSE(fs::exists("/run/nowhere"));
  ASSERT_EQ(::unlink(kDefault), 0);
  // A regular file, in the middle and at the end.
  WriteFile(kDefault, 0700);
  // The file has mode 0700 and the right owner, which leaves its type as the only thing to object
  // to.
  EXPECT_EQ(RefusalOf(kDefault), kMessage);
  EXPECT_EQ(RefusalOf(std::string(kDefault) + "/below"), kMessage);
  // The link targets hold no lock file, which shows that no attempt went through a link as far as
  // locking.
  EXPECT_FALSE(fs::exists("/run/real/images/.tarn-vlm.lock"));
}

TEST_F(PrivateImageDirectoryTest, DirectoryItselfMustBeOwnedAndMode0700) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  const char kMessage[] = "image directory ownership or permissions invalid";
  MakeDirectory("/run/qx40-mimic-vlm", 0755);
  // The list has modes that grant too much and modes that lack owner bits, such as 0600 and 0500.
  // The mode must equal 0700; testing only the group and other bits would let the latter through.
  for (const mode_t mode : {0750, 0755, 0711, 0600, 0500, 0777, 0701}) {
    MakeDirectory(kDefault, mode);
    EXPECT_EQ(RefusalOf(kDefault), kMessage) << std::oct << mode;
    ASSERT_EQ(::rmdir(kDefault), 0);
  }
  // The mode is right this time, so only the owner can cause the refusal.
  MakeDirectory(kDefault, 0700, kOtherUser);
  EXPECT_EQ(RefusalOf(kDefault), kMessage);
  // The directory is checked before the lock file is created, so none of the refusals above left
  // one.
  EXPECT_FALSE(fs::exists(kLock));
  // Fixed, it is accepted.
  ASSERT_EQ(::chown(kDefault, 0, 0), 0);
  EXPECT_EQ(RefusalOf(kDefault), "");
}

TEST_F(PrivateImageDirectoryTest, AncestorsMayHaveAnyOwnerAndMode) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  // The strict rule on owner and mode applies to the last component alone; a parent that is
  // writable by everyone and owned by someone else passes.
  MakeDirectory("/run/qx40-mimic-vlm", 0777, kOtherUser);
  MakeDirectory(kDefault, 0700);
  EXPECT_EQ(RefusalOf(kDefault), "");
  ASSERT_EQ(::chmod("/run/qx40-mimic-vlm", 0711), 0);
  EXPECT_EQ(RefusalOf(kDefault), "");
}

TEST_F(PrivateImageDirectoryTest, UnsafeLockFilesAreRefused) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  MakeDefaultTree();
  // Taken before the first refusal and compared at the end, so that one check covers all the
  // failure paths between.
  const int descriptors = OpenDescriptorCount();

  // A symbolic link, dangling or not, is never opened through.
  ASSERT_EQ(::symlink("/run/target", kLock), 0);
  // Links fail at the open, hence this message; files that do open but fail the later checks give
  // kUnsafeLock instead.
  EXPECT_EQ(RefusalOf(kDefault), "cannot open private image lock");
  EXPECT_FALSE(fs::exists("/run/target"));
  WriteFile("/run/target", 0600);
  EXPECT_EQ(RefusalOf(kDefault), "cannot open private image lock");
  ASSERT_EQ(::unlink(kLock), 0);
  // A directory cannot be opened for writing.
  MakeDirectory(kLock, 0700);
  EXPECT_EQ(RefusalOf(kDefault), "cannot open private image lock");
  ASSERT_EQ(::rmdir(kLock), 0);
  // Not a regular file.
  ASSERT_EQ(::mkfifo(kLock, 0600), 0);
  // The message shows that the FIFO was opened and then rejected for its type, without the open
  // blocking for a reader.
  EXPECT_EQ(RefusalOf(kDefault), kUnsafeLock);
  ASSERT_EQ(::unlink(kLock), 0);
  // Other modes and owners.
  for (const mode_t mode : {0644, 0640, 0400, 0700, 0666}) {
    WriteFile(kLock, mode);
    EXPECT_EQ(RefusalOf(kDefault), kUnsafeLock) << std::oct << mode;
    ASSERT_EQ(::unlink(kLock), 0);
  }
  WriteFile(kLock, 0600, kOtherUser);
  EXPECT_EQ(RefusalOf(kDefault), kUnsafeLock);
  ASSERT_EQ(::unlink(kLock), 0);
  // A second hard link, inside or outside the directory.
  WriteFile(kLock, 0600);
  // The link sits in the parent directory, which is on the same file system as hard links require.
  // The lock file's link count becomes 2 though its own directory shows one name.
  ASSERT_EQ(::link(kLock, "/run/qx40-mimic-vlm/lock-link"), 0);
  EXPECT_EQ(RefusalOf(kDefault), kUnsafeLock);
  ASSERT_EQ(::unlink("/run/qx40-mimic-vlm/lock-link"), 0);
  // Once the link is gone the same lock file is accepted.
  EXPECT_EQ(RefusalOf(kDefault), "");
  // No refusal leaked a descriptor (and so no lock).
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(PrivateImageDirectoryTest, SecondOwnerIsRefused) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  // The child writes to "ready" once it holds the directory. The parent ends the child by closing
  // "release", which the child sees as end of file.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must close its own copy of the write end of "release", or its read would wait
  // forever for an end of file. It leaves through _exit, and catches every exception, so that it
  // never runs on into the parent's test code.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    int status = 1;
    try {
      PrivateImageDirectory held(kDefault);
      char byte = 'r';
      // Status 0 needs both steps to succeed while the directory is held. The object is destroyed
      // on leaving the try block, before the exit.
      if (::write(ready[1], &byte, 1) == 1 && ::read(release[0], &byte, 1) == 0) status = 0;
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  // Waits until the child owns the lock. If the child fails instead, its exit closes the last
  // write end and the read returns 0, so the test fails rather than hangs.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other process could not take the directory";
  EXPECT_EQ(RefusalOf(kDefault), kUnsafeLock);
  ::close(release[1]);
  int status = 0;
  // Waiting for the exit ensures that the child's lock is gone before the next block takes it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  // Within one process a second object is refused as well.
  {
    PrivateImageDirectory first(kDefault);
    // A flock belongs to an open file description, so a second open within the same process
    // conflicts as well. The record locks of fcntl belong to the process and would not.
    EXPECT_EQ(RefusalOf(kDefault), kUnsafeLock);
  }
  EXPECT_EQ(RefusalOf(kDefault), "");
}

TEST_F(PrivateImageDirectoryTest, CleansOnlyOwnedLeftoversOfTheTemporaryForm) {
  TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  MakeDefaultTree();
  const std::string dir = std::string(kDefault) + "/";
  const std::vector<std::string> removed = {"tarn-vlm-abc123.jpg", "tarn-vlm-ABCxyz.png",
                                            "tarn-vlm-000000.jpg", "tarn-vlm-ZZZZZZ.png"};
  for (const std::string& name : removed) WriteFile(dir + name, 0600);
  // Under a name the writer itself chose, as a crashed run would leave it.
  const std::string written =
      dir + WriteTemporaryImage({testing::TinyJpeg(), ".jpg"}, kDefault).name();
  // The TemporaryImage is gone by the end of the statement above and took its file with it. Only
  // the name was kept, so the file is made again here to stand for a leftover.
  WriteFile(written, 0600);

  // Near misses, most differing from the accepted form in one respect. In the last one the
  // accented letter takes two bytes, so the middle part has the right six bytes but not six ASCII
  // characters. Its literal is split so that "de" is not read as part of the hex escape.
  const std::vector<std::string> kept_files = {"tarn-vlm-abcde.jpg",
                                               "tarn-vlm-abcdefg.jpg",
                                               "tarn-vlm-abc_ef.jpg",
                                               "tarn-vlm-abc-ef.png",
                                               "tarn-vlm-abc.ef.png",
                                               "tarn-vlm-abcdef.JPG",
                                               "tarn-vlm-abcdef.PNG",
                                               "tarn-vlm-abcdef.jpeg",
                                               "tarn-vlm-abcdef.gif",
                                               "xtarn-vlm-abcdef.jpg",
                                               "tarn-vlm-abcdef.jpg.bak",
                                               "TARN-VLM-abcdef.jpg",
                                               "tarn-vlm-abcdef",
                                               "tarn-vlm-ab\xc3\xa9"
                                               "de.jpg"};
  for (const std::string& name : kept_files) WriteFile(dir + name, 0600);
  // Matching names that are not regular files owned alone by this user.
  MakeDirectory(dir + "tarn-vlm-dirdir.jpg", 0700);
  // Lies inside a directory whose own name matches; it survives only if cleaning does not descend.
  WriteFile(dir + "tarn-vlm-dirdir.jpg/tarn-vlm-inside.jpg", 0600);
  WriteFile("/run/outside.jpg", 0600);
  ASSERT_EQ(::symlink("/run/outside.jpg", (dir + "tarn-vlm-link00.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "tarn-vlm-fifo00.png").c_str(), 0600), 0);
  WriteFile(dir + "tarn-vlm-other0.jpg", 0600, kOtherUser);
  WriteFile(dir + "tarn-vlm-linked.jpg", 0600);
  // A second name raises the link count to 2, which spares the file although its name, owner and
  // type all fit.
  ASSERT_EQ(::link((dir + "tarn-vlm-linked.jpg").c_str(), "/run/qx40-mimic-vlm/second"), 0);

  // Cleaning happens in the constructor, so the results can be checked while the object is still
  // alive.
  PrivateImageDirectory held(kDefault);
  for (const std::string& name : removed) EXPECT_FALSE(fs::exists(dir + name)) << name;
  EXPECT_FALSE(fs::exists(written));
  for (const std::string& name : kept_files) EXPECT_TRUE(fs::exists(dir + name)) << name;
  for (const char* name : {"tarn-vlm-dirdir.jpg/tarn-vlm-inside.jpg", "tarn-vlm-fifo00.png",
                           "tarn-vlm-other0.jpg", "tarn-vlm-linked.jpg"}) {
    EXPECT_TRUE(fs::exists(dir + name)) << name;
  }
  // fs::exists follows links and would only report on the target, so the link itself needs
  // is_symlink.
  EXPECT_TRUE(fs::is_symlink(dir + "tarn-vlm-link00.jpg"));
  EXPECT_TRUE(fs::exists("/run/outside.jpg"));
  EXPECT_TRUE(fs::exists("/run/qx40-mimic-vlm/second"));
}

}  // namespace
}  // namespace tarn
