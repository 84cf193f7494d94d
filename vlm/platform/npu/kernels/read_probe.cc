#include "platform/npu/kernels/read_probe.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <new>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/npu/kernels/read_probe.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace npu::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Sum of p[0, n): four independent sums of full vectors keep many loads in
// flight. n must be a multiple of four vectors' lanes.
uint64_t SumWords(const uint64_t* HWY_RESTRICT p, size_t n) {
  const hn::ScalableTag<uint64_t> d;
  const size_t lanes = hn::Lanes(d);
  auto s0 = hn::Zero(d), s1 = hn::Zero(d), s2 = hn::Zero(d), s3 = hn::Zero(d);
  for (size_t i = 0; i < n; i += 4 * lanes) {
    s0 = hn::Add(s0, hn::Load(d, p + i));
    s1 = hn::Add(s1, hn::Load(d, p + i + lanes));
    s2 = hn::Add(s2, hn::Load(d, p + i + 2 * lanes));
    s3 = hn::Add(s3, hn::Load(d, p + i + 3 * lanes));
  }
  return hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
}

}  // namespace HWY_NAMESPACE
}  // namespace npu::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace npu::kernels {
namespace {

HWY_EXPORT(SumWords);

constexpr size_t kHugePage = size_t{2} << 20;
// Words per work item: 512 KiB, a multiple of any vector's lanes times four.
constexpr size_t kChunkWords = size_t{1} << 16;

size_t RoundToHugePages(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

HugePageBytes AllocateHugePages(size_t bytes) {
  const size_t size = RoundToHugePages(bytes);
  HugePageBytes p(static_cast<unsigned char*>(std::aligned_alloc(kHugePage, size)));
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(p.get(), size, MADV_HUGEPAGE);  // advice only
#endif
  return p;
}

// Huge pages, or the probe would understate the bandwidth decode is held to.
ReadProbe::ReadProbe(size_t bytes)
    : words_(RoundToHugePages(bytes) / sizeof(uint64_t)),
      buffer_(AllocateHugePages(bytes)),
      sums_(words_ / kChunkWords) {
  for (size_t i = 0; i < words_; ++i) Words()[i] = i * 0x9E3779B97F4A7C15ull;
}

double ReadProbe::Pass(const ParallelFor& parallel) {
  const auto t0 = std::chrono::steady_clock::now();
  parallel(sums_.size(), [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      sums_[c] = HWY_DYNAMIC_DISPATCH(SumWords)(Words() + c * kChunkWords, kChunkWords);
    }
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  volatile uint64_t sink = sums_[0];
  (void)sink;
  return seconds;
}

double ReadProbe::BestRate(const ParallelFor& parallel, int passes) {
  double best = 0.0;
  for (int pass = 0; pass < passes; ++pass) {
    best = std::max(best, static_cast<double>(Bytes()) / Pass(parallel));
  }
  return best;
}

}  // namespace npu::kernels
#endif  // HWY_ONCE
