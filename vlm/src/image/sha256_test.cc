/*
 * Checks Sha256 first against fixed digests and then against the system's sha256sum, which reads
 * the same bytes from a file. The second test is skipped where the tool is not installed.
 */
#include "src/image/sha256.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tarn {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct Vector {
  std::vector<std::uint8_t> input;
  std::string digest;
};

TEST(Sha256Test, KnownVectors) {
  // The inputs cover the empty buffer, a single block, a 56-byte text whose padding spills into a
  // second block, and a long run of many blocks.
  const std::vector<Vector> vectors = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::vector<std::uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(Sha256(v.input), v.digest) << "input of " << v.input.size() << " bytes";
  }
}

// Digest of the file at `path` as the system's sha256sum prints it.
std::string SystemSha256(const std::string& path) {
  // The quotes keep a path with spaces in one piece; the path itself must not contain a single
  // quote.
  const std::string command = "sha256sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  ::pclose(pipe);
  // The tool prints the digest first, so the first 64 characters are the digest. An empty result
  // cannot equal a real digest, so a failed command fails the comparison.
  return read ? std::string(line).substr(0, 64) : "";
}

TEST(Sha256Test, MatchesSystemSha256sumOnRandomBuffers) {
  if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sha256sum is not installed";
  }
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "sha256_test.XXXXXX").native();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir(dir_template);
  // The fixed seed gives the same buffers on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // Sizes around the 64-byte block and its 55/56-byte padding boundary.
  for (std::size_t size : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 65537u, 1048579u}) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string path = (dir / ("buffer" + std::to_string(size))).native();
    {
      // The inner scope closes the stream and so flushes the data before sha256sum opens the file.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(out.good());
    }
    const std::string digest = Sha256(bytes);
    EXPECT_EQ(digest, SystemSha256(path)) << "size " << size;
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn
