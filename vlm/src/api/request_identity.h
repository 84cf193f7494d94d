// Request identity: checking the identity headers a client sends against the
// request key and the service instance, and echoing them in the answer.
// Stateless and thread-safe.
#ifndef VLM_SRC_API_REQUEST_IDENTITY_H_
#define VLM_SRC_API_REQUEST_IDENTITY_H_

#include <string>

#include "src/http/http_reader.h"
#include "src/http/http_response.h"

namespace tarn {

// For an empty (anonymous) key: true exactly when the request has no
// "x-service-instance" header. For a key text: true exactly when the headers
// "x-service-instance", "x-session-id", "x-turn-id" and "x-generation" are
// all present and equal byte for byte to the instance identifier and the
// key's members (the generation in plain decimal: "07" does not match 7).
bool IdentityMatches(const HttpRequest& request, const std::string& key,
                     const std::string& instance_id);

// Sets "X-Service-Instance" on `response`, and for a non-empty key also
// "X-Session-Id", "X-Turn-Id" and "X-Generation", replacing earlier values.
void ResponseIdentity(HttpResponse& response, const std::string& key,
                      const std::string& instance_id);

}  // namespace tarn

#endif  // VLM_SRC_API_REQUEST_IDENTITY_H_
