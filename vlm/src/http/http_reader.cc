#include "src/http/http_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "src/http/http_response.h"
#include "src/http/http_writer.h"
#include "src/http/socket_wait.h"

namespace tarn {
namespace {

constexpr size_t kChunkBytes = 8192;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

[[noreturn]] void Fail(int32_t status, const std::string& message) {
  throw HttpError(status, message);
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits `line` at runs of white space.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// Lines of the header block split at "\n", each without a trailing "\r".
std::vector<std::string_view> Lines(std::string_view block) {
  std::vector<std::string_view> lines;
  if (block.empty()) return lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = block.find('\n', start);
    std::string_view line =
        block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Receives up to `limit` bytes onto `input` once the socket is ready.
// Returns false for EINTR/EAGAIN (try again); throws 408 when the deadline
// passes and 400 with `closed_message` when the peer closed or failed.
bool ReceiveSome(int fd, size_t limit, Deadline deadline, std::string& input,
                 const char* closed_message) {
  if (!WaitForSocket(fd, POLLIN, deadline)) Fail(408, "HTTP request read deadline exceeded");
  char buffer[kChunkBytes];
  const ssize_t n = ::recv(fd, buffer, std::min(limit, sizeof(buffer)), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return false;
    Fail(400, closed_message);
  }
  if (n == 0) Fail(400, closed_message);
  input.append(buffer, static_cast<size_t>(n));
  return true;
}

// Parses the request line and headers of `block` into `request`.
void ParseHead(std::string_view block, HttpRequest& request) {
  const std::vector<std::string_view> lines = Lines(block);
  if (lines.empty()) Fail(400, "missing HTTP request line");
  const std::vector<std::string_view> parts = Tokens(lines[0]);
  if (parts.size() < 3) Fail(400, "invalid HTTP request line");
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") Fail(400, "unsupported HTTP version");
  request.method = std::string(parts[0]);
  request.path = std::string(parts[1].substr(0, parts[1].find('?')));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) Fail(400, "invalid HTTP header");
    std::string name = AsciiLower(Trim(line.substr(0, colon)));
    if ((name == "content-length" || name == "transfer-encoding") &&
        request.headers.count(name) != 0) {
      Fail(400, "duplicate HTTP framing header: " + name);
    }
    request.headers[std::move(name)] = Trim(line.substr(colon + 1));
  }
}

// The declared body length of `request`, from its framing headers.
uint64_t DeclaredBodyLength(const HttpRequest& request, uint64_t max_body_bytes) {
  const auto te = request.headers.find("transfer-encoding");
  const auto cl = request.headers.find("content-length");
  if (te != request.headers.end()) {
    if (cl != request.headers.end()) {
      Fail(400, "Transfer-Encoding and Content-Length cannot be combined");
    }
    if (AsciiLower(te->second) == "identity") return 0;
    Fail(501, "chunked request bodies are not supported");
  }
  if (cl == request.headers.end()) return 0;
  // strtoull rules: the whole value must be one base-10 number in range.
  const std::string& text = cl->second;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE || end != begin + text.size()) {
    Fail(400, "invalid Content-Length header");
  }
  if (value > max_body_bytes) Fail(413, "HTTP request body exceeds configured limit");
  return value;
}

}  // namespace

std::string Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

HttpRequest ReadHttpRequest(int fd, uint64_t max_body_bytes, int timeout_ms) {
  // Every wait below, including the interim answer, shares this deadline.
  const Deadline deadline = DeadlineAfterMs(timeout_ms);
  std::string input;
  input.reserve(kChunkBytes);

  // A block within the limit ends at most kMaxHeaderBlockBytes in, so its
  // terminator lies within the first limit + 4 bytes. Reading stops as soon
  // as that can no longer hold, whatever sizes the input arrives in.
  size_t end = std::string::npos;
  size_t searched = 0;
  while (end == std::string::npos) {
    if (!ReceiveSome(fd, kChunkBytes, deadline, input,
                     "connection closed before HTTP headers completed")) {
      continue;
    }
    // The terminator may straddle the previous chunk's last three bytes.
    end = input.find(kHeaderEnd, searched > 3 ? searched - 3 : 0);
    searched = input.size();
    if (end == std::string::npos && input.size() >= kMaxHeaderBlockBytes + kHeaderEnd.size()) {
      Fail(431, "HTTP headers exceed 64 KiB");
    }
  }
  if (end > kMaxHeaderBlockBytes) Fail(431, "HTTP headers exceed 64 KiB");

  HttpRequest request;
  ParseHead(std::string_view(input).substr(0, end), request);
  const uint64_t declared = DeclaredBodyLength(request, max_body_bytes);
  request.body = input.substr(end + kHeaderEnd.size());
  input.clear();
  input.shrink_to_fit();

  if (request.body.size() < declared) {
    const auto expect = request.headers.find("expect");
    if (expect != request.headers.end() && AsciiLower(expect->second) == "100-continue" &&
        !SendAll(fd, kContinue, deadline)) {
      Fail(400, "client disconnected before request body");
    }
    request.body.reserve(declared);
    while (request.body.size() < declared) {
      ReceiveSome(fd, declared - request.body.size(), deadline, request.body,
                  "connection closed before request body completed");
    }
  }
  // Surplus bytes (a pipelined request, or bytes after a body-less request)
  // are dropped: one connection carries one request.
  if (request.body.size() > declared) request.body.resize(declared);
  return request;
}

}  // namespace tarn
