/*
 * Turns the text of an environment variable into per-point plans and decides for each call whether
 * it passes, stalls or fails. The first InjectFault builds the process's Injector, which parses
 * the text through ParseFaultPlans. After that, a call only takes a number from its point's
 * counter and compares it with the plan.
 */
#include "platform/npu/runtime/fault_injection.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace standin {
namespace {

struct PointInfo {
  std::string_view name;
  FaultPoint point;
  ErrorCode code;
};

// The array's size also sizes the arrays indexed by FaultPoint, so a new enumerator needs an entry
// here or its index runs past their end.
constexpr std::array<PointInfo, 6> kPoints = {{
    {"load", FaultPoint::kLoad, ErrorCode::kFileRead},
    {"malloc", FaultPoint::kMalloc, ErrorCode::kOutOfMemory},
    {"infer", FaultPoint::kInfer, ErrorCode::kInternal},
    {"submit", FaultPoint::kSubmit, ErrorCode::kTaskState},
    {"wait", FaultPoint::kWait, ErrorCode::kRunFailed},
    {"flush", FaultPoint::kFlush, ErrorCode::kInternal},
}};

// The whole text must be digits that fit 64 bits: from_chars takes no sign for an unsigned type,
// and "1x" fails because parsing stops before the end.
bool ParseNumber(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// The plans of this process, by point, and how many calls have reached each
// point. Plans never change after the first call; the counters are atomic so
// that calls on several threads each take one place in the count.
struct Injector {
  std::array<std::optional<FaultPlan>, kPoints.size()> plans;
  std::array<std::atomic<uint64_t>, kPoints.size()> calls{};

  Injector() {
    const char* text = std::getenv("NQ_STANDIN_FAULT");
    if (text == nullptr || *text == '\0') return;
    const std::optional<std::vector<FaultPlan>> parsed = ParseFaultPlans(text);
    // One bad plan discards the whole list, so no point is injected.
    if (!parsed) {
      std::fprintf(stderr, "NQ_STANDIN_FAULT: ignoring malformed value '%s'\n", text);
      return;
    }
    for (const FaultPlan& plan : *parsed) plans[static_cast<size_t>(plan.point)] = plan;
  }
};

// Initialisation of a local static is thread-safe, so simultaneous first calls still build one
// Injector.
Injector& ProcessInjector() {
  static Injector* injector = new Injector();  // leaked: used until exit
  return *injector;
}

}  // namespace

std::optional<FaultPlan> ParseFaultPlan(std::string_view text) {
  FaultPlan plan;
  size_t colon = text.find(':');
  const std::string_view point = text.substr(0, colon);
  bool known = false;
  for (const PointInfo& info : kPoints) {
    if (info.name == point) {
      plan.point = info.point;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  // Each pass drops the text up to the last colon and reads one option.
  // "wait:stall_ms=2500:after=1" gives "stall_ms=2500", then "after=1"; "wait:" gives an empty
  // option and is refused. A repeated option keeps its last value.
  while (colon != std::string_view::npos) {
    text.remove_prefix(colon + 1);
    colon = text.find(':');
    const std::string_view option = text.substr(0, colon);
    const size_t equals = option.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = option.substr(0, equals);
    uint64_t value = 0;
    if (!ParseNumber(option.substr(equals + 1), &value)) return std::nullopt;
    if (name == "after") {
      plan.after = value;
    } else if (name == "times") {
      plan.times = value;
    } else if (name == "stall_ms" && value <= 86400000) {
      // The bound is one day in milliseconds; a larger value is refused as malformed.
      plan.stall_ms = static_cast<int64_t>(value);
    } else {
      return std::nullopt;
    }
  }
  return plan;
}

// An empty piece, as after a trailing comma, is malformed because it names no point.
std::optional<std::vector<FaultPlan>> ParseFaultPlans(std::string_view text) {
  std::vector<FaultPlan> plans;
  std::array<bool, kPoints.size()> named{};
  while (true) {
    const size_t comma = text.find(',');
    const std::optional<FaultPlan> plan = ParseFaultPlan(text.substr(0, comma));
    if (!plan || named[static_cast<size_t>(plan->point)]) return std::nullopt;
    named[static_cast<size_t>(plan->point)] = true;
    plans.push_back(*plan);
    if (comma == std::string_view::npos) return plans;
    text.remove_prefix(comma + 1);
  }
}

Status InjectFault(FaultPoint point) {
  Injector& injector = ProcessInjector();
  const size_t index = static_cast<size_t>(point);
  // Calls at a point without a plan are not counted.
  if (!injector.plans[index]) return Status::Ok();
  const FaultPlan& plan = *injector.plans[index];
  const uint64_t call = injector.calls[index].fetch_add(1);  // 0-based
  if (call < plan.after) return Status::Ok();
  // With after=1 and times=2, calls 1 and 2 fail and call 3 passes, since 3 - 1 >= 2. Subtracting
  // avoids the overflow that after + times could have.
  if (plan.times != 0 && call - plan.after >= plan.times) return Status::Ok();
  if (plan.stall_ms > 0) {
    // Blocks only the calling thread; no lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(plan.stall_ms));
    return Status::Ok();
  }
  for (const PointInfo& info : kPoints) {
    if (info.point == point) {
      return Status(info.code, "injected fault (" + std::string(info.name) + " call " +
                                   std::to_string(call + 1) + ")");
    }
  }
  return Status(ErrorCode::kInternal, "injected fault");
}

}  // namespace standin
