/*
 * Parses scripted faults from a JSON body, keeps them per account and turns them into answers or
 * dropped connections. AddFaults reads items with ParseFault; those that IsRule picks out go on to
 * ParseFaultRule and become standing rules, the others join a queue. Faults::Next picks the fault
 * for a request and AnswerFault carries it out, through DropConnection when the connection is to
 * be cut. The route functions lock `mu` around the queue and the rules, while Next takes no lock
 * and relies on its caller holding it.
 */
#include "server_faults.h"

#ifndef _WIN32
#include <dirent.h>
#endif

#include <cstdlib>
#include <mutex>
#include <set>

#include "json_input.h"
#include "server_control.h"

namespace kestro::sandbox {

namespace {

int Port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Whether the socket is the request's connection: its two ports name it.
bool IsConnection(socket_t socket, const httplib::Request& req) {
  sockaddr_storage local{}, peer{};
  socklen_t localSize = sizeof local, peerSize = sizeof peer;
  // A listening socket has no peer and a descriptor that is no socket has no name, so one of the
  // calls fails there and && stops before the ports are compared. The addresses themselves are not
  // looked at.
  return getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
         getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
         Port(local) == req.local_port && Port(peer) == req.remote_port;
}

#ifdef _WIN32

// httplib offers no way to abandon a request, so find the connection's socket and shut it down:
// the client then sees the connection close without any answer. A socket is a handle, and
// handles are small multiples of four; the others answer WSAENOTSOCK.
bool DropConnection(const httplib::Request& req) {
  constexpr socket_t kLastHandle = 1 << 16;
  for (socket_t socket = 4; socket <= kLastHandle; socket += 4)
    if (IsConnection(socket, req)) return shutdown(socket, SD_BOTH) == 0;
  return false;
}

#else

// httplib offers no way to abandon a request, so find the connection's socket by its two ports
// and shut it down: the client then sees the connection close without any answer.
bool DropConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool dropped = false;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // atoi turns `.` and `..` into 0, so this skips them along with the standard streams; the
    // directory's own descriptor is listed too and is no connection.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    if (IsConnection(fd, req)) {
      // shutdown ends the traffic but leaves the descriptor open, so its number is not freed for
      // reuse while httplib still holds it.
      dropped = shutdown(fd, SHUT_RDWR) == 0;
      break;
    }
  }
  closedir(dir);
  return dropped;
}

#endif

// What makes a fault a standing rule rather than the answer to the next request.
bool IsRule(const json& item) {
  return item.is_object() && (item.contains("match") || item.contains("times") ||
                              item.contains("probability") || item.contains("seed"));
}

// Builds on a fault that ParseFault has already accepted, so its own members are checked only by
// name here. On nullopt, `problem` says why.
std::optional<FaultRule> ParseFaultRule(const json& item, const Fault& fault, std::string& problem) {
  FaultRule rule;
  rule.given = item;
  rule.fault = fault;
  auto refuse = [&](const std::string& why) {
    problem = "bad fault rule: " + why;
    return std::nullopt;
  };
  static const std::set<std::string, std::less<>> known = {
      "match", "times", "probability", "seed", "status", "headers", "body", "delay_ms", "drop"};
  for (const auto& [name, value] : item.items())
    if (!known.count(name)) return refuse("unknown member `" + name + "`");
  if (item.contains("match")) {
    const json& match = item["match"];
    if (!match.is_object()) return refuse("`match` must be an object with `method` and `path`");
    for (const auto& [name, value] : match.items()) {
      if (name != "method" && name != "path") return refuse("unknown member `match." + name + "`");
      if (!value.is_string()) return refuse("`match." + name + "` must be a string");
    }
    rule.method = match.value("method", "");
    if (match.contains("path")) {
      const std::string path = match["path"];
      if (!path.starts_with("/")) return refuse("`match.path` must start with /");
      rule.path = Segments(path);
      rule.anyPath = false;
    }
  }
  if (item.contains("times")) {
    const json& times = item["times"];
    if (!times.is_number_integer() || times < 1 || times > 1'000'000'000)
      return refuse("`times` must be a whole number from 1 to 1000000000");
    rule.times = times.get<std::int64_t>();
  }
  if (item.contains("probability")) {
    const json& p = item["probability"];
    // Both ends are allowed: Fires draws a number from 0 up to but not including 1, so 0 never
    // fires and 1 fires at each draw.
    if (!p.is_number() || !(p.get<double>() >= 0 && p.get<double>() <= 1))
      return refuse("`probability` must be a number from 0 to 1");
    rule.probability = p.get<double>();
  }
  if (item.contains("seed")) {
    const json& seed = item["seed"];
    if (!seed.is_number_integer()) return refuse("`seed` must be a whole number");
    // A negative seed wraps modulo 2^64, so -1 seeds with 18446744073709551615; the same JSON thus
    // gives the same sequence each time.
    rule.draw.seed(seed.is_number_unsigned() ? seed.get<std::uint64_t>()
                                             : static_cast<std::uint64_t>(seed.get<std::int64_t>()));
  } else {
    std::random_device device;
    rule.draw.seed((static_cast<std::uint64_t>(device()) << 32) | device());
  }
  return rule;
}

// Turns one JSON object into a Fault. Wrong types make the json library throw and bad ranges throw
// here, so one catch words both, and the partly filled fault is discarded.
std::optional<Fault> ParseFault(const json& item, std::string& problem) {
  if (!item.is_object()) {
    problem = "each fault must be a JSON object";
    return std::nullopt;
  }
  Fault fault;
  try {
    // A double outside int's range would be undefined behaviour to convert: only small integers.
    auto small = [](const json& n) { return n.is_number_integer() && n >= -1000000000 && n <= 1000000000; };
    if (item.contains("status")) {
      if (!small(item["status"])) throw std::out_of_range("status");
      int status = item["status"].get<int>();
      if (status < 100 || status > 599) throw std::out_of_range("status");
      fault.status = status;
    }
    if (item.contains("headers"))
      for (auto& [name, value] : item["headers"].items())
        fault.headers.emplace_back(name, value.get<std::string>());
    if (item.contains("body"))
      fault.body = item["body"].is_string() ? item["body"].get<std::string>() : item["body"].dump();
    if (item.contains("delay_ms") && !small(item["delay_ms"])) throw std::out_of_range("delay_ms");
    fault.delayMs = item.value("delay_ms", 0);
    if (fault.delayMs < 0) throw std::out_of_range("delay_ms");
    fault.drop = item.value("drop", false);
  } catch (const std::exception&) {
    problem =
        "bad fault " + item.dump() +
        R"(: expected {"status":100-599,"headers":{name:text},"body":text,"delay_ms":n} or {"drop":true})";
    return std::nullopt;
  }
  return fault;
}

}  // namespace

// Takes a queued fault first, whatever the method and path, and removes it, so it serves one
// request and the rules' counts do not move for it.
std::optional<Fault> Faults::Next(const std::string& method, const std::string& path) {
  auto& faults = queued;
  if (!faults.empty()) {
    Fault fault = std::move(faults.front());
    faults.pop_front();
    return fault;
  }
  if (rules.empty()) return std::nullopt;
  const std::vector<std::string> segments = Segments(path);
  // Fires counts and draws, so it may run only once Matches has accepted. A rule that is used up
  // or whose draw misses lets the next one try; those after the one that fires are neither counted
  // nor drawn.
  for (FaultRule& rule : rules)
    if (rule.Matches(method, segments) && rule.Fires()) return rule.fault;
  return std::nullopt;
}

bool AnswerFault(const Fault& fault, const httplib::Request& req, httplib::Response& res) {
  if (fault.drop) {
    if (!DropConnection(req))
      Answer(res, 500, ErrorBody(500, "sandbox_error", "could not drop the connection"));
    return true;
  }
  if (fault.status) {
    res.status = *fault.status;
    for (auto& [name, value] : fault.headers) res.set_header(name, value);
    // Assigned directly instead of through set_content, which would add a Content-Type: the answer
    // has one only if the fault's headers name it.
    res.body = fault.body;
    return true;
  }
  return false;
}

// All or nothing: items are parsed into local lists, and the account's are touched only after the
// last has passed, so a bad third item keeps the first two out as well.
void AddFaults(ServerCall& call) {
  httplib::Response& res = call.res;
  const std::string& body = call.body;
  auto& faults = call.account.faults.queued;
  auto& rules = call.account.faults.rules;
  ParsedJson given = ParseJson(body);
  if (given.fault == ParsedJson::kTooDeep)
    return Answer(res, 400, ErrorBody(400, "bad_request", given.message));
  if (given.fault == ParsedJson::kNumberTooLarge)
    return Answer(res, 400,
                  ErrorBody(400, "bad_request", "The body is not valid JSON: " + given.message + "."));
  if (!given.ok()) return Answer(res, 400, ErrorBody(400, "bad_request", "The body is not valid JSON."));
  json list = std::move(given.value);
  if (list.is_object()) list = json::array({list});
  if (!list.is_array()) {
    Answer(res, 400, ErrorBody(400, "bad_request", "expected a JSON array of faults"));
    return;
  }
  std::vector<Fault> parsed;
  std::vector<FaultRule> parsedRules;
  for (const json& item : list) {
    std::string problem;
    std::optional<Fault> fault = ParseFault(item, problem);
    if (!fault) return Answer(res, 400, ErrorBody(400, "bad_request", problem));
    if (!IsRule(item)) {
      parsed.push_back(std::move(*fault));
      continue;
    }
    std::optional<FaultRule> rule = ParseFaultRule(item, *fault, problem);
    if (!rule) return Answer(res, 400, ErrorBody(400, "bad_request", problem));
    parsedRules.push_back(std::move(*rule));
  }
  std::lock_guard lock(call.mu);
  faults.insert(faults.end(), parsed.begin(), parsed.end());
  rules.insert(rules.end(), std::make_move_iterator(parsedRules.begin()),
               std::make_move_iterator(parsedRules.end()));
  Answer(res, 200, json({{"pending", faults.size()}, {"rules", rules.size()}}).dump());
}

void ListFaults(ServerCall& call) {
  httplib::Response& res = call.res;
  const auto& faults = call.account.faults.queued;
  const auto& rules = call.account.faults.rules;
  std::lock_guard lock(call.mu);
  json data = json::array();
  for (const FaultRule& rule : rules) {
    // Works on a copy, so the stored rule stays as given. The counts cannot overwrite a member of
    // it, since ParseFaultRule refuses `matched` and `fired` as unknown.
    json listed = rule.given;
    listed["matched"] = rule.matched;
    listed["fired"] = rule.fired;
    data.push_back(std::move(listed));
  }
  Answer(res, 200, json({{"object", "list"}, {"pending", faults.size()}, {"data", std::move(data)}}).dump());
}

void ForgetFaults(ServerCall& call) {
  std::lock_guard lock(call.mu);
  call.account.faults.queued.clear();
  call.account.faults.rules.clear();
  call.res.status = 204;
}

}  // namespace kestro::sandbox
