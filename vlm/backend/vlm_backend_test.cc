/*
 * Checks what VlmBackend does by itself, through a subclass that implements the two pure
 * operations and exposes the protected callables. The tests cover the throwing defaults, the
 * neutral counts, installing and clearing the callables, and the exception that reports a stopped
 * generation. No image is needed, because the base methods throw without looking at their
 * arguments.
 */
#include "backend/vlm_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn {
namespace {

// The smallest backend: only the two pure operations.
class MinimalBackend : public VlmBackend {
 public:
  GenerationResult Generate(const std::string&, std::string_view, int, const TextSink&) override {
    GenerationResult result;
    result.finish_reason = "stop";
    return result;
  }
  BackendInfo Info() const override { return {"m", "p", 1, 2, 3}; }

  // The emptiness test must come first; with no probe installed the answer is false instead of an
  // exception.
  bool ProbeSays() const { return cancellation_probe_ && cancellation_probe_(); }
  bool HasProbe() const { return static_cast<bool>(cancellation_probe_); }
  bool HasTimingSink() const { return static_cast<bool>(vision_timing_sink_); }
  // Has no such guard, so a sink must be installed before this is called.
  void Time(bool starting) const { vision_timing_sink_(starting); }
};

TEST(VlmBackendTest, PreparationIsUnsupportedByDefault) {
  MinimalBackend backend;
  EXPECT_FALSE(backend.SupportsPreparation());
  try {
    backend.PrepareVision("/x.jpg");
    // Reached only if the call returns normally; without it a PrepareVision that stopped throwing
    // would let the test pass.
    ADD_FAILURE() << "PrepareVision did not throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "visual preparation unsupported");
  }
  try {
    backend.GeneratePrepared({1.0f}, "p", 1, {});
    ADD_FAILURE() << "GeneratePrepared did not throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "visual preparation unsupported");
  }
}

// A backend that cannot count refuses no prompt: the service then leaves
// the length to the generation itself.
TEST(VlmBackendTest, CountsNothingAndRefusesNoPromptByDefault) {
  MinimalBackend backend;
  EXPECT_EQ(backend.PromptTokens("p"), 0);
  EXPECT_EQ(backend.ChatPromptTokens({{{"user", {{true, ""}}}}, {}}), 0);
  // The base ignores the count, so even 1073741824 tokens yield no reason to refuse.
  EXPECT_EQ(backend.PromptTooLong(1 << 30), "");
}

TEST(VlmBackendTest, SettersInstallAndEmptyCallablesClear) {
  MinimalBackend backend;
  EXPECT_FALSE(backend.HasProbe());
  EXPECT_FALSE(backend.HasTimingSink());
  bool stop = false;
  // The lambda holds a reference, so changing `stop` alters the next answer without installing the
  // probe again. The variable must outlive every call of the probe.
  backend.SetCancellationProbe([&stop] { return stop; });
  EXPECT_FALSE(backend.ProbeSays());
  stop = true;
  EXPECT_TRUE(backend.ProbeSays());
  std::vector<bool> calls;
  backend.SetVisionTimingSink([&calls](bool starting) { calls.push_back(starting); });
  backend.Time(true);
  backend.Time(false);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  backend.SetCancellationProbe({});
  backend.SetVisionTimingSink({});
  EXPECT_FALSE(backend.HasProbe());
  EXPECT_FALSE(backend.HasTimingSink());
}

TEST(GenerationCancelledTest, FixedMessageAndCount) {
  const GenerationCancelled cancelled(2);
  EXPECT_STREQ(cancelled.what(), "generation cancelled by token sink");
  EXPECT_EQ(cancelled.generated_tokens, 2);
  // Handlers that catch std::runtime_error see the same message, but need the derived type to read
  // the token count.
  const std::runtime_error& as_runtime = cancelled;
  EXPECT_STREQ(as_runtime.what(), "generation cancelled by token sink");
}

}  // namespace
}  // namespace tarn
