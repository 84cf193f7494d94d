#include "engine/prompt_length.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace gemma4 {
namespace {

// Up to the context a prompt fits; one id more and it is refused, in the
// words the text engine, the backend and the client all see.
TEST(PromptLength, FitsUpToTheContextAndIsRefusedBeyondIt) {
  const struct {
    size_t tokens;
    std::string refusal;
  } cases[] = {
      {0, ""},
      {4096, ""},
      {4097, "prompt too long: 4097 tokens exceed the context of 4096"},
      {141291, "prompt too long: 141291 tokens exceed the context of 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    EXPECT_EQ(PromptTooLong(c.tokens), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(CheckPromptFits(c.tokens));
      continue;
    }
    try {
      CheckPromptFits(c.tokens);
      ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace gemma4
