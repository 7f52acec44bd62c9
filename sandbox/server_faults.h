// The pipeline's faults: scripted answers that a test queues for an account's next requests, and
// standing rules matched by method and path, each with its own seeded generator. They answer a
// request after the journal has recorded it and before the release server, the keys or the API
// see it; the /_sandbox/ routes never get one.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server_request.h"
#include "state.h"

namespace kestro::sandbox {

struct ServerCall;

struct Fault {
  std::optional<int> status;  // absent: answer normally once the delay is over
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delayMs = 0;
  bool drop = false;
};

// A standing fault: answers the requests it matches as its fault says, the first `times` of them
// (or every one), each picked with `probability` by a generator of its own seeded with `seed`, so
// that one seed picks the same requests in the same order on every run.
struct FaultRule {
  json given;                     // as the test gave it, listed with the counts
  std::string method;             // empty: any
  std::vector<std::string> path;  // segments, "*" standing for any one; empty: any path
  bool anyPath = true;
  std::optional<std::int64_t> times;
  double probability = 1;
  std::mt19937_64 draw;
  Fault fault;
  std::int64_t matched = 0, fired = 0;

  bool Matches(const std::string& requestMethod, const std::vector<std::string>& segments) const {
    if (!method.empty() && method != requestMethod) return false;
    if (anyPath) return true;
    if (segments.size() != path.size()) return false;
    for (size_t i = 0; i < path.size(); ++i)
      if (path[i] != "*" && path[i] != segments[i]) return false;
    return true;
  }
  // Whether this matching request is answered by the fault; counts it either way.
  bool Fires() {
    if (times && fired >= *times) return false;
    ++matched;
    // 53 random bits as a number in [0, 1): the generator's output is fixed by the standard, the
    // library's distributions are not.
    const double at = static_cast<double>(draw() >> 11) * 0x1.0p-53;
    if (at >= probability) return false;
    ++fired;
    return true;
  }
};

// One account's; guarded by the server's `mu`, as its callers hold it.
struct Faults {
  std::deque<Fault> queued;      // the answers of the next requests, in order
  std::vector<FaultRule> rules;  // then the standing rules, the first that fires answering

  // The fault that answers this request, counted as fired; nullopt when none does.
  std::optional<Fault> Next(const std::string& method, const std::string& path);
};

// Answers the request as the fault says, after its delay: closes the connection without an
// answer, or answers with its status, headers and body. False when the fault only delays.
bool AnswerFault(const Fault& fault, const httplib::Request& req, httplib::Response& res);

// POST, GET and DELETE /_sandbox/faults.
void AddFaults(ServerCall& call);
void ListFaults(ServerCall& call);
void ForgetFaults(ServerCall& call);

}  // namespace kestro::sandbox
