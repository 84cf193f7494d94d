#include "tools/read_probe.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tools/read_probe.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace tools {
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
}  // namespace tools
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tools {
namespace {

HWY_EXPORT(SumWords);

constexpr size_t kWords = (size_t{1} << 30) / sizeof(uint64_t);
constexpr size_t kHugePage = size_t{2} << 20;
// Parts start on this many words, a multiple of any vector's lanes times four.
constexpr size_t kPartAlign = 256;

}  // namespace

ReadProbe::ReadProbe()
    : buffer_(static_cast<uint64_t*>(std::aligned_alloc(kHugePage, kWords * sizeof(uint64_t)))),
      sums_(64) {
  if (buffer_ == nullptr) throw std::bad_alloc();
    // Huge pages, as the model's weights get: with 4 KiB pages the probe
    // measures page walks as much as memory (on some virtual machines it reads
    // at half speed), and would understate the bandwidth decode is held to.
#ifdef MADV_HUGEPAGE
  ::madvise(buffer_.get(), kWords * sizeof(uint64_t), MADV_HUGEPAGE);  // advice only
#endif
  for (size_t i = 0; i < kWords; ++i) buffer_[i] = i * 0x9E3779B97F4A7C15ull;
}

double ReadProbe::Bytes() { return static_cast<double>(kWords * sizeof(uint64_t)); }

double ReadProbe::Pass(standin::ThreadPool& pool) {
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t parts = std::min<int64_t>(pool.NumThreads(), static_cast<int64_t>(sums_.size()));
  pool.ParallelFor(parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      const size_t lo = kWords * p / parts / kPartAlign * kPartAlign;
      const size_t hi = kWords * (p + 1) / parts / kPartAlign * kPartAlign;
      sums_[p] = HWY_DYNAMIC_DISPATCH(SumWords)(buffer_.get() + lo, hi - lo);
    }
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  volatile uint64_t sink = sums_[0];
  (void)sink;
  return seconds;
}

double ReadProbe::BestRate(standin::ThreadPool& pool) {
  double best = 0.0;
  for (int pass = 0; pass < 5; ++pass) best = std::max(best, Bytes() / Pass(pool));
  return best;
}

}  // namespace tools
#endif  // HWY_ONCE
