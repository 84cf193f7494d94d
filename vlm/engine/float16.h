// IEEE 754 binary16 conversions of the engine: exact widening of half
// floats (embedding tables, vision outputs) and the truncating narrowing of
// the vision encoder's input. Pure functions, thread-safe.
#ifndef VLM_ENGINE_FLOAT16_H_
#define VLM_ENGINE_FLOAT16_H_

#include <cstddef>
#include <cstdint>

namespace gemma4 {

// Widens exactly: normal and subnormal values, signed zeros and infinities
// keep their value; a NaN becomes the quiet NaN of its sign.
float HalfToFloat(uint16_t half);
// The same over an array, eight values at a time with vector instructions
// chosen at run time.
void HalfToFloat(const uint16_t* src, float* dst, size_t count);

// Narrows with truncation of the mantissa (no rounding): 0.7f gives 0x3999.
// Magnitudes too large for a finite half after truncation (65536 and up),
// infinities and NaN give the infinity of their sign; magnitudes below the
// smallest subnormal give a zero of their sign; subnormals are truncated.
uint16_t FloatToHalfTruncate(float value);
// The same over an array, eight values at a time with vector instructions
// chosen at run time.
void FloatToHalfTruncate(const float* src, uint16_t* dst, size_t count);

}  // namespace gemma4

#endif  // VLM_ENGINE_FLOAT16_H_
