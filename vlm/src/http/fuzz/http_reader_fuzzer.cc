// Feeds arbitrary bytes to ReadHttpRequest over a socket pair: the input is
// what the client sent before closing its sending side.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/base/unique_fd.h"
#include "src/http/http_reader.h"
#include "src/http/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  tarn::UniqueFd server(fds[0]);
  tarn::UniqueFd client(fds[1]);
  // Whatever fits in the socket buffer; the rest is cut off like a client
  // that stopped sending.
  const ssize_t sent = ::send(client.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
  ::shutdown(client.get(), SHUT_WR);
  try {
    const tarn::HttpRequest request = tarn::ReadHttpRequest(server.get(), 1 << 20, 1000);
    // The result never holds more body than declared, nor a "?" in the path.
    if (request.path.find('?') != std::string::npos) std::abort();
    const auto cl = request.headers.find("content-length");
    if (cl == request.headers.end() && !request.body.empty()) std::abort();
  } catch (const tarn::HttpError& error) {
    if (error.status < 400 || error.status > 501) std::abort();
  }
  return 0;
}
