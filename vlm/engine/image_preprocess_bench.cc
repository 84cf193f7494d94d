// What large phone photos cost to turn into the vision encoder's input: for
// baseline JPEGs of 12, 48 and 200 megapixels, the peak memory and time of
// PreprocessImage (which decodes a JPEG beyond the decoding limit shrunk by
// 2 or 4) beside those of decoding the same file whole with OpenCV, each in a
// child process of its own. Prints MiB, seconds and the ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "engine/image_header.h"
#include "engine/image_preprocess.h"
#include "engine/testing/uniform_jpeg.h"

namespace {

long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == field) {
      long value = 0;
      status >> value;
      return value;
    }
  }
  return -1;
}

struct Cost {
  double peak_mib = -1;
  double seconds = -1;
};

// Runs `work` in a child: its peak resident memory above what it held
// before, and its wall time.
Cost Measure(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const long before = StatusKib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    Cost cost;
    try {
      work();
      cost.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cost.peak_mib = static_cast<double>(StatusKib("VmHWM:") - before) / 1024.0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "failed: %s\n", error.what());
    }
    const bool written = ::write(fds[1], &cost, sizeof(cost)) == sizeof(cost);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  Cost cost;
  if (::read(fds[0], &cost, sizeof(cost)) != sizeof(cost)) cost = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return cost;
}

}  // namespace

int main() {
  char dir[] = "/tmp/image_preprocess_bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  struct Photo {
    std::uint16_t width, height;
  };
  std::printf("%-14s %8s %6s %14s %8s %16s %8s %8s\n", "photo", "file MiB", "scale",
              "ours peak MiB", "ours s", "whole peak MiB", "whole s", "ratio");
  for (const Photo photo : {Photo{4032, 3024}, Photo{8064, 6048}, Photo{16320, 12240}}) {
    const std::vector<std::uint8_t> bytes =
        gemma4::testing::UniformGreyJpeg(photo.width, photo.height);
    const std::string path = std::string(dir) + "/photo.jpg";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const int scale = gemma4::DecodingScale({photo.width, photo.height, true});
    const Cost ours = Measure([&] { (void)gemma4::PreprocessImage(path); });
    const Cost whole = Measure([&] {
      const cv::Mat picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
      if (picture.empty()) throw std::runtime_error("not decoded");
    });
    std::printf("%5ux%-8u %8.1f %6d %14.1f %8.2f %16.1f %8.2f %8.2f\n", photo.width, photo.height,
                static_cast<double>(bytes.size()) / (1 << 20), scale, ours.peak_mib, ours.seconds,
                whole.peak_mib, whole.seconds, whole.peak_mib / ours.peak_mib);
    std::remove(path.c_str());
  }
  ::rmdir(dir);
  return 0;
}
