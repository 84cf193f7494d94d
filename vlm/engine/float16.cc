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

// All 65536 widenings, computed once: widening a table is then one load per
// value.
const std::array<uint32_t, 65536>& WideningTable() {
  static const auto* table = [] {
    auto* t = new std::array<uint32_t, 65536>;
    for (uint32_t h = 0; h < 65536; ++h) (*t)[h] = WidenBits(static_cast<uint16_t>(h));
    return t;
  }();
  return *table;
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
  const auto& table = WideningTable();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t bits = table[src[i]];
    std::memcpy(dst + i, &bits, sizeof(bits));
  }
}

uint16_t FloatToHalfTruncate(float value) { return NarrowBits(std::bit_cast<uint32_t>(value)); }

void FloatToHalfTruncate(const float* src, uint16_t* dst, size_t count) {
  const size_t blocks = count / 8;
  NarrowBlocks(src, dst, blocks);
  for (size_t i = blocks * 8; i < count; ++i) dst[i] = FloatToHalfTruncate(src[i]);
}

}  // namespace gemma4
