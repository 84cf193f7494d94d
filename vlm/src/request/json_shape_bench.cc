// What hostile JSON bodies cost to refuse: for each 12 MiB body, the peak
// memory that parsing it takes on the previous path (the JSON library on the
// whole body) and on the current one (ParseVlmRequest, which checks the
// shape first), each measured in a child process of its own, printed in MiB
// and as a multiple of the body's size.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "src/request/vlm_request.h"

namespace {

constexpr size_t kBodyBytes = 12u << 20;

// A /proc/self/status field in KiB.
long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == field) {
      long value = 0;
      status >> value;
      return value;
    }
  }
  return -1;
}

// Runs `parse` in a child; returns the child's peak resident memory above
// what it held before, in KiB, or -1 when the child failed.
long PeakGrowthKib(const std::function<void()>& parse) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const long before = StatusKib("VmRSS:");
    try {
      parse();
    } catch (const std::exception&) {
      // Refusals are expected: the cost of reaching them is what counts.
    }
    const long growth = StatusKib("VmHWM:") - before;
    const bool written = ::write(fds[1], &growth, sizeof(growth)) == sizeof(growth);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  long growth = -1;
  if (::read(fds[0], &growth, sizeof(growth)) != sizeof(growth)) growth = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return growth;
}

}  // namespace

int main() {
  std::string deep(kBodyBytes / 2, '[');
  deep.append(kBodyBytes / 2, ']');
  std::string flat = "[";
  while (flat.size() + 3 < kBodyBytes) flat += "[],";
  flat += "[]]";
  std::string image(kBodyBytes - 64, 'A');
  const std::string valid =
      R"({"prompt":"What is it?","image":"data:image/jpeg;base64,/9j/)" + image + R"("})";
  image.clear();
  image.shrink_to_fit();

  struct Body {
    const char* name;
    const std::string& text;
  };
  const Body bodies[] = {{"nested arrays [[[...]]]", deep},
                         {"flat empty arrays [[],[],...]", flat},
                         {"a completion with a 12 MiB image", valid}};
  std::printf("%-34s %10s %22s %22s\n", "body (12 MiB)", "size MiB", "library parse MiB (x)",
              "ParseVlmRequest MiB (x)");
  for (const Body& body : bodies) {
    const double mib = static_cast<double>(body.text.size()) / (1 << 20);
    const long before = PeakGrowthKib([&] {
      const nlohmann::json document = nlohmann::json::parse(body.text);
      (void)document;
    });
    const long after = PeakGrowthKib([&] {
      const tarn::VlmRequest request = tarn::ParseVlmRequest(body.text, 64);
      (void)request;
    });
    std::printf("%-34s %10.1f %14.1f (%5.1f) %14.1f (%5.1f)\n", body.name, mib, before / 1024.0,
                before / 1024.0 / mib, after / 1024.0, after / 1024.0 / mib);
  }
  return 0;
}
