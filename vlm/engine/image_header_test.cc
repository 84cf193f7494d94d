/*
 * Builds PNG and JPEG headers byte by byte and checks the size the reader reports for them, then
 * checks the limit and scale decisions that depend on such sizes. Small helpers assemble chunks
 * and segments into whole inputs, which need no pixel data because the reader stops at the
 * declared size. Results are compared as short texts, so one table can hold sizes and refusals
 * alike. Images encoded by OpenCV then check the reader against real files, and the last two
 * tables probe the decoding bounds on both sides.
 */
#include "engine/image_header.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

namespace gemma4 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The size must not exceed the input's length, or the end iterator would pass the buffer.
Bytes Prefix(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); }

const Bytes kPngSig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Gives 33 bytes, of which the reader needs the first 24. The last four stand where the chunk's
// CRC belongs and can be zero because the reader never checks it.
Bytes PngHeader(std::uint32_t width, std::uint32_t height) {
  return Concat({kPngSig,
                 Be32(13),
                 {'I', 'H', 'D', 'R'},
                 Be32(width),
                 Be32(height),
                 {8, 2, 0, 0, 0},
                 Be32(0)});
}

// A segment: marker, big-endian length (including itself), payload.
Bytes Segment(std::uint8_t marker, const Bytes& payload) {
  // The length counts its own two bytes but not the marker: a 9-byte frame payload gives 11,
  // stored as 00 0B. Two bytes hold at most 65535, so a payload may have up to 65533 bytes.
  const size_t length = payload.size() + 2;
  return Concat(
      {{0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)},
       payload});
}

// Payload of a start-of-frame segment with one component. Height comes before width, the reverse
// of the PNG order and of this function's parameters.
Bytes Sof(std::uint16_t width, std::uint16_t height) {
  return {8,
          static_cast<std::uint8_t>(height >> 8),
          static_cast<std::uint8_t>(height),
          static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(width),
          1,
          1,
          0x11,
          0};
}

const Bytes kSoi = {0xFF, 0xD8};

// The suffix puts the sequential flag into the compared text, so a wrong flag fails a case even
// when the size is right.
std::string Show(const std::optional<ImageDimensions>& size) {
  if (!size) return "none";
  return std::to_string(size->width) + "x" + std::to_string(size->height) +
         (size->sequential_jpeg ? " sequential" : "");
}

TEST(ReadImageDimensions, HeadersOfEveryShape) {
  const Bytes app_payload(3000, 0x41);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected;
  };
  // In the garbage case the reader skips 00 12, takes the four FF bytes as fill, passes D0 as a
  // marker without a length, and so reaches the C1 frame. The PNG cut to 23 bytes is one short of
  // what the reader requires.
  const Case cases[] = {
      {"png", PngHeader(640, 480), "640x480"},
      {"png bomb", PngHeader(100000, 100000), "100000x100000"},
      {"png max", PngHeader(0xFFFFFFFF, 0xFFFFFFFF), "4294967295x4294967295"},
      {"png zero width", PngHeader(0, 10), "none"},
      {"png cut short", Prefix(PngHeader(1, 1), 23), "none"},
      {"png without IHDR first",
       Concat({kPngSig, Be32(13), {'t', 'E', 'X', 't'}, Be32(1), Be32(1)}), "none"},
      {"png IHDR of wrong length",
       Concat({kPngSig, Be32(12), {'I', 'H', 'D', 'R'}, Be32(1), Be32(1)}), "none"},
      {"jpeg baseline", Concat({kSoi, Segment(0xC0, Sof(320, 200))}), "320x200 sequential"},
      {"jpeg arithmetic", Concat({kSoi, Segment(0xC9, Sof(320, 200))}), "320x200 sequential"},
      {"jpeg progressive after APP and DQT",
       Concat({kSoi, Segment(0xE0, app_payload), Segment(0xDB, Bytes(65, 1)),
               Segment(0xC2, Sof(65535, 65535))}),
       "65535x65535"},
      {"jpeg fill bytes and garbage between segments",
       Concat({kSoi,
               Segment(0xFE, {'h', 'i'}),
               {0x00, 0x12, 0xFF, 0xFF, 0xFF},
               {0xFF, 0xD0},
               Segment(0xC1, Sof(7, 9))}),
       "7x9 sequential"},
      {"jpeg DHT is not a frame",
       Concat({kSoi, Segment(0xC4, Bytes(20, 0)), Segment(0xCF, Sof(12, 34))}), "12x34"},
      {"jpeg scan before frame",
       Concat({kSoi, Segment(0xDA, Bytes(10, 0)), Segment(0xC0, Sof(1, 1))}), "none"},
      {"jpeg zero height (DNL)", Concat({kSoi, Segment(0xC0, Sof(10, 0))}), "none"},
      {"jpeg frame cut short", Concat({kSoi, {0xFF, 0xC0, 0x00, 0x11, 8, 0}}), "none"},
      {"jpeg length below 2", Concat({kSoi, {0xFF, 0xE1, 0x00, 0x01}, Segment(0xC0, Sof(1, 1))}),
       "none"},
      {"jpeg segment running past the end", Concat({kSoi, {0xFF, 0xE1, 0xFF, 0xFF, 1, 2}}), "none"},
      {"jpeg only SOI", Bytes{0xFF, 0xD8, 0xFF}, "none"},
      {"gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "none"},
      {"empty", Bytes{}, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(ReadImageDimensions(c.bytes)), c.expected) << c.name;
  }
}

// Files written by OpenCV's own encoders report the size they were given.
TEST(ReadImageDimensions, AgreesWithOpenCvEncoders) {
  for (const std::string extension : {".png", ".jpg"}) {
    // The unequal sides of 33x7 and 960x672 would expose swapped width and height.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(33, 7), cv::Size(960, 672)}) {
      std::vector<std::uint8_t> bytes;
      ASSERT_TRUE(cv::imencode(extension, cv::Mat(size, CV_8UC3, cv::Scalar(1, 2, 3)), bytes));
      const auto read = ReadImageDimensions(bytes);
      // Stops the test here when nothing was read, since the next lines dereference the optional.
      ASSERT_TRUE(read.has_value()) << extension;
      EXPECT_EQ(read->width, static_cast<std::uint32_t>(size.width)) << extension;
      EXPECT_EQ(read->height, static_cast<std::uint32_t>(size.height)) << extension;
    }
  }
}

TEST(ExceedsDecodingLimit, SidesAndPixelCount) {
  struct Case {
    std::uint32_t width, height;
    bool exceeds;
  };
  // 8192 x 4096 is exactly 2^25 pixels and still passes; one more row exceeds the limit. 16385 x 1
  // fails on its side alone.
  const Case cases[] = {
      {1, 1, false},       {16384, 1, false},    {16385, 1, true},      {1, 16385, true},
      {7680, 4320, false}, {8192, 4096, false},  {8192, 4097, true},    {16384, 2048, false},
      {16384, 2049, true}, {65535, 65535, true}, {0xFFFFFFFF, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExceedsDecodingLimit({c.width, c.height}), c.exceeds) << c.width << "x" << c.height;
  }
}

// Within the limit an image is decoded whole; beyond it only a sequential
// JPEG, shrunk by the least factor that fits, up to 2^28 pixels.
TEST(DecodingScale, WholeShrunkOrRefused) {
  struct Case {
    std::uint32_t width, height;
    bool sequential;
    int scale;
  };
  // For 16320 x 12240, halving leaves 8160 x 6120, about 49.9 million pixels and still over 2^25,
  // so the factor is 4. For 65535 x 4096, rounding up gives a side of 32768 at 2 and exactly 16384
  // at 4, which is allowed; one more row passes 2^28 pixels and gives 0.
  const Case cases[] = {
      {4032, 3024, true, 1},   {7680, 4320, false, 1},   {16385, 1, false, 0},
      {16385, 1, true, 2},     {8064, 6048, true, 2},    {8064, 6048, false, 0},
      {16320, 12240, true, 4}, {16320, 12240, false, 0}, {16384, 16384, true, 4},
      {32768, 8192, true, 4},  {65535, 4096, true, 4},   {65535, 4097, true, 0},
      {23170, 11585, true, 4}, {65535, 65535, true, 0},  {0xFFFFFFFF, 1, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodingScale({c.width, c.height, c.sequential}), c.scale)
        << c.width << "x" << c.height << (c.sequential ? " sequential" : "");
  }
}

}  // namespace
}  // namespace gemma4
