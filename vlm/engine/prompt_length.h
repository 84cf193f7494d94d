// The one rule for how long a prompt may be, and the one place its refusal
// is worded: a prompt fits when it has at most kContextLength (4096) ids,
// because while it is prefilled every one of its ids needs a mask column
// (platform/npu/gemma4_graph_contract.h). The text engine refuses a longer
// prompt with it; the Gemma 4 backend asks it on the count, before any model
// work, and hands the same words to the service, which refuses the client
// with them.
//
// Pure functions of their argument; thread-safe.
#ifndef VLM_ENGINE_PROMPT_LENGTH_H_
#define VLM_ENGINE_PROMPT_LENGTH_H_

#include <cstddef>
#include <string>

namespace gemma4 {

// Empty when a prompt of `tokens` ids fits the context; otherwise the
// refusal "prompt too long: <tokens> tokens exceed the context of 4096".
std::string PromptTooLong(size_t tokens);

// Throws std::runtime_error with PromptTooLong(tokens) when the prompt does
// not fit; returns otherwise.
void CheckPromptFits(size_t tokens);

}  // namespace gemma4

#endif  // VLM_ENGINE_PROMPT_LENGTH_H_
