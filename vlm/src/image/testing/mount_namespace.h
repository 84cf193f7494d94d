// Runs a test in a private mount namespace, so that it can mount file
// systems and create directories under /run without changing the host.
#ifndef VLM_SRC_IMAGE_TESTING_MOUNT_NAMESPACE_H_
#define VLM_SRC_IMAGE_TESTING_MOUNT_NAMESPACE_H_

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarn::testing {

enum class MountNamespace { kInside, kRanInChild, kUnavailable };

inline constexpr char kMountNamespaceVariable[] = "TARN_TEST_IN_MOUNT_NAMESPACE";
inline constexpr int kNamespaceUnavailable = 77;

// In the test process: re-executes this binary for the current test only, in
// a child that has entered a new mount namespace (mounts private) with a fresh
// tmpfs on /run, waits for it and reports its failure; returns kRanInChild,
// or kUnavailable when namespaces cannot be used (not root, no unshare).
// In that child: returns kInside, and the test body runs there.
inline MountNamespace EnterPrivateMountNamespace() {
  const char* inside = std::getenv(kMountNamespaceVariable);
  if (inside != nullptr && std::string(inside) == "1") return MountNamespace::kInside;
  if (::geteuid() != 0) return MountNamespace::kUnavailable;

  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> environment = {std::string(kMountNamespaceVariable) + "=1"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.emplace_back(*variable);
  }
  // Everything the child needs is built before fork: between fork and exec
  // the child only makes system calls.
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                             nullptr};
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) return MountNamespace::kUnavailable;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      ::_exit(kNamespaceUnavailable);
    }
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(kNamespaceUnavailable);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNamespaceUnavailable) {
    return MountNamespace::kUnavailable;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its mount namespace (status " << status << "); see its output above";
  return MountNamespace::kRanInChild;
}

}  // namespace tarn::testing

// First statement of a test that must run in a private mount namespace.
#define TARN_RUN_IN_PRIVATE_MOUNT_NAMESPACE()                                                    \
  do {                                                                                           \
    const ::tarn::testing::MountNamespace where = ::tarn::testing::EnterPrivateMountNamespace(); \
    if (where == ::tarn::testing::MountNamespace::kUnavailable) {                                \
      GTEST_SKIP() << "needs root and a private mount namespace (unshare)";                      \
    }                                                                                            \
    if (where == ::tarn::testing::MountNamespace::kRanInChild) return;                           \
  } while (false)

#endif  // VLM_SRC_IMAGE_TESTING_MOUNT_NAMESPACE_H_
