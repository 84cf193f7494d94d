#include "src/request/compact_json.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tarn {
namespace {

// Bytes that the separators and brackets of a container of `count` elements
// take: two brackets and a comma between neighbours.
std::size_t ContainerBytes(std::size_t count) { return 2 + (count > 0 ? count - 1 : 0); }

// True when the compact text of `value` is certainly longer than `limit`.
// Every container adds at least its two brackets and every element at least
// one byte, so the walk stops after about `limit` elements and its explicit
// stack never holds more than that.
bool CertainlyLongerThan(const nlohmann::json& value, std::size_t limit) {
  std::size_t bytes = 0;
  std::vector<const nlohmann::json*> pending = {&value};
  while (!pending.empty()) {
    const nlohmann::json& item = *pending.back();
    pending.pop_back();
    switch (item.type()) {
      case nlohmann::json::value_t::object:
        bytes += ContainerBytes(item.size());
        if (bytes > limit) return true;
        for (auto member = item.begin(); member != item.end(); ++member) {
          bytes += member.key().size() + 3;  // the quoted key and its colon
          if (bytes > limit) return true;
          pending.push_back(&member.value());
        }
        break;
      case nlohmann::json::value_t::array:
        bytes += ContainerBytes(item.size());
        if (bytes > limit) return true;
        for (const nlohmann::json& element : item) pending.push_back(&element);
        break;
      case nlohmann::json::value_t::string:
        // Escapes only lengthen the text.
        bytes += item.get_ref<const std::string&>().size() + 2;
        break;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::boolean:
        bytes += 4;
        break;
      default:
        bytes += 1;  // a number has at least one digit
        break;
    }
    if (bytes > limit) return true;
  }
  return false;
}

// One step of writing: a value still to be written, or text that closes or
// separates what was written before.
struct WriteStep {
  const nlohmann::json* value = nullptr;  // null for a literal step
  std::string literal;
};

}  // namespace

std::optional<std::string> CompactJsonWithin(const nlohmann::json& value, std::size_t limit) {
  if (CertainlyLongerThan(value, limit)) return std::nullopt;
  // The library's own serialiser recurses once per level of nesting, and a
  // few thousand levels already exhaust a thread's stack in instrumented
  // builds. Containers are therefore written here from an explicit stack,
  // and only leaves (and keys, as strings) by the library, so that numbers
  // and escapes come out exactly as in its dump().
  std::string text;
  std::vector<WriteStep> steps;
  steps.push_back({&value, {}});
  while (!steps.empty()) {
    WriteStep step = std::move(steps.back());
    steps.pop_back();
    if (step.value == nullptr) {
      text += step.literal;
    } else if (step.value->is_object()) {
      text += '{';
      steps.push_back({nullptr, "}"});
      // Pushed last to first so that they are written first to last.
      std::size_t index = step.value->size();
      for (auto member = step.value->rbegin(); member != step.value->rend(); ++member) {
        --index;
        steps.push_back({&member.value(), {}});
        steps.push_back(
            {nullptr, (index > 0 ? "," : "") + nlohmann::json(member.key()).dump() + ":"});
      }
    } else if (step.value->is_array()) {
      text += '[';
      steps.push_back({nullptr, "]"});
      std::size_t index = step.value->size();
      for (auto element = step.value->rbegin(); element != step.value->rend(); ++element) {
        --index;
        steps.push_back({&*element, {}});
        if (index > 0) steps.push_back({nullptr, ","});
      }
    } else {
      text += step.value->dump();
    }
    if (text.size() > limit) return std::nullopt;
  }
  return text;
}

}  // namespace tarn
