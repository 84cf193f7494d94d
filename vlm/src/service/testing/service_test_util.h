// Helpers shared by the service, stream and router tests: a scratch
// directory and ready-made completion requests. Test-only.
#ifndef VLM_SRC_SERVICE_TESTING_SERVICE_TEST_UTIL_H_
#define VLM_SRC_SERVICE_TESTING_SERVICE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "backend/testing/scripted_backend.h"
#include "src/request/vlm_request.h"
#include "src/service/vlm_service.h"

namespace tarn::testing {

inline constexpr char kKeyText[] = R"({"generation":7,"session_id":"s-1","turn_id":"t-1"})";
inline constexpr char kOtherKeyText[] = R"({"generation":8,"session_id":"s-1","turn_id":"t-1"})";

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string name = (std::filesystem::temp_directory_path() / "tarn_service.XXXXXX").native();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(entry.path().filename());
    }
    return names;
  }

 private:
  std::string path_;
};

// A JPEG-signed image of a few bytes: enough for the image file writer.
inline DecodedImage SampleImage() { return {{0xFF, 0xD8, 0xFF, 0xE0, 0x01, 0x02}, ".jpg"}; }

inline VlmRequest MakeRequest(std::string key = "", int max_tokens = 64) {
  VlmRequest request;
  request.prompt = "What is in the picture?";
  request.image = SampleImage();
  request.max_tokens = max_tokens;
  request.request_key = std::move(key);
  return request;
}

// A service over a scripted backend; with `worker`, visual preparation is
// enabled and supported, so every inference runs on the worker thread.
struct ServiceUnderTest {
  ServiceUnderTest(const std::string& directory, BackendScript script, bool worker) {
    auto backend = std::make_unique<ScriptedBackend>(std::move(script), worker);
    shared = backend->shared();
    service = std::make_unique<VlmService>(std::move(backend), directory, worker,
                                           [] { return int64_t{0}; });
  }

  std::shared_ptr<ScriptedBackend::Shared> shared;
  std::unique_ptr<VlmService> service;
};

}  // namespace tarn::testing

#endif  // VLM_SRC_SERVICE_TESTING_SERVICE_TEST_UTIL_H_
