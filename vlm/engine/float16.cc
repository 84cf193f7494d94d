#include "engine/float16.h"

#include <array>
#include <bit>
#include <cstring>

namespace gemma4 {
namespace {

constexpr uint32_t WidenBits(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0x1F) {
    return mantissa == 0 ? (sign | 0x7F800000u) : (sign | 0x7FC00000u);
  }
  if (exponent != 0) return sign | ((exponent + 112u) << 23) | (mantissa << 13);
  if (mantissa == 0) return sign;
  // Subnormal: m x 2^-24. Normalise the mantissa so that its leading one
  // becomes the implicit bit of the float.
  uint32_t float_exponent = 113;  // 2^-14 as a biased float exponent
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --float_exponent;
  }
  return sign | (float_exponent << 23) | ((mantissa & 0x3FFu) << 13);
}

// All 65536 widenings, computed once, for single values.
const std::array<uint32_t, 65536>& WideningTable() {
  static const auto* table = [] {
    auto* t = new std::array<uint32_t, 65536>;
    for (uint32_t h = 0; h < 65536; ++h) (*t)[h] = WidenBits(static_cast<uint16_t>(h));
    return t;
  }();
  return *table;
}

// WidenBits without branches or table, so that a loop of it becomes vector
// code: a table lookup per value is a gather, and widening the 402,653,184
// values of a half-precision embedding table dominated the server's start.
// Subnormals are m x 2^-24, which a float holds exactly.
inline uint32_t WidenBitsBranchFree(uint32_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const uint32_t magnitude = h & 0x7FFFu;
  const uint32_t normal = (magnitude << 13) + 0x38000000u;  // exponent rebiased by 112
  const uint32_t subnormal =
      std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(magnitude)) * 0x1p-24f);
  // Selections as masks: a conditional here kept GCC from vectorising.
  const uint32_t is_subnormal = 0u - static_cast<uint32_t>(magnitude < 0x400u);
  const uint32_t is_special = 0u - static_cast<uint32_t>(magnitude >= 0x7C00u);
  const uint32_t is_nan = 0u - static_cast<uint32_t>(magnitude > 0x7C00u);
  const uint32_t finite = (subnormal & is_subnormal) | (normal & ~is_subnormal);
  const uint32_t special = 0x7F800000u | (0x00400000u & is_nan);
  return sign | (special & is_special) | (finite & ~is_special);
}

// Branch-free so that the compiler turns a loop of it into vector code.
inline uint16_t NarrowBits(uint32_t f) {
  const uint32_t sign = (f >> 16) & 0x8000u;
  const uint32_t a = f & 0x7FFFFFFFu;
  const uint32_t e = a >> 23;
  // Normal halves: rebias the exponent, drop 13 mantissa bits.
  const uint32_t normal = (a - 0x38000000u) >> 13;
  // Subnormal halves: the full 24-bit significand shifted to units of 2^-24.
  // For e below 103 the shift empties it; the clamp keeps the shift defined.
  uint32_t shift = 126u - e;
  shift = shift > 31u ? 31u : shift;
  const uint32_t subnormal = ((a & 0x7FFFFFu) | 0x800000u) >> shift;
  uint32_t h = a >= 0x38800000u ? normal : (e >= 103u ? subnormal : 0u);
  h = a >= 0x47800000u ? 0x7C00u : h;  // 65536 and beyond, infinity, NaN
  return static_cast<uint16_t>(sign | h);
}

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && defined(__GNUC__) && \
    !defined(__clang__)
#define GEMMA4_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define GEMMA4_VECTOR_CLONES
#endif

// Not watched by ThreadSanitizer: a pure conversion between its caller's
// buffers, and watching the 1.6 GB that loading an embedding table writes
// made the server's start under it 60% longer (20 s instead of 12.5 s), in
// every end-to-end test.
__attribute__((no_sanitize("thread"))) GEMMA4_VECTOR_CLONES void WidenBlocks(const uint16_t* src,
                                                                             float* dst,
                                                                             size_t blocks) {
  for (size_t i = 0; i < blocks * 8; ++i) {
    dst[i] = std::bit_cast<float>(WidenBitsBranchFree(src[i]));
  }
}

GEMMA4_VECTOR_CLONES void NarrowBlocks(const float* src, uint16_t* dst, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    uint32_t bits[8];
    std::memcpy(bits, src + b * 8, sizeof(bits));
    for (int i = 0; i < 8; ++i) dst[b * 8 + i] = NarrowBits(bits[i]);
  }
}

}  // namespace

float HalfToFloat(uint16_t half) { return std::bit_cast<float>(WideningTable()[half]); }

void HalfToFloat(const uint16_t* src, float* dst, size_t count) {
  const size_t blocks = count / 8;
  WidenBlocks(src, dst, blocks);
  for (size_t i = blocks * 8; i < count; ++i) dst[i] = HalfToFloat(src[i]);
}

uint16_t FloatToHalfTruncate(float value) { return NarrowBits(std::bit_cast<uint32_t>(value)); }

void FloatToHalfTruncate(const float* src, uint16_t* dst, size_t count) {
  const size_t blocks = count / 8;
  NarrowBlocks(src, dst, blocks);
  for (size_t i = blocks * 8; i < count; ++i) dst[i] = FloatToHalfTruncate(src[i]);
}

}  // namespace gemma4
