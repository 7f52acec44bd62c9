// The pipeline's key check, after the release server and before the rate limit: an API request
// needs a bearer key, and with --api-key that key.
#pragma once

#include <string>

#include "server_request.h"

namespace kestro::sandbox {

// False with the answer (401 or 403) made when the request may not use the API. `apiKey` empty:
// any non-empty key is taken.
bool Authorized(const httplib::Request& req, httplib::Response& res, const std::string& apiKey);

}  // namespace kestro::sandbox
