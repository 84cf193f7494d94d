// Converting a checkpoint of the published Gemma 4 E2B shapes (random
// weights, about 10 GB): the time and peak memory of `convert` in each weight
// mode beside the time to read the same bytes. Each conversion runs in a
// child process of its own so that its peak memory is its own.
//
// Usage: checkpoint_convert_bench [CHECKPOINT_DIR]
// Without a directory, the checkpoint is written with
// vlm/tools/testing/write_gemma4_checkpoint.py --preset e2b into a temporary
// directory under $TMPDIR (or /tmp), outside the repository, and removed at
// the end. Prints figures and ratios; asserts nothing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/npu/testing/temp_dir.h"
#include "tools/checkpoint_converter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Reads every byte of the checkpoint's tensor files; returns the seconds.
double ReadAll(const fs::path& dir, uint64_t* bytes) {
  const auto start = Clock::now();
  std::vector<char> buffer(8 << 20);
  *bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".safetensors") continue;
    const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = 0;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) *bytes += static_cast<uint64_t>(n);
    close(fd);
  }
  return Seconds(start);
}

struct Run {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

// One conversion in a child process.
Run Convert(const fs::path& ckpt, const fs::path& home, gemma4::ConvertWeights weights) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    gemma4::ConvertOptions o;
    o.checkpoint = ckpt.string();
    o.home = home.string();
    o.weights = weights;
    gemma4::ConvertReport report;
    const standin::Status status = gemma4::ConvertCheckpoint(o, &report);
    if (!status.ok()) std::fprintf(stderr, "convert: %s\n", status.ToString().c_str());
    _exit(status.ok() ? 0 : 1);
  }
  int wstatus = 0;
  rusage usage{};
  Run run;
  if (pid > 0 && wait4(pid, &wstatus, 0, &usage) == pid) {
    run.ok = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    run.seconds = Seconds(start);
    run.peak_mib = usage.ru_maxrss / 1024.0;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<standin::TempDir> temp;
  fs::path ckpt;
  if (argc > 1) {
    ckpt = argv[1];
  } else {
    temp = std::make_unique<standin::TempDir>();
    ckpt = temp->File("e2b");
    const std::string cmd = std::string(TARN_CHECKPOINT_WRITER) + " --preset e2b --out " +
                            ckpt.string() + " --tokenizer " + TARN_TOKENIZER_FIXTURE;
    std::printf("writing the e2b-shaped checkpoint: %s\n", cmd.c_str());
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  const fs::path out = temp ? fs::path(temp->path()) : fs::temp_directory_path();
  uint64_t bytes = 0;
  ReadAll(ckpt, &bytes);  // the same page-cache state for every measurement below
  const double read_s = ReadAll(ckpt, &bytes);
  std::printf("read %.2f GB of tensor files: %.1f s (%.2f GB/s)\n", bytes / 1e9, read_s,
              bytes / 1e9 / read_s);
  for (const auto& [name, weights] : {std::pair{"int8", gemma4::ConvertWeights::kInt8},
                                      std::pair{"bfloat16", gemma4::ConvertWeights::kBFloat16}}) {
    const fs::path home = out / (std::string("home-") + name);
    const Run run = Convert(ckpt, home, weights);
    uintmax_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(home, fs::directory_options::none)) {
      if (e.is_regular_file()) written += e.file_size();
    }
    std::printf(
        "convert --weights=%s: %s, %.1f s (%.1fx the read), peak memory %.0f MiB "
        "(%.3f of the checkpoint), home %.2f GB\n",
        name, run.ok ? "ok" : "FAILED", run.seconds, run.seconds / read_s, run.peak_mib,
        run.peak_mib * 1048576.0 / static_cast<double>(bytes), written / 1e9);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return 0;
}
