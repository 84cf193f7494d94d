#include "src/request/json_shape.h"

#include <string>

#include "src/base/protocol_error.h"

namespace tarn {

void CheckJsonShape(std::string_view text) {
  int depth = 0;
  size_t values = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          throw ProtocolError("JSON nests deeper than " + std::to_string(kMaxJsonDepth) +
                              " levels");
        }
        [[fallthrough]];
      case ',':
        if (++values > kMaxJsonValues) {
          throw ProtocolError("JSON holds more than " + std::to_string(kMaxJsonValues) + " values");
        }
        break;
      case ']':
      case '}':
        // Unbalanced text is the parser's to refuse; the depth only needs to
        // stay a lower bound of the real one.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

}  // namespace tarn
