// Entry point of the persistent VLM HTTP server: flags, start-up checks, the
// long-lived objects, the listening socket and the accept workers.
#include <gflags/gflags.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "src/api/request_router.h"
#include "src/http/connection_handler.h"
#include "src/http/http_listener.h"
#include "src/image/private_image_directory.h"
#include "src/server/backend_factory.h"
#include "src/server/server_settings.h"
#include "src/service/bounded_worker.h"
#include "src/service/vlm_service.h"

DEFINE_string(host, "127.0.0.1", "HTTP listen address");
DEFINE_int32(port, 8001, "HTTP listen port");
DEFINE_bool(enable_visual_prepare, false, "Enable bounded wake-triggered visual preparation");
DEFINE_string(vision_nqm, "", "Path to Gemma4 Vision NQM");
DEFINE_string(text_nqm, "", "Path to Gemma4 Text NQM");
DEFINE_string(tok_embeddings, "", "Path to tok_embeddings.bin");
DEFINE_string(tokenizer_path, "", "Path to tokenizer.json");
DEFINE_string(web_root, "/root/qx40_tarn_vlm/web", "Directory containing the Web allowlist assets");
DEFINE_string(temp_dir, "/run/qx40-mimic-vlm/images", "Private tmpfs image directory");
DEFINE_int32(send_limit_ms, tarn::ConnectionLimits{}.send_timeout_ms,
             "Time limit for sending one response, streams included (ms)");

int main(int argc, char** argv) {
  gflags::SetUsageMessage("Persistent QX40 Gemma4-E2B VLM HTTP server");
  gflags::ParseCommandLineFlags(&argc, &argv, /*remove_flags=*/true);

  // Checked before anything is built.
  if (!tarn::PortInRange(FLAGS_port)) {
    std::fputs("--port must be in [1, 65535]\n", stderr);
    return 2;
  }
  if (!tarn::SendLimitInRange(FLAGS_send_limit_ms)) {
    std::fputs("--send_limit_ms must be in [1000, 3600000]\n", stderr);
    return 2;
  }

  // The one place the server reads GEMMA4_HOME.
  const char* gemma4_home = std::getenv("GEMMA4_HOME");
  const tarn::ModelPaths model_paths =
      tarn::ResolveModelPaths(tarn::ModelHome(gemma4_home),
                              {FLAGS_vision_nqm, FLAGS_text_nqm, FLAGS_tok_embeddings,
                               FLAGS_tokenizer_path, gemma4_home != nullptr ? gemma4_home : ""});

  // A write to a vanished peer must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    tarn::RequireNumericLoopback(FLAGS_host);
    tarn::RequirePrivateImageDirectory(FLAGS_temp_dir);

    // The long-lived objects, built before anything listens and destroyed
    // in reverse order: the image directory last, the backend with the
    // service.
    const tarn::PrivateImageDirectory images(FLAGS_temp_dir);
    tarn::VlmService service(tarn::MakeBackend(model_paths), images.Descriptor(),
                             FLAGS_enable_visual_prepare, tarn::MonotonicNs);

    tarn::UniqueFd listener = tarn::OpenListeningSocket(FLAGS_host, FLAGS_port);
    std::printf("Listening on http://%s:%d (one inference lease, three bounded HTTP workers)\n",
                FLAGS_host.c_str(), FLAGS_port);
    std::fflush(stdout);

    const std::string web_root = FLAGS_web_root;
    const tarn::RequestHandler handler = [&service, &web_root](const tarn::HttpRequest& request) {
      return tarn::HandleRequest(request, service, web_root);
    };
    tarn::ConnectionLimits limits;
    limits.send_timeout_ms = FLAGS_send_limit_ms;
    tarn::RunAcceptWorkers(listener.get(), handler, limits);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ERROR: %s\n", error.what());
    return 1;
  }
  return 0;
}
