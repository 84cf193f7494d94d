// What hostile JSON bodies cost to refuse: for each 12 MiB body, the peak
// memory that parsing it takes on the previous path (the JSON library on the
// whole body) and on the current one (ParseVlmRequest, which checks the
// shape first), each measured in a child process of its own, printed in MiB
// and as a multiple of the body's size.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/npu/testing/child_cost.h"
#include "src/request/vlm_request.h"

namespace {

constexpr size_t kBodyBytes = 12u << 20;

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
    const double before = standin::CostInChild([&] {
                            const nlohmann::json document = nlohmann::json::parse(body.text);
                            (void)document;
                          }).peak_mib;
    const double after = standin::CostInChild([&] {
                           const tarn::VlmRequest request = tarn::ParseVlmRequest(body.text, 64);
                           (void)request;
                         }).peak_mib;
    std::printf("%-34s %10.1f %14.1f (%5.1f) %14.1f (%5.1f)\n", body.name, mib, before,
                before / mib, after, after / mib);
  }
  return 0;
}
