// The unit tests' way to the API in-process: requests made from a "METHOD /path?query" line and
// handed over as the server hands them, the /_sandbox/ routes to Api::Control.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api.h"

namespace kestro::sandbox::api_testing {

// The request of a method, a target ("/emails?limit=2") and a body. The targets of the tests need
// no percent-decoding, so none is done.
inline ApiRequest Request(const std::string& method, const std::string& target, const std::string& body) {
  ApiRequest request{method, {}, {}, body, ""};
  std::string path = target.substr(0, target.find('?'));
  if (size_t mark = target.find('?'); mark != std::string::npos) {
    std::string query = target.substr(mark + 1);
    for (size_t at = 0; at <= query.size();) {
      size_t amp = std::min(query.find('&', at), query.size());
      std::string pair = query.substr(at, amp - at);
      size_t eq = pair.find('=');
      request.query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
      at = amp + 1;
    }
  }
  for (size_t at = 1; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    request.segments.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return request;
}

// The answer of the API, or of its /_sandbox/ routes; 404 with the content type "none" for a
// /_sandbox/ path that only the server answers.
inline ApiAnswer Send(Api& api, ApiRequest request) {
  if (!request.segments.empty() && request.segments[0] == "_sandbox") {
    request.segments.erase(request.segments.begin());
    std::optional<ApiAnswer> answer = api.Control(request);
    return answer ? *answer : ApiAnswer{404, "", "none"};
  }
  return api.Handle(request);
}

// The JSON answer to a request with a JSON body (none when null), which must have `status`.
inline nlohmann::json Json(Api& api, const std::string& method, const std::string& target,
                           const nlohmann::json& body = nullptr, int status = 200) {
  ApiAnswer answer = Send(api, Request(method, target, body.is_null() ? "" : body.dump()));
  EXPECT_EQ(answer.status, status) << method << " " << target << ": " << answer.body;
  return nlohmann::json::parse(answer.body);
}

}  // namespace kestro::sandbox::api_testing
