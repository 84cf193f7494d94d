// Test helper: runs a check once per SIMD target that this CPU supports and
// the kernels were compiled for, so that every dispatched code path is tested.
#ifndef VLM_PLATFORM_NPU_KERNELS_SIMD_TARGETS_FOR_TEST_H_
#define VLM_PLATFORM_NPU_KERNELS_SIMD_TARGETS_FOR_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "hwy/targets.h"

namespace npu::kernels {

inline void ForEachSimdTarget(const std::function<void()>& check) {
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    check();
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace npu::kernels

#endif  // VLM_PLATFORM_NPU_KERNELS_SIMD_TARGETS_FOR_TEST_H_
