// A valid baseline JPEG of any size in a few bytes per 8 x 8 block, written
// without an encoder: one grey channel whose every block holds only a zero
// DC difference and an end of block, so every pixel decodes to 128. Lets
// tests and benchmarks feed the decoder a 200-megapixel photo (about 2.3
// MiB) without ever holding its pixels. Test-only; stateless.
#ifndef VLM_ENGINE_TESTING_UNIFORM_JPEG_H_
#define VLM_ENGINE_TESTING_UNIFORM_JPEG_H_

#include <cstdint>
#include <vector>

namespace gemma4::testing {

inline std::vector<std::uint8_t> UniformGreyJpeg(std::uint16_t width, std::uint16_t height,
                                                 bool progressive = false) {
  std::vector<std::uint8_t> out = {0xFF, 0xD8};  // start of image
  auto segment = [&out](std::uint8_t marker, const std::vector<std::uint8_t>& body) {
    const size_t length = body.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length & 0xFF)});
    out.insert(out.end(), body.begin(), body.end());
  };
  std::vector<std::uint8_t> quantisation = {0x00};  // 8-bit table 0
  quantisation.resize(65, 1);
  segment(0xDB, quantisation);
  // Baseline (C0) or progressive (C2) frame: 8-bit, one component, 1x1
  // sampling, quantisation table 0.
  segment(progressive ? 0xC2 : 0xC0,
          {8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height & 0xFF),
           static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width & 0xFF), 1, 1,
           0x11, 0});
  // Huffman tables with one code each, all zero bits: DC table 0 codes
  // difference category 0 as "00", AC table 0 codes end of block as "0000".
  std::vector<std::uint8_t> dc = {0x00, 0, 1};
  dc.resize(1 + 16, 0);
  dc.push_back(0x00);
  segment(0xC4, dc);
  std::vector<std::uint8_t> ac = {0x10, 0, 0, 0, 1};
  ac.resize(1 + 16, 0);
  ac.push_back(0x00);
  segment(0xC4, ac);
  // One scan of the component, spectral 0..63 (for a progressive frame: its
  // first scan, DC and AC together, which libjpeg refuses as invalid).
  segment(0xDA, {1, 1, 0x00, 0, 63, 0});
  // Six zero bits per block.
  const std::uint64_t blocks = std::uint64_t{(width + 7u) / 8u} * ((height + 7u) / 8u);
  out.resize(out.size() + (blocks * 6 + 7) / 8, 0x00);
  out.insert(out.end(), {0xFF, 0xD9});  // end of image
  return out;
}

}  // namespace gemma4::testing

#endif  // VLM_ENGINE_TESTING_UNIFORM_JPEG_H_
