#include "platform/npu/kernels/gemv_tuning.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace npu::kernels {
namespace {

// `views` views of one int8 matrix of `bytes`: the sample's size without its
// memory (what is timed does not matter here, only what is chosen from it).
struct Sample {
  std::vector<int8_t> data;
  std::vector<float> scales;
  std::vector<WeightMatrix> views;
};

Sample MakeSample(size_t out, size_t in, size_t views) {
  Sample s;
  s.data.assign(out * in, 3);
  s.scales.assign(out, 0.01f);
  WeightMatrix w;
  w.type = WeightType::kI8;
  w.data = s.data.data();
  w.scales = s.scales.data();
  w.out = out;
  w.in = in;
  s.views.assign(views, w);
  return s;
}

TEST(GemvTuningTest, TimesEveryVariantAndPicksTheFastest) {
  // 16 MiB, counted 10 times: past the measuring threshold.
  const Sample s = MakeSample(4096, 4096, 10);
  ThreadPoolFor pool(2);
  const GemvTuning t = MeasureGemvVariants(s.views, pool.AsParallelFor(), 2);
  ASSERT_TRUE(t.measured) << t.reason;
  const double chosen = t.rates[static_cast<size_t>(t.variant)];
  for (size_t i = 0; i < kGemvVariantCount; ++i) {
    const auto v = static_cast<GemvVariant>(i);
    EXPECT_GT(t.rates[i], 0.0) << GemvVariantName(v);
    // The pick is the fastest, or the default within the noise margin.
    EXPECT_GE(chosen * 1.03, t.rates[i]) << GemvVariantName(v) << ": " << t.reason;
    EXPECT_NE(t.reason.find(GemvVariantName(v)), std::string::npos) << t.reason;
  }
  if (t.variant != kDefaultGemvVariant) {
    EXPECT_GT(chosen, t.rates[static_cast<size_t>(kDefaultGemvVariant)] * 1.03) << t.reason;
  }
  // Measuring sets nothing by itself.
  EXPECT_EQ(CurrentGemvVariant(), kDefaultGemvVariant);
}

TEST(GemvTuningTest, KeepsTheDefaultWhenTheWeightsWouldFitTheCaches) {
  const Sample s = MakeSample(1024, 1024, 4);  // 4 MiB
  const GemvTuning t = MeasureGemvVariants(s.views, SerialFor());
  EXPECT_FALSE(t.measured);
  EXPECT_EQ(t.variant, kDefaultGemvVariant);
  for (double rate : t.rates) EXPECT_EQ(rate, 0.0);
  EXPECT_NE(t.reason.find("4 MiB"), std::string::npos) << t.reason;
}

// The process-wide choice; one test, as the first call decides for good.
TEST(GemvTuningTest, TheSettingForcesTheVariantForTheProcess) {
  ASSERT_EQ(setenv("NQ_STANDIN_GEMV", "far-l2", 1), 0);
  const Sample s = MakeSample(4096, 4096, 10);
  const GemvTuning& t = TuneGemvOnce(s.views, SerialFor());
  EXPECT_EQ(t.variant, GemvVariant::kPrefetchFarL2);
  EXPECT_FALSE(t.measured);
  EXPECT_EQ(CurrentGemvVariant(), GemvVariant::kPrefetchFarL2);
  EXPECT_NE(t.reason.find("NQ_STANDIN_GEMV=far-l2"), std::string::npos) << t.reason;
  // Later calls keep the first decision.
  ASSERT_EQ(setenv("NQ_STANDIN_GEMV", "none", 1), 0);
  EXPECT_EQ(&TuneGemvOnce({}, SerialFor()), &t);
  EXPECT_EQ(CurrentGemvVariant(), GemvVariant::kPrefetchFarL2);
  SetGemvVariant(kDefaultGemvVariant);
  unsetenv("NQ_STANDIN_GEMV");
}

TEST(GemvTuningTest, NamesRoundTrip) {
  for (size_t i = 0; i < kGemvVariantCount; ++i) {
    const auto v = static_cast<GemvVariant>(i);
    GemvVariant parsed = kDefaultGemvVariant;
    ASSERT_TRUE(ParseGemvVariant(GemvVariantName(v), &parsed));
    EXPECT_EQ(parsed, v);
  }
  GemvVariant parsed;
  EXPECT_FALSE(ParseGemvVariant("fastest", &parsed));
  EXPECT_FALSE(ParseGemvVariant("", &parsed));
}

}  // namespace
}  // namespace npu::kernels
