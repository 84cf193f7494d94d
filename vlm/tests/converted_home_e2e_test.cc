// The real server on a model home converted from a random checkpoint in the
// published layout (write_gemma4_checkpoint.py, then `gemma4_model_tool
// convert`): it loads the home unchanged and streams a completion about an
// image, and `gemma4_model_tool ask` on the same home, image and prompt
// prints the same greedy answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/testing/temp_dir.h"
#include "tests/api_client.h"
#include "tests/http_client.h"
#include "tests/server_process.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  return out;
}

TEST(ConvertedHomeEndToEndTest, ServerAndAskAnswerFromTheConvertedHome) {
  standin::TempDir dir;
  // The tool's int8 conversion of the run's tiny checkpoint (fixture
  // tiny_checkpoint_homes). The home must stand on its own: every file in
  // it is its own, none a link back into the checkpoint.
  const std::string home = std::string(TARN_TINY_CHECKPOINT) + "-int8";
  ASSERT_TRUE(fs::exists(gemma4::Gemma4ModelHome(home).token_embeddings)) << home;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
  }

  constexpr int kBudget = 6;
  const std::string image = dir.File("image.png");
  std::ofstream(image, std::ios::binary) << SampleImageBytes(".png", 320, 200);

  const int port = FreeLoopbackPort();
  ServerProcess server({"--port=" + std::to_string(port)}, {"GEMMA4_HOME=" + home});
  const std::string line = server.ReadStdoutLine(180000);
  ASSERT_EQ(line.rfind("Listening on http://127.0.0.1:", 0), 0u) << line << server.Stop().err;
  const std::string body = CompletionBody(SampleImageDataUrl(".png", 320, 200), kBudget);
  const HttpReply reply = Exchange(port, CompletionRequest(body), 180000);
  ASSERT_EQ(reply.status, 200) << reply.raw;
  std::string streamed;
  nlohmann::json done;
  for (const std::string& text : SplitEvents(reply.body)) {
    const StreamEvent event = ParseStreamEvent(text);
    if (event.name == "token") streamed += event.data["text"].get<std::string>();
    if (event.name == "done") done = event.data;
  }
  ASSERT_TRUE(done.is_object()) << reply.body;
  EXPECT_GE(done["completion_tokens"].get<int>(), 1);
  EXPECT_LE(done["completion_tokens"].get<int>(), kBudget);
  EXPECT_GT(done["prompt_tokens"].get<int>(), 280);  // the image block and the prompt
  EXPECT_GT(done["vision_ms"].get<double>(), 0.0);
  server.Stop();

  const std::string asked =
      Shell(std::string(TARN_MODEL_TOOL) + " ask --home=" + home + " --image=" + image +
            " --prompt='" + kPrompt + "' --max_tokens=" + std::to_string(kBudget) + " 2>/dev/null");
  // The answer, then a blank line and the timings.
  ASSERT_NE(asked.find("\n\nload_ms"), std::string::npos) << asked;
  EXPECT_EQ(asked.substr(0, asked.find("\n\nload_ms")), streamed);
  EXPECT_NE(asked.find("completion_tokens " + done["completion_tokens"].dump()), std::string::npos)
      << asked;
}

}  // namespace
}  // namespace tarn::testing
