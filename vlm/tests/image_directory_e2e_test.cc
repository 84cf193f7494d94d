// The real server's private image directory: images left behind by a run
// that crashed are removed at start, a second server on the same directory
// is refused while the first holds it, and the first goes on serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/api_client.h"
#include "tests/http_client.h"
#include "tests/server_process.h"
#include "tests/tiny_server.h"

namespace tarn::testing {
namespace {

using ::testing::UnorderedElementsAre;

TEST(ImageDirectoryEndToEndTest, LeftoversAreRemovedAndASecondServerIsRefused) {
  // What a crashed run may leave: images (removed) and names that only look
  // alike (kept): five or seven characters, a "_", an upper-case extension,
  // a directory, another extension.
  LaunchOptions launch;
  launch.prepare =
      "d=/run/qx40-mimic-vlm/images && mkdir -m 0700 $d && cd $d && "
      "touch tarn-vlm-abc123.jpg tarn-vlm-ZZ9zz9.png tarn-vlm-000000.jpg "
      "tarn-vlm-abc12.jpg tarn-vlm-abc1234.jpg tarn-vlm-ab_123.jpg tarn-vlm-abc123.JPG "
      "tarn-vlm-abc123.gif notes.txt && mkdir tarn-vlm-dir123.png";
  TinyServer server({}, {}, launch);
  EXPECT_THAT(server.ImageDirectoryEntries(),
              UnorderedElementsAre(".tarn-vlm.lock", "tarn-vlm-abc12.jpg", "tarn-vlm-abc1234.jpg",
                                   "tarn-vlm-ab_123.jpg", "tarn-vlm-abc123.JPG",
                                   "tarn-vlm-abc123.gif", "notes.txt", "tarn-vlm-dir123.png"));

  // A second server in the same mount namespace meets the lock and stops
  // before loading any model.
  LaunchOptions beside_first;
  beside_first.share_mounts_of = server.process().pid();
  ServerProcess second({"--port=" + std::to_string(FreeLoopbackPort())},
                       {std::string("GEMMA4_HOME=") + kTinyModelHome}, "", beside_first);
  const ServerExit refused = second.Wait(60000);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ERROR: private image directory is already owned or lock is unsafe\n");
  EXPECT_EQ(refused.out, "");

  // The first one still owns its directory and serves.
  const HttpReply reply =
      Exchange(server.port(), CompletionRequest(CompletionBody(SampleImageDataUrl(".png"), 1)));
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(LastEvent(reply.body), "data: [DONE]");
  EXPECT_EQ(server.ImageDirectoryEntries().size(), 8u);
  const ServerExit exit = server.Stop();
  EXPECT_EQ(exit.err, "");
}

// Every frame is created, read and removed through the descriptor the
// start-up checks opened: a directory swapped for a symbolic link to another
// one after start-up is never written to, and completions go on working.
TEST(ImageDirectoryEndToEndTest, ADirectorySwappedAfterStartUpIsNeverUsed) {
  TinyServer server({}, {}, {});
  const std::filesystem::path root =
      "/proc/" + std::to_string(server.process().pid()) + "/root/run/qx40-mimic-vlm";
  std::filesystem::rename(root / "images", root / "images.moved");
  std::filesystem::create_directory(root / "elsewhere");
  std::filesystem::create_directory_symlink("/run/qx40-mimic-vlm/elsewhere", root / "images");
  auto names = [](const std::filesystem::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  };

  StreamingExchange stream(server.port(),
                           CompletionRequest(CompletionBody(SampleImageDataUrl(".jpg"), 8)));
  ASSERT_EQ(stream.ReadHead().status, 200) << stream.raw();
  ASSERT_TRUE(stream.NextEvent().has_value()) << stream.raw();
  // While the frame is in use it lies in the directory that was checked.
  EXPECT_THAT(names(root / "images.moved"),
              UnorderedElementsAre(".tarn-vlm.lock", ::testing::StartsWith("tarn-vlm-")));
  EXPECT_THAT(names(root / "elsewhere"), ::testing::IsEmpty());
  EXPECT_TRUE(stream.ReadRest().ends_with("data: [DONE]\n\n")) << stream.raw();

  EXPECT_THAT(names(root / "images.moved"), UnorderedElementsAre(".tarn-vlm.lock"));
  EXPECT_THAT(names(root / "elsewhere"), ::testing::IsEmpty());
  const ServerExit exit = server.Stop();
  EXPECT_EQ(exit.err, "");
}

}  // namespace
}  // namespace tarn::testing
