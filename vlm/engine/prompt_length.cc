/*
 * The limit is tested in one place only: the throwing check calls the message builder and takes a
 * non-empty string as the refusal.
 */
#include "engine/prompt_length.h"

#include <stdexcept>

#include "platform/npu/gemma4_graph_contract.h"

namespace gemma4 {

std::string PromptTooLong(size_t tokens) {
  if (tokens <= static_cast<size_t>(kContextLength)) return {};
  return "prompt too long: " + std::to_string(tokens) + " tokens exceed the context of " +
         std::to_string(kContextLength);
}

void CheckPromptFits(size_t tokens) {
  std::string refusal = PromptTooLong(tokens);
  if (!refusal.empty()) throw std::runtime_error(refusal);
}

}  // namespace gemma4
