#include "platform/npu/kernels/matmul.h"

#include <vector>

#include "platform/npu/kernels/convert.h"

namespace npu::kernels {

size_t WeightTypeSize(WeightType type) {
  switch (type) {
    case WeightType::kF32:
      return 4;
    case WeightType::kF16:
    case WeightType::kBF16:
      return 2;
    case WeightType::kI8:
      return 1;
  }
  return 0;
}

float WeightMatrix::At(size_t r, size_t c) const {
  const size_t i = r * Stride() + c;
  switch (type) {
    case WeightType::kF32:
      return static_cast<const float*>(data)[i];
    case WeightType::kF16:
      return F16ToF32(static_cast<const uint16_t*>(data)[i]);
    case WeightType::kBF16:
      return BF16ToF32(static_cast<const uint16_t*>(data)[i]);
    case WeightType::kI8:
      return static_cast<float>(static_cast<const int8_t*>(data)[i]) * scales[r];
  }
  return 0.0f;
}

void MatMulSlow(const float* x, size_t rows, const WeightMatrix& w, float* y, size_t x_stride,
                size_t y_stride) {
  if (x_stride == 0) x_stride = w.in;
  if (y_stride == 0) y_stride = w.out;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t o = 0; o < w.out; ++o) {
      double sum = 0.0;
      for (size_t i = 0; i < w.in; ++i)
        sum += static_cast<double>(x[r * x_stride + i]) * w.At(o, i);
      y[r * y_stride + o] = static_cast<float>(sum);
    }
  }
}

namespace {

// Widens weight row o into buf (float32, int8 rows without their scale).
void WidenRow(const WeightMatrix& w, size_t o, float* buf) {
  const size_t base = o * w.Stride();
  switch (w.type) {
    case WeightType::kF32: {
      const float* p = static_cast<const float*>(w.data) + base;
      for (size_t i = 0; i < w.in; ++i) buf[i] = p[i];
      break;
    }
    case WeightType::kF16:
      F16ToF32(static_cast<const uint16_t*>(w.data) + base, buf, w.in);
      break;
    case WeightType::kBF16:
      BF16ToF32(static_cast<const uint16_t*>(w.data) + base, buf, w.in);
      break;
    case WeightType::kI8: {
      const int8_t* p = static_cast<const int8_t*>(w.data) + base;
      for (size_t i = 0; i < w.in; ++i) buf[i] = static_cast<float>(p[i]);
      break;
    }
  }
}

}  // namespace

void MatMul(const float* x, size_t rows, const WeightMatrix& w, float* y,
            const ParallelFor& parallel, size_t x_stride, size_t y_stride) {
  if (x_stride == 0) x_stride = w.in;
  if (y_stride == 0) y_stride = w.out;
  parallel(w.out, [&](size_t begin, size_t end) {
    std::vector<float> buf(w.in);
    for (size_t o = begin; o < end; ++o) {
      WidenRow(w, o, buf.data());
      const float s = w.type == WeightType::kI8 ? w.scales[o] : 1.0f;
      for (size_t r = 0; r < rows; ++r) {
        const float* xr = x + r * x_stride;
        float sum = 0.0f;
        for (size_t i = 0; i < w.in; ++i) sum += xr[i] * buf[i];
        y[r * y_stride + o] = sum * s;
      }
    }
  });
}

}  // namespace npu::kernels
