/*
 * Checks an API request's Authorization header in two stages, first its form and then the key, and
 * writes the refusal itself, so the caller only has to return on false.
 */
#include "server_auth.h"

#include <string_view>

#include "api.h"

namespace kestro::sandbox {

bool Authorized(const httplib::Request& req, httplib::Response& res, const std::string& apiKey) {
  std::string authorization = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // The scheme is matched with its case and space: "bearer abc" gets the 401.
  if (!authorization.starts_with(scheme) || authorization.size() == scheme.size()) {
    Answer(res, 401,
           ErrorBody(401, "missing_api_key",
                     "Missing API key in the authorization header. Include the following header in the "
                     "request: Authorization: Bearer YOUR_API_KEY"));
    return false;
  }
  if (!apiKey.empty() && authorization.substr(scheme.size()) != apiKey) {
    Answer(res, 403, ErrorBody(403, "invalid_api_key", "API key is invalid"));
    return false;
  }
  return true;
}

}  // namespace kestro::sandbox
