/*
 * Builds JSON answers and decides which form of a response's body reaches the sink. ErrorResponse
 * wraps its code and message in an object and passes it to JsonResponse, which serialises it into
 * a fixed body that WriteBody later hands over in one sink call. ReasonPhrase stands apart,
 * mapping a status to its text.
 */
#include "src/http/http_response.h"

namespace tarn {

bool HttpResponse::WriteBody(const BodySink& sink) const {
  if (stream_writer) return stream_writer(sink);
  if (body.empty()) return true;
  return sink(body);
}

// The returned views point at string literals, so they stay valid after the call.
std::string_view ReasonPhrase(int32_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

HttpResponse JsonResponse(int32_t status, const nlohmann::json& value) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json; charset=utf-8";
  // dump() defaults: no indentation, no ASCII escaping, strict UTF-8 check.
  response.body = value.dump();
  return response;
}

HttpResponse ErrorResponse(int32_t status, const std::string& code, const std::string& message) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array.
  return JsonResponse(status, {{"error", {{"code", code}, {"message", message}}}});
}

}  // namespace tarn
