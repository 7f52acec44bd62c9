// The pipeline's rate limit, the last step before the API: with --rate-limit, at most so many API
// requests a second for each key, and every answer says how many are left.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "server_request.h"

namespace kestro::sandbox {

class RateLimit {
 public:
  // `mu` is the server's, which guards the windows with the accounts' journals and faults.
  RateLimit(int limit, std::mutex& mu) : limit_(limit), mu_(mu) {}

  // True when the request is within the limit; false with the answer (429) made. Either way the
  // answer carries the limit's headers.
  bool Within(const httplib::Request& req, httplib::Response& res);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int count = 0;
  };
  const int limit_;  // 0: no limit
  std::mutex& mu_;
  std::map<std::string, Window> windows_;  // guarded by mu_: key -> requests in the current second
};

}  // namespace kestro::sandbox
