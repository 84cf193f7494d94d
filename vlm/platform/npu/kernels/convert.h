// Number-format conversions shared by the CPU graphs: float16 / bfloat16 <->
// float32 and int8 quantisation with one scale. Pure functions, thread-safe.
#ifndef VLM_PLATFORM_NPU_KERNELS_CONVERT_H_
#define VLM_PLATFORM_NPU_KERNELS_CONVERT_H_

#include <cstddef>
#include <cstdint>

namespace npu::kernels {

// IEEE binary16 and bfloat16 are carried as their raw bit patterns.

// Exact widening. float16 NaNs keep sign and payload and become quiet (as
// the F16C instructions do); bfloat16 is its bit pattern shifted (NaNs stay
// NaNs with the same bits).
float F16ToF32(uint16_t h);
float BF16ToF32(uint16_t b);
// Narrowing with round-to-nearest-even; overflow gives infinity of the sign,
// NaN stays NaN (quiet), tiny values become subnormals or signed zero.
uint16_t F32ToF16(float f);
uint16_t F32ToBF16(float f);

// Array forms of the above (widening with SIMD; identical results).
void F16ToF32(const uint16_t* in, float* out, size_t n);
void BF16ToF32(const uint16_t* in, float* out, size_t n);
void F32ToF16(const float* in, uint16_t* out, size_t n);
void F32ToBF16(const float* in, uint16_t* out, size_t n);

// int8 quantisation with one scale (value = q * scale): q = x / scale rounded to
// the nearest integer, halves away from zero, saturated to [-127, 127]; NaN
// becomes 0. REQUIRES: scale > 0.
int8_t QuantizeI8(float x, float scale);
void QuantizeI8(const float* in, float scale, int8_t* out, size_t n);
// out[i] = in[i] * scale.
void DequantizeI8(const int8_t* in, float scale, float* out, size_t n);

// int16 quantisation (the logits output): q = x / scale rounded to the
// nearest integer, halves away from zero, saturated to [-32768, 32767]; NaN
// becomes 0. SIMD; identical to the scalar form. REQUIRES: scale > 0.
int16_t QuantizeI16(float x, float scale);
void QuantizeI16(const float* in, float scale, int16_t* out, size_t n);

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_CONVERT_H_
