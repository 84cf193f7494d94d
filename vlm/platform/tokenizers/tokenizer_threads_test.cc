// A loaded Tokenizer is shared between threads: concurrent Encode and Decode
// give what one thread gives (the word cache and the regex engine's
// per-thread stacks are the shared parts).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/tokenizers/fuzz/fuzz_tokenizers.h"
#include "platform/tokenizers/tokenizer.h"

namespace tokenizers {
namespace {

TEST(TokenizerThreads, ConcurrentEncodeMatchesSerial) {
  for (const char* blob : {kFuzzByteFallbackJson, kFuzzByteLevelJson}) {
    auto tok = Tokenizer::FromBlobJSON(blob);
    ASSERT_NE(tok, nullptr);
    std::vector<std::string> texts;
    for (int i = 0; i < 64; ++i) {
      texts.push_back("ab " + std::to_string(i) + " a\xC3\xA9" + std::string(i % 7, ' ') +
                      "<bos>abab" + std::to_string(i * 31));
    }
    std::vector<std::vector<int32_t>> serial;
    for (const auto& t : texts) serial.push_back(tok->Encode(t));
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          for (size_t i = 0; i < texts.size(); ++i) {
            const size_t k = (i + static_cast<size_t>(t) * 13) % texts.size();
            const auto ids = tok->Encode(texts[k]);
            if (ids != serial[k] || tok->Decode(ids) != tok->Decode(serial[k])) {
              ++mismatches[t];
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
  }
}

}  // namespace
}  // namespace tokenizers
