/*
 * Builds HTTP/1.1 requests, sends them over loopback sockets and takes the replies apart for
 * tests. A one-shot exchange collects everything until the read ends and parses it once. The
 * streaming class instead appends received bytes to one buffer and moves an offset through it,
 * first past the head and then past each event. Its head must therefore be read before its events.
 * Image helpers supply encoded pictures for request bodies.
 */
#include "tests/http_client.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "src/http/testing/socket_test_util.h"
#include "src/image/testing/base64_encode.h"

namespace tarn::testing {

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Comparing sizes first rules out prefix matches, and strncasecmp takes a length because a
    // string_view need not end in a null byte.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

// Unlike Header, this tells a header with an empty value from one that is absent.
bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

HttpReply ParseHttpReply(std::string raw) {
  HttpReply reply;
  reply.raw = std::move(raw);
  const std::string& text = reply.raw;
  const size_t head_end = text.find("\r\n\r\n");
  // Without a complete head or the expected prefix, status stays 0 and only raw is filled.
  if (head_end == std::string::npos || text.rfind("HTTP/1.1 ", 0) != 0) return reply;
  reply.status = std::stoi(text.substr(9, 3));
  size_t line = text.find("\r\n") + 2;
  while (line < head_end) {
    // The last header's line break is the start of the blank-line marker, so this search succeeds
    // and the next step moves past head_end, ending the loop.
    const size_t end = text.find("\r\n", line);
    const std::string header = text.substr(line, end - line);
    const size_t colon = header.find(':');
    if (colon != std::string::npos) {
      size_t value = colon + 1;
      while (value < header.size() && header[value] == ' ') ++value;
      reply.headers.emplace_back(header.substr(0, colon), header.substr(value));
    }
    line = end + 2;
  }
  reply.body = text.substr(head_end + 4);
  return reply;
}

std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::string>& extra_headers) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const std::string& header : extra_headers) request.append(header).append("\r\n");
  // A POST with an empty body still declares Content-Length: 0.
  if (!body.empty() || method == "POST") {
    request.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  request.append("\r\n").append(body);
  return request;
}

HttpReply Exchange(int port, std::string_view request, int timeout_ms) {
  UniqueFd fd = ConnectLoopback(port);
  // The write result is ignored, so a reply sent before the whole request went out is still read
  // and parsed.
  WriteAll(fd.get(), request);
  return ParseHttpReply(ReadUntilClosed(fd.get(), timeout_ms));
}

StreamingExchange::StreamingExchange(int port, std::string_view request)
    : fd_(ConnectLoopback(port)) {
  if (!WriteAll(fd_.get(), request)) throw std::runtime_error("request not sent");
}

bool StreamingExchange::Send(std::string_view bytes) { return WriteAll(fd_.get(), bytes); }

bool StreamingExchange::ReadMore(int timeout_ms) {
  // Stops further reads after a close or Disconnect; bytes already in raw_ stay available.
  if (closed_ || !fd_.valid()) return false;
  char buffer[4096];
  for (;;) {
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close and a negative result an error such as a reset; both end the
    // stream. A timeout above leaves closed_ false, so a later call can try again.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    raw_.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

const HttpReply& StreamingExchange::ReadHead(int timeout_ms) {
  size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(timeout_ms)) break;
  }
  // head_ is a snapshot: bytes arriving later go to raw_ but not to head_.body.
  head_ = ParseHttpReply(raw_);
  consumed_ = end == std::string::npos ? raw_.size() : end + 4;
  return head_;
}

std::optional<std::string> StreamingExchange::NextEvent(int timeout_ms) {
  for (;;) {
    // Searching the buffer before reading serves events that arrived together, even after the
    // close. With consumed_ at 40 and "data: a\n\n" next, end is 47 and consumed_ becomes 49.
    const size_t end = raw_.find("\n\n", consumed_);
    if (end != std::string::npos) {
      std::string event = raw_.substr(consumed_, end - consumed_);
      consumed_ = end + 2;
      return event;
    }
    if (!ReadMore(timeout_ms)) return std::nullopt;
  }
}

std::string StreamingExchange::ReadRest(int timeout_ms) {
  while (ReadMore(timeout_ms)) {
  }
  // Includes any incomplete event; a second call returns only bytes received since.
  std::string rest = raw_.substr(consumed_);
  consumed_ = raw_.size();
  return rest;
}

std::vector<std::string> SplitEvents(std::string_view body) {
  std::vector<std::string> events;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find("\n\n", start);
    if (end == std::string_view::npos) {
      events.emplace_back(body.substr(start));  // an unterminated tail
      break;
    }
    events.emplace_back(body.substr(start, end - start));
    start = end + 2;
  }
  return events;
}

// An unterminated tail counts as the last event, so a truncated stream shows its fragment.
std::string LastEvent(std::string_view body) {
  const std::vector<std::string> events = SplitEvents(body);
  return events.empty() ? std::string() : events.back();
}

std::string SampleImageBytes(const std::string& extension, int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Mat::at takes row before column. At width 64 the first channel runs from 0 to 63 * 255 /
      // 64 = 251.
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 255 / width), static_cast<uchar>(y * 255 / height),
                    static_cast<uchar>((x + y) % 256));
    }
  }
  std::vector<uchar> encoded;
  if (!cv::imencode(extension, image, encoded)) throw std::runtime_error("imencode " + extension);
  return std::string(encoded.begin(), encoded.end());
}

std::string SampleImageDataUrl(const std::string& extension, int width, int height) {
  const std::string bytes = SampleImageBytes(extension, width, height);
  // Any extension other than ".png" is labelled as JPEG.
  const std::string mime = extension == ".png" ? "image/png" : "image/jpeg";
  return "data:" + mime + ";base64," +
         Base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace tarn::testing
