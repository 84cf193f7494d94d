// What large phone photos cost to turn into the vision encoder's input: for
// baseline JPEGs of 12, 48 and 200 megapixels, the peak memory and time of
// PreprocessImage (which decodes a JPEG beyond the decoding limit shrunk by
// 2 or 4) beside those of decoding the same file whole with OpenCV, each in a
// child process of its own. Prints MiB, seconds and the ratio.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "engine/image_header.h"
#include "engine/image_preprocess.h"
#include "engine/testing/uniform_jpeg.h"
#include "platform/npu/testing/child_cost.h"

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
    const standin::ChildCost ours =
        standin::CostInChild([&] { (void)gemma4::PreprocessImage(path); });
    const standin::ChildCost whole = standin::CostInChild([&] {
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
