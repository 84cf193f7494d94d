/*
 * Tests blob lookup and shared derived data against a small model file that each test writes to
 * its own temporary directory and opens again. One test covers the checks of Require and their
 * exact messages, the other has several threads ask for the same derived object at once.
 */
#include "platform/npu/kinds/weight_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/npu/container/model_writer.h"
#include "platform/npu/testing/temp_dir.h"

namespace standin {
namespace {

// Finish comes before Open so that the reader sees a completed file. Callers declare the TempDir
// before the store, so the store is destroyed first.
std::shared_ptr<const WeightStore> OpenStore(const TempDir& dir) {
  const std::string path = dir.File("w.nqm");
  std::unique_ptr<ModelWriter> w;
  EXPECT_TRUE(ModelWriter::Create(path, &w).ok());
  const float f32[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(w->AddBlob("w", BlobType::kFloat32, {2, 3}, f32, sizeof(f32)).ok());
  const int8_t i8[4] = {1, 2, 3, 4};
  const float scales[2] = {0.5f, 2.0f};
  EXPECT_TRUE(w->AddBlob("q", BlobType::kInt8, {2, 2}, i8, sizeof(i8), scales).ok());
  EXPECT_TRUE(w->Finish().ok());
  std::unique_ptr<ModelFile> file;
  EXPECT_TRUE(ModelFile::Open(path, {}, &file).ok());
  return std::make_shared<const WeightStore>(std::shared_ptr<const ModelFile>(std::move(file)));
}

TEST(WeightStoreTest, RequireChecksNameTypeAndDims) {
  TempDir dir;
  auto store = OpenStore(dir);
  BlobView view;
  ASSERT_TRUE(store->Require("w", BlobType::kFloat32, {2, 3}, &view).ok());
  // In row-major order, index 4 of a [2, 3] blob is row 1, column 1, which holds 5.
  EXPECT_EQ(view.As<float>()[4], 5.0f);
  EXPECT_EQ(view.scales, nullptr);
  ASSERT_TRUE(store->Require("q", BlobType::kInt8, {2, 2}, &view).ok());
  // Element 3 lies in row 1 and so takes the second scale: 4 * 2.0 = 8.
  EXPECT_EQ(view.As<int8_t>()[3] * view.scales[1], 8.0f);

  // Each case differs from the stored blob in one respect. The [3, 2] case has the same six
  // elements, which shows that shape is compared and not just size.
  struct Case {
    const char* name;
    BlobType type;
    std::vector<int64_t> dims;
    const char* detail;
  } cases[] = {
      {"missing", BlobType::kFloat32, {1}, "missing weight blob 'missing'"},
      {"w", BlobType::kFloat16, {2, 3}, "weight blob 'w' is f32, expected f16"},
      {"w", BlobType::kFloat32, {3, 2}, "weight blob 'w' has dims [2, 3], expected [3, 2]"},
      {"w", BlobType::kFloat32, {2, 3, 1}, "weight blob 'w' has dims [2, 3], expected [2, 3, 1]"},
  };
  for (const Case& c : cases) {
    Status s = store->Require(c.name, c.type, c.dims, &view);
    EXPECT_EQ(s.code(), ErrorCode::kGraphRejected) << c.detail;
    EXPECT_EQ(s.detail(), c.detail);
  }
}

TEST(WeightStoreThreadedTest, SharedDataIsMadeOnce) {
  TempDir dir;
  auto store = OpenStore(dir);
  std::atomic<int> made{0};
  std::vector<std::shared_ptr<std::vector<float>>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; each thread then writes only
    // its own slot of the pre-sized vector.
    threads.emplace_back([&, t] {
      seen[t] = store->Shared<std::vector<float>>("doubled", [&] {
        made.fetch_add(1);
        // Find takes no lock, whereas a nested Shared call would block on the mutex already held
        // here.
        BlobView w;
        EXPECT_TRUE(store->Find("w", &w));
        auto out = std::make_shared<std::vector<float>>();
        for (int i = 0; i < 6; ++i) out->push_back(2 * w.As<float>()[i]);
        return out;
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  // Compares pointers, so equal contents in separate vectors would not pass.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ((*seen[0])[5], 12.0f);
}

}  // namespace
}  // namespace standin
