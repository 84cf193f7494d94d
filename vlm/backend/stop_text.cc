#include "backend/stop_text.h"

#include <algorithm>
#include <utility>

namespace tarn {

StopText::StopText(std::vector<std::string> stops) {
  for (std::string& stop : stops) {
    if (!stop.empty()) stops_.push_back(std::move(stop));
  }
}

std::string StopText::Push(std::string_view piece) {
  if (matched_) return std::string();
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  if (stops_.empty()) return text;

  // The earliest match decides; at equal starts any stop gives the same cut.
  size_t first = std::string::npos;
  for (const std::string& stop : stops_) first = std::min(first, text.find(stop));
  if (first != std::string::npos) {
    matched_ = true;
    text.resize(first);
    return text;
  }
  // Without a match, the longest end of the text that begins some stop text
  // is held: no shorter hold could still see that match complete. A stop
  // text is valid UTF-8, so the cut never splits a character.
  size_t hold = 0;
  for (const std::string& stop : stops_) {
    const size_t longest = std::min(stop.size() - 1, text.size());
    for (size_t n = longest; n > hold; --n) {
      if (std::string_view(text).substr(text.size() - n) == std::string_view(stop).substr(0, n)) {
        hold = n;
        break;
      }
    }
  }
  held_ = text.substr(text.size() - hold);
  text.resize(text.size() - hold);
  return text;
}

std::string StopText::Release() {
  std::string text = std::move(held_);
  held_.clear();
  return text;
}

}  // namespace tarn
