/*
 * Counts requests in one-second windows, one for each Authorization value, and answers 429 once a
 * window's count passes the limit.
 */
#include "server_rate.h"

#include <algorithm>

#include "api.h"

namespace kestro::sandbox {

bool RateLimit::Within(const httplib::Request& req, httplib::Response& res) {
  if (limit_ <= 0) return true;
  auto now = std::chrono::steady_clock::now();
  int remaining;
  long long reset;
  {
    std::lock_guard lock(mu_);
    Window& w = windows_[req.get_header_value("Authorization")];
    // A window starts at its first request, not on a clock second, and is replaced once it is a
    // second old.
    if (now - w.start >= std::chrono::seconds(1)) w = {now, 0};
    ++w.count;
    // Refused requests count too. With a limit of 2 the third request makes this -1 and is
    // answered 429.
    remaining = limit_ - w.count;
    auto left = std::chrono::seconds(1) - (now - w.start);
    reset = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
  }
  res.set_header("ratelimit-limit", std::to_string(limit_));
  res.set_header("ratelimit-remaining", std::to_string(std::max(0, remaining)));
  res.set_header("ratelimit-reset", std::to_string(reset));
  if (remaining >= 0) return true;
  res.set_header("Retry-After", std::to_string(reset));
  Answer(res, 429,
         ErrorBody(429, "rate_limit_exceeded",
                   "Too many requests: at most " + std::to_string(limit_) +
                       " a second are allowed (--rate-limit). Retry after the Retry-After seconds."));
  return false;
}

}  // namespace kestro::sandbox
