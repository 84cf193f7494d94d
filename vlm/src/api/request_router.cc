/*
 * Turns one parsed HTTP request into one answer. HandleRequest picks a handler by method and path;
 * the handlers for keyed work then go through the same stages: parse the key from the body or
 * headers, compare it with the identity headers, call the service, and echo the identity in the
 * answer. A refusal before or at the identity check carries no identity headers, a later one does.
 * A completion differs in that its answer takes over the inference lease and produces its body
 * later.
 */
#include "src/api/request_router.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "src/api/completion_stream.h"
#include "src/api/openai_routes.h"
#include "src/api/refusal_response.h"
#include "src/api/request_identity.h"
#include "src/base/protocol_error.h"
#include "src/request/prepare_request.h"
#include "src/request/request_key.h"
#include "src/request/vlm_request.h"
#include "src/service/service_refusal.h"

namespace tarn {
namespace {

constexpr std::string_view kCompletionsPath = "/v1/vlm/completions";
constexpr std::string_view kPreparePath = "/v1/vlm/prepare";
constexpr std::string_view kPrepareCancelPath = "/v1/vlm/prepare/cancel";
// The closing slash matters: "/v1/vlm/prepared" without a token does not enter the preparation
// branch.
constexpr std::string_view kPreparedPrefix = "/v1/vlm/prepared/";

// The only files ever served, whatever the path asks for.
struct WebAsset {
  // Compared with the whole request path. The name on disk comes from file_name, so no request
  // text becomes part of a file path.
  std::string_view path;
  const char* file_name;
  const char* content_type;
};
constexpr WebAsset kWebAssets[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "application/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
};

HttpResponse StaleRequest() {
  return ErrorResponse(409, "stale_request", "request identity mismatch");
}

HttpResponse NotFound() { return ErrorResponse(404, "not_found", "endpoint not found"); }

HttpResponse Health(VlmService& service) {
  const BackendInfo info = service.Info();
  nlohmann::json document = {
      {"status", "ok"},
      {"ready", true},
      {"busy", service.Busy()},
      {"instance_id", service.instance_id()},
      {"model", info.model},
      {"platform", info.platform},
      {"context_length", info.context_length},
      {"vision_load_ms", info.vision_load_ms},
      {"text_load_ms", info.text_load_ms},
      {"resident", true},
      {"pid", static_cast<int64_t>(::getpid())},
  };
  // These two members are left out, not set to zero, when preparation is off, so a client can
  // detect the feature by their presence.
  if (service.prepare_enabled()) {
    document["visual_prepare_version"] = 1;
    document["prepared_count"] = static_cast<uint64_t>(service.PreparedCount());
  }
  return JsonResponse(200, document);
}

HttpResponse LatestMetrics(VlmService& service) {
  const std::optional<VlmMetrics> metrics = service.LatestMetrics();
  if (!metrics) {
    return ErrorResponse(404, "no_completed_request", "no request has completed successfully");
  }
  return JsonResponse(200, MetricsJson(*metrics));
}

HttpResponse Asset(const WebAsset& asset, const std::string& web_root) {
  // Opened and read on every request: a changed file is served at once.
  std::ifstream in(std::filesystem::path(web_root) / asset.file_name, std::ios::binary);
  if (!in.is_open()) {
    return ErrorResponse(404, "static_unavailable", "requested Web asset is unavailable");
  }
  std::string content;
  char buffer[65536];
  // The last, short block makes read() fail although bytes arrived, hence the gcount() test. A
  // file of 70000 bytes gives 65536, then 4464 with a failed read, then 0, which ends the loop.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    content.append(buffer, static_cast<size_t>(in.gcount()));
  }
  // End of file sets eof and fail; a read error (a directory, an I/O fault)
  // sets bad.
  if (in.bad() || !in.eof()) {
    return ErrorResponse(500, "static_read_failed", "requested Web asset could not be read");
  }
  HttpResponse response;
  response.status = 200;
  response.content_type = asset.content_type;
  response.body = std::move(content);
  return response;
}

HttpResponse CancelCompletion(const HttpRequest& request, VlmService& service) {
  std::string key;
  try {
    key = ParseRequestKey(request.body);
  } catch (const ProtocolError&) {
    return ErrorResponse(400, "invalid_request", "invalid key");
  }
  // An empty key is refused before the comparison, because IdentityMatches accepts an anonymous
  // request without an instance header and there would be no key to cancel by.
  if (key.empty() || !IdentityMatches(request, key, service.instance_id())) return StaleRequest();
  HttpResponse response = service.Cancel(key)
                              ? JsonResponse(200, {{"cancelling", true}})
                              : ErrorResponse(409, "not_active", "request is not active");
  // Both outcomes of the cancel call are labelled with the identity, as the client has proved it
  // by now.
  ResponseIdentity(response, key, service.instance_id());
  return response;
}

// The x-generation header read as strtoll reads base 10: leading white space
// and a sign allowed, stops at the first non-digit. Throws
// std::runtime_error when there are no digits or the value overflows.
int64_t GenerationHeader(const std::string& text) {
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // "seven" leaves end at the start and "99999999999999999999" sets ERANGE; both throw. " 7x"
  // passes as 7 and is left to the identity check, which compares the raw header.
  if (end == text.c_str() || errno == ERANGE) throw std::runtime_error("invalid x-generation");
  return value;
}

// The key of a preparation request: from the identity headers for GET (a
// missing header throws std::out_of_range), else from the body.
std::string PreparationKey(const HttpRequest& request) {
  if (request.method != "GET") return ParseRequestKey(request.body);
  nlohmann::json key = {{"session_id", request.headers.at("x-session-id")},
                        {"turn_id", request.headers.at("x-turn-id")},
                        {"generation", GenerationHeader(request.headers.at("x-generation"))}};
  // Wrapped as a body with a "key" member so that header keys pass through the same parser, and
  // the same rules, as body keys. A generation of -1 is read without trouble above and rejected
  // here.
  return ParseRequestKey(nlohmann::json{{"key", std::move(key)}}.dump());
}

// Expects a key that has already passed the identity check. A known preparation path with an
// unsuitable method falls through to the 405 at the end.
HttpResponse PreparationOperation(const HttpRequest& request, VlmService& service,
                                  const std::string& key) {
  if (request.method == "POST" && request.path == kPreparePath) {
    const PreparedRef reference = service.Prepare(ParseVlmPrepareRequest(request.body));
    // PreparedRefJson yields text; parsing it back nests it as an object instead of a quoted
    // string.
    return JsonResponse(202, {{"prepared", nlohmann::json::parse(PreparedRefJson(reference))}});
  }
  if (request.method == "POST" && request.path == kPrepareCancelPath) {
    return JsonResponse(200, {{"cancelled", service.CancelPreparation(key)}});
  }
  if (request.method == "GET" && request.path.starts_with(kPreparedPrefix)) {
    const std::string token = request.path.substr(kPreparedPrefix.size());
    // The token alone is not enough: the lookup also takes the key, and the status is asked for
    // with the reference it returns.
    const PreparedRef reference = service.LookupPreparation(token, key);
    const PreparationStatus status = service.GetPreparationStatus(reference);
    return JsonResponse(200, nlohmann::json::parse(PreparationStatusJson(reference, status)));
  }
  return ErrorResponse(405, "method_not_allowed", "invalid preparation method");
}

HttpResponse Preparation(const HttpRequest& request, VlmService& service) {
  std::string key;
  HttpResponse response;
  try {
    key = PreparationKey(request);
    // Returns directly, past the identity echo at the end. It also comes before the check for a
    // disabled feature, so a mismatched client learns nothing but the mismatch.
    if (key.empty() || !IdentityMatches(request, key, service.instance_id())) return StaleRequest();
    response = service.prepare_enabled() ? PreparationOperation(request, service, key)
                                         : NativeRefusalResponse(RefusedOperation::kPreparation,
                                                                 RefusalReason::kPrepareDisabled);
  } catch (const ProtocolError&) {
    // Handlers are tried in order, so the two specific ones must stay ahead of std::exception.
    response = ErrorResponse(400, "invalid_request", "invalid preparation binding");
  } catch (const ServiceRefusal& refusal) {
    response = NativeRefusalResponse(RefusedOperation::kPreparation, refusal.reason());
  } catch (const std::exception&) {
    // A key the headers do not give (a missing header, a generation that is
    // not a number) names no preparation that could be used.
    response =
        NativeRefusalResponse(RefusedOperation::kPreparation, RefusalReason::kPreparedInvalid);
  }
  // The key is still empty when PreparationKey threw. If the failure came later, the key had
  // passed the identity check and is echoed with the refusal.
  if (!key.empty()) ResponseIdentity(response, key, service.instance_id());
  return response;
}

HttpResponse Completion(const HttpRequest& request, VlmService& service) {
  if (request.body.size() > kMaxCompletionBodyBytes) {
    return ErrorResponse(413, "payload_too_large", "HTTP request body exceeds 12 MiB");
  }
  VlmRequest parsed;
  try {
    const std::string key = ParseRequestKey(request.body);
    // The key is parsed first because the default token budget depends on it: 64 for an anonymous
    // request, 128 for a keyed one.
    parsed = ParseVlmRequest(request.body, key.empty() ? 64 : 128);
    service.CheckPromptFits(parsed);
  } catch (const ProtocolError& error) {
    return ErrorResponse(400, "invalid_request", error.what());
  }
  const std::string& instance_id = service.instance_id();
  // Runs after parsing, so a malformed body gets 400 even if its identity headers are wrong too,
  // and before the reservation, so a mismatch never takes the lease.
  if (!IdentityMatches(request, parsed.request_key, instance_id)) return StaleRequest();
  std::shared_ptr<InferenceLease> lease;
  HttpResponse refusal;
  try {
    // Refuses in two ways: a null lease means busy, an exception gives another reason. Either way
    // lease stays null and refusal is filled in.
    lease = service.TryReserve(parsed);
    if (!lease) {
      refusal = NativeRefusalResponse(RefusedOperation::kCompletion, RefusalReason::kServiceBusy);
    }
  } catch (const ServiceRefusal& error) {
    refusal = NativeRefusalResponse(RefusedOperation::kCompletion, error.reason());
  } catch (const std::exception&) {
    // A reference that does not match its completion ("prepared completion
    // mismatch") cannot be used either.
    refusal = NativeRefusalResponse(RefusedOperation::kCompletion, RefusalReason::kPreparedInvalid);
  }
  if (!lease) {
    ResponseIdentity(refusal, parsed.request_key, instance_id);
    return refusal;
  }
  // The answer now owns the lease, and the service stays busy until the stream is finished.
  return CompletionStreamResponse(service, std::move(lease), std::move(parsed), instance_id);
}

}  // namespace

HttpResponse HandleRequest(const HttpRequest& request, VlmService& service,
                           const std::string& web_root) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  if (method == "GET" && path == "/health") return Health(service);
  // Tested without the method, so that a wrong method on these paths is answered by the
  // preparation code and not by the 404 below.
  if (path == kPreparePath || path == kPrepareCancelPath || path.starts_with(kPreparedPrefix)) {
    return Preparation(request, service);
  }
  if (method == "POST" && path == "/v1/cancel") return CancelCompletion(request, service);
  if (method == "GET" && path == "/metrics/latest") return LatestMetrics(service);
  if (method == "GET") {
    for (const WebAsset& asset : kWebAssets) {
      if (path == asset.path) return Asset(asset, web_root);
    }
  }
  // The OpenAI-compatible routes, beside the native ones.
  if (path == kChatCompletionsPath) return HandleChatCompletions(request, service);
  // The added slash admits paths below the models path but not a longer name that merely begins
  // with it.
  if (path == kModelsPath || path.starts_with(std::string(kModelsPath) + "/")) {
    return HandleModels(request, service);
  }
  // The path is judged before the method: an unknown path is 404 with any method, and 405 is kept
  // for the completions path.
  if (path != kCompletionsPath) return NotFound();
  if (method != "POST") {
    return ErrorResponse(405, "method_not_allowed", "use POST for /v1/vlm/completions");
  }
  return Completion(request, service);
}

}  // namespace tarn
