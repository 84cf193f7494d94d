// One real server on the tiny model for all the tests of a test binary, so
// that the model is loaded once. Test-only; call from the test thread.
#ifndef VLM_TESTS_SHARED_TINY_SERVER_H_
#define VLM_TESTS_SHARED_TINY_SERVER_H_

#include <string>
#include <vector>

#include "tests/tiny_server.h"

namespace tarn::testing {

// Starts the server with `flags` on the first call (later calls ignore
// their flags) and returns it. After the last test the server is stopped and
// its standard error must be empty: no "Request error" line and no sanitizer
// report.
TinyServer& SharedTinyServer(const std::vector<std::string>& flags = {});

}  // namespace tarn::testing

#endif  // VLM_TESTS_SHARED_TINY_SERVER_H_
