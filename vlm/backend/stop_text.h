// StopText: the stop rule of a chat completion applied to streamed text. The
// answer ends just before the first occurrence of any stop text, and nothing
// of the match is ever handed on. Because a match can span pieces, text that
// could still become the start of a match is held back until the next piece
// decides it (or the answer ends and it is released).
//
// Thread-compatible: one generation feeds one holder.
#ifndef VLM_BACKEND_STOP_TEXT_H_
#define VLM_BACKEND_STOP_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace tarn {

class StopText {
 public:
  // `stops`: the texts to stop at; empty ones are ignored, and with none the
  // holder passes every piece on unchanged.
  explicit StopText(std::vector<std::string> stops);

  // Takes the next piece and returns the text that may be sent now: all of
  // it, unless its end could begin a match (that part is held), or a match is
  // complete (the text before the match; matched() turns true). After a
  // match, returns empty text.
  std::string Push(std::string_view piece);

  // The text still held back, given up when the answer ends without a match;
  // empty after a match. Clears what it returns.
  std::string Release();

  bool matched() const { return matched_; }

 private:
  std::vector<std::string> stops_;  // none empty
  std::string held_;                // a proper prefix of some stop text
  bool matched_ = false;
};

}  // namespace tarn

#endif  // VLM_BACKEND_STOP_TEXT_H_
