#include "server.h"

#include <httplib.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api.h"
#include "ascii.h"
#include "config/config.h"
#include "connections.h"
#include "inbox.h"
#include "json_input.h"
#include "platform/platform.h"
#ifndef _WIN32
#include "smtp.h"
#endif
#include "wait.h"

namespace kestro::sandbox {

using json = nlohmann::json;

namespace {

// The release files the updater may ask for; both serve the same bytes.
constexpr std::string_view kReleaseNames[] = {"cli-linux-x64", "cli-windows-x64.exe"};

// httplib adds these to the request headers itself; the journal shows only what the client sent.
constexpr std::string_view kServerHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

// Anything on another origin can make a browser send requests here, answered or not: the journal
// keeps the newest requests, and of each body its start.
constexpr size_t kJournalEntries = 10'000;
constexpr size_t kJournalBodyBytes = 64 << 10;

struct Fault {
  std::optional<int> status;  // absent: answer normally once the delay is over
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delay_ms = 0;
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    segments.push_back(Decode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

std::map<std::string, std::string> Query(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (!pair.empty())
      params[Decode(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

int Port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Whether the socket is the request's connection: its two ports name it.
bool IsConnection(socket_t socket, const httplib::Request& req) {
  sockaddr_storage local{}, peer{};
  socklen_t local_size = sizeof local, peer_size = sizeof peer;
  return getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
         getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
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
    if (fd <= 2 || fd == dirfd(dir)) continue;
    if (IsConnection(fd, req)) {
      dropped = shutdown(fd, SHUT_RDWR) == 0;
      break;
    }
  }
  closedir(dir);
  return dropped;
}

#endif

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

void Answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The host part of a Host header: "127.0.0.1:8025" -> "127.0.0.1", "[::1]:8025" -> "::1".
std::string HostName(const std::string& header) {
  if (header.starts_with("[")) return header.substr(1, header.find(']') - 1);
  size_t colon = header.find(':');
  return colon == std::string::npos ? header : header.substr(0, colon);
}

// Names a header that carries a credential, whatever the client called it.
bool SecretHeader(const std::string& name) {
  const std::string lower = ToLowerASCII(name);
  return lower == "authorization" || lower.find("key") != std::string::npos ||
         lower.find("token") != std::string::npos;
}

// "Bearer ks_live_1234" -> "Bearer ***********1234"; any other value masked whole.
std::string MaskCredential(const std::string& value) {
  size_t space = value.find(' ');
  if (space == std::string::npos) return config::MaskKey(value);
  return value.substr(0, space + 1) + config::MaskKey(value.substr(space + 1));
}

// Replaces every copy of the secret in the text by its masked form.
std::string MaskIn(std::string text, const std::string& secret) {
  if (secret.size() < 4) return text;
  std::string masked = config::MaskKey(secret);
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + masked.size()))
    text.replace(at, secret.size(), masked);
  return text;
}

// What makes a fault a standing rule rather than the answer to the next request.
bool IsRule(const json& item) {
  return item.is_object() && (item.contains("match") || item.contains("times") || item.contains("probability") ||
                              item.contains("seed"));
}

std::optional<FaultRule> ParseFaultRule(const json& item, const Fault& fault, std::string& problem) {
  FaultRule rule;
  rule.given = item;
  rule.fault = fault;
  auto refuse = [&](const std::string& why) {
    problem = "bad fault rule: " + why;
    return std::nullopt;
  };
  static const std::set<std::string, std::less<>> known = {"match", "times",    "probability", "seed", "status",
                                                            "headers", "body", "delay_ms",    "drop"};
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
    if (!p.is_number() || !(p.get<double>() >= 0 && p.get<double>() <= 1))
      return refuse("`probability` must be a number from 0 to 1");
    rule.probability = p.get<double>();
  }
  if (item.contains("seed")) {
    const json& seed = item["seed"];
    if (!seed.is_number_integer()) return refuse("`seed` must be a whole number");
    rule.draw.seed(seed.is_number_unsigned() ? seed.get<std::uint64_t>()
                                             : static_cast<std::uint64_t>(seed.get<std::int64_t>()));
  } else {
    std::random_device device;
    rule.draw.seed((static_cast<std::uint64_t>(device()) << 32) | device());
  }
  return rule;
}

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
    fault.delay_ms = item.value("delay_ms", 0);
    if (fault.delay_ms < 0) throw std::out_of_range("delay_ms");
    fault.drop = item.value("drop", false);
  } catch (const std::exception&) {
    problem =
        "bad fault " + item.dump() +
        R"(: expected {"status":100-599,"headers":{name:text},"body":text,"delay_ms":n} or {"drop":true})";
    return std::nullopt;
  }
  return fault;
}

// The first `limit` bytes of a text that goes on past them, less a UTF-8 sequence they would end
// inside of.
std::string_view Cut(std::string_view text, size_t limit) {
  text = text.substr(0, limit);
  // The last sequence begins at one of the last four bytes; anything else is no UTF-8 and is cut
  // where it is.
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return length > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

std::string TooLargeBody() {
  return ErrorBody(413, "payload_too_large",
                   "The request body is larger than 40 MiB (41943040 bytes, once inflated), the "
                   "sandbox's limit.");
}

std::string TooSlowBody() {
  return ErrorBody(408, "request_timeout",
                   "The request came too slowly: its headers must arrive within 10 s, its body within "
                   "10 s and a second more for each MiB, with no pause of 5 s.");
}

// The answer to a request httplib refused before any handler ran, which it sends with an empty
// body.
void RefusalAnswer(httplib::Response& res) {
  std::string body;
  switch (CurrentReadProblem()) {
    case ReadProblem::kTooSlow:
      res.status = 408;
      body = TooSlowBody();
      break;
    case ReadProblem::kHeadTooLarge:
      res.status = 431;
      body = ErrorBody(431, "headers_too_large", "The request line and headers are larger than 64 KiB.");
      break;
    case ReadProblem::kBodyTooLarge:
      res.status = 413;
      body = TooLargeBody();
      break;
    case ReadProblem::kNone:
      if (res.status == 413) {
        body = TooLargeBody();
      } else if (res.status == 414) {
        body = ErrorBody(414, "uri_too_long", "The request's target is longer than 8192 bytes.");
      } else if (res.status == 415) {
        body =
            ErrorBody(415, "unsupported_encoding", "The request body's Content-Encoding is not supported.");
      } else if (res.status == 416) {
        body = ErrorBody(416, "range_not_satisfiable", "The Range header cannot be read.");
      } else if (res.status >= 500) {  // httplib's own: out of sockets it can wait on
        res.status = 503;
        body = ErrorBody(503, "server_busy", "The sandbox has too many open connections; try again.");
      } else {
        res.status = 400;
        body = ErrorBody(400, "bad_request", "The request could not be read as HTTP/1.1.");
      }
      break;
  }
  res.set_content(body, "application/json");
  res.set_header("Content-Length", std::to_string(body.size()));
}

// The request's body, inflated when its Content-Encoding says so, and refused past kMaxBodyBytes
// however it came: httplib bounds only a declared Content-Length, not a chunked body nor what an
// inflated one grows to. False when the body could not be read, with the answer made.
bool ReadBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
              std::string& body) {
  bool tooLarge = false;
  bool read;
  if (req.is_multipart_form_data()) {
    // No route takes a form: its parts are read under the same limit and left out, so that the
    // route sees an empty body as before.
    size_t seen = 0;
    read = reader([](const httplib::MultipartFormData&) { return true; },
                  [&](const char*, size_t n) {
                    seen += n;
                    tooLarge = seen > kMaxBodyBytes;
                    return !tooLarge;
                  });
  } else {
    read = reader([&](const char* data, size_t n) {
      tooLarge = n > kMaxBodyBytes - body.size();
      if (!tooLarge) body.append(data, n);
      return !tooLarge;
    });
  }
  if (read) return true;
  // What is left of the request is not read: its connection cannot carry another.
  CloseAfterAnswer();
  body.clear();
  if (tooLarge || res.status == 413 || CurrentReadProblem() == ReadProblem::kBodyTooLarge)
    Answer(res, 413, TooLargeBody());
  else if (CurrentReadProblem() == ReadProblem::kTooSlow)
    Answer(res, 408, TooSlowBody());
  else if (res.status == 415)
    Answer(res, 415,
           ErrorBody(415, "unsupported_encoding", "The request body's Content-Encoding is not supported."));
  else
    Answer(res, 400,
           ErrorBody(400, "bad_request",
                     "The request body could not be read: it was cut short or is not "
                     "validly encoded."));
  return false;
}

// Each account runs a timer thread and four delivery workers: a stray key costs five threads, so
// the number of accounts is bounded.
constexpr size_t kMaxAccounts = 64;
constexpr const char* kDefaultAccount = "default";
// The data folder's subfolder of the accounts' databases, and its index: which accounts exist,
// each with its key masked, and which keys POST /api-keys made in which account (by SHA-256).
constexpr const char* kAccountsFolder = "accounts";
constexpr const char* kAccountsIndex = "accounts.json";
constexpr std::uint64_t kAccountsIndexLimit = std::uint64_t{16} << 20;

bool IsAccountId(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What one account holds: its platform (state, storage, timer thread, deliveries) and the journal
// and faults of the requests made with its key. The journal and faults are guarded by Impl::mu.
struct Account {
  std::string id;   // kDefaultAccount, or the first 16 hex digits of its key's SHA-256
  std::string key;  // masked as the journal masks it; empty for the default account
  Api api;
  std::deque<json> journal;  // the newest kJournalEntries requests
  // Requests ever recorded: the journal holds the last journal.size() of them, so that an entry
  // named by its number is found, or known to be gone, whatever was dropped or cleared since.
  std::uint64_t journalRecorded = 0;
  std::deque<Fault> faults;      // the answers of the next requests, in order
  std::vector<FaultRule> rules;  // then the standing rules, the first that fires answering

  Account(std::string i, std::string k, ApiOptions options)
      : id(std::move(i)), key(std::move(k)), api(std::move(options)) {}
};

}  // namespace

struct Server::Impl {
  Config config;
  std::atomic<bool> halting{false};  // ends every connection's waits at once
  std::unique_ptr<httplib::Server> server;
  httplib::Server& http;
  std::string digest;  // of the release file
  std::atomic<bool> served{false};

  struct Window {
    std::chrono::steady_clock::time_point start;
    int count = 0;
  };
  std::map<std::string, Window> rates;  // guarded by mu: key -> requests in the current second

  // Taken before mu, never while holding it. Accounts are made while it is held, so that clients
  // arriving at once with a new key make one account, and are never removed before the server
  // is destroyed: a pointer to one stays good.
  std::mutex accountsMu;
  std::map<std::string, std::unique_ptr<Account>> accounts;  // by id
  std::map<std::string, std::string> keyAccounts;  // SHA-256 of a key POST /api-keys made -> account id
  Account* primary = nullptr;                      // the default account
  std::string baseUrl;
  bool accountsOpen = false;  // after Open and before Stop: new accounts may be made

  std::mutex mu;  // guards every account's journal and faults, and what follows
  bool stopping = false;
  std::condition_variable stop_signal;
#ifndef _WIN32
  std::unique_ptr<SmtpServer> smtp;
#endif
  std::string smtpAddress;

  explicit Impl(Config c)
      : config(std::move(c)),
        server(MakeHttpServer(config.tls_cert, config.tls_key, halting)),
        http(*server) {
    auto made = std::make_unique<Account>(kDefaultAccount, "", config.api);
    if (!config.api_key.empty()) made->key = config::MaskKey(config.api_key);
    primary = made.get();
    accounts.emplace(kDefaultAccount, std::move(made));
    if (config.release_bytes) digest = Sha256Hex(*config.release_bytes);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, req.body, res);
    };
    // httplib hands every POST, PUT, PATCH and DELETE to these, which read the body themselves.
    auto reading = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
      std::string body;
      if (ReadBody(req, res, reader, body)) Dispatch(req, body, res);
    };
    // Every path and method lands in Dispatch; "[\s\S]" also matches a decoded line break.
    const char* all = R"([\s\S]*)";
    http.Get(all, handler)
        .Post(all, reading)
        .Put(all, reading)
        .Patch(all, reading)
        .Delete(all, reading)
        .Options(all, handler);
    // A request that reached a handler has its path matched, and keeps its answer as made there,
    // even a scripted fault's empty body; httplib's own refusals get the API's error shape.
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
          if (req.matches.empty() && res.body.empty()) RefusalAnswer(res);
          return httplib::Server::HandlerResponse::Unhandled;
        }));
    http.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      // Answers made outside the API (the journal, faults, refusals, httplib's own) carry the
      // change counter too; the API's carry the one they were made at.
      if (!res.has_header(kChangeHeader))
        res.set_header(kChangeHeader, std::to_string(primary->api.Changes()));
      // Every answer, httplib's own included, is to be taken as the type it names.
      if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
      // A connection whose request was not read whole closes after the answer, which says so.
      if (ClosingAfterAnswer() && !res.has_header("Connection")) {
        res.headers.erase("Keep-Alive");
        res.set_header("Connection", "close");
      }
    });
    // The last net under every handler: whatever escapes them is answered in the API's error shape
    // and told to standard error, never with httplib's default EXCEPTION_WHAT header, which
    // would carry the exception's text, and the client's, to the client.
    http.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (...) {
            ReportInternalError(req.method + " " + req.path);
          }
          res.headers.clear();
          Answer(res, 500, ErrorBody(500, "internal_error", kInternalErrorMessage));
        });
    http.set_keep_alive_timeout(1);
    // An answer goes out in several writes (over TLS, one record each); with Nagle's rule on, the
    // later ones wait for the client's delayed acknowledgement, 40 ms on Linux, on every request.
    http.set_tcp_nodelay(true);
  }

  void Dispatch(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    std::string_view target = req.target;
    size_t mark = target.find('?');
    std::string path(target.substr(0, mark));
    std::string query(mark == std::string_view::npos ? "" : target.substr(mark + 1));
    if (!AllowedHost(req.get_header_value("Host"))) {
      Answer(res, 403,
             ErrorBody(403, "forbidden_host",
                       "The Host header must name a loopback address or the sandbox's --host; this "
                       "refusal protects the sandbox from web pages that rebind a name to 127.0.0.1."));
      return;
    }
    const bool control = path == "/_sandbox" || path.starts_with("/_sandbox/");
    std::map<std::string, std::string> params = Query(query);
    Account* account = AccountOf(req, control, params, res);
    if (!account) return;
    if (control)
      Control(*account, req, body, path, params, res);
    else
      Serve(*account, req, body, path, query, res);
    // Answers made outside the account's API (its journal, its faults, a refusal) carry its
    // counter; the API's carry the one they were made at.
    if (!res.has_header(kChangeHeader)) res.set_header(kChangeHeader, std::to_string(account->api.Changes()));
  }

  void Serve(Account& account, const httplib::Request& req, const std::string& body, const std::string& path,
             const std::string& query, httplib::Response& res) {
    const std::uint64_t entry = Record(account, req, body, path, query);
    if (std::optional<Fault> fault = NextFault(account, req.method, path)) {
      if (fault->delay_ms > 0) Pause(fault->delay_ms);
      if (fault->drop) {
        if (!DropConnection(req))
          Answer(res, 500, ErrorBody(500, "sandbox_error", "could not drop the connection"));
        return;
      }
      if (fault->status) {
        res.status = *fault->status;
        for (auto& [name, value] : fault->headers) res.set_header(name, value);
        res.body = fault->body;
        return;
      }
    }
    if (req.method == "GET" && Release(path, res)) return;
    if (!Authorized(req, res)) return;
    if (!WithinRate(req, res)) return;

    ApiRequest request{req.method, Segments(path), Query(query), body,
                       req.get_header_value("Idempotency-Key")};
    ApiAnswer answer = account.api.Handle(request);
    if (answer.status / 100 == 2 && request.method == "POST" && request.segments.size() == 1 &&
        request.segments[0] == "api-keys")
      BindKey(account, answer.body);
    for (const auto& [name, value] : answer.headers) {
      res.set_header(name, value);
      if (name == kWarningHeader) NoteWarning(account, entry, value);
    }
    Answer(res, answer.status, answer.body);
  }

  // The journal shows what the sandbox ignored of a request beside the request itself.
  void NoteWarning(Account& account, std::uint64_t entry, const std::string& warning) {
    std::lock_guard lock(mu);
    const std::uint64_t first = account.journalRecorded - account.journal.size();
    if (entry >= first) account.journal[entry - first]["warning"] = warning;
  }

  bool PerKey() const { return config.perKeyAccounts && config.api_key.empty(); }

  // The account a request acts on. A /_sandbox/ route may name one by the `account` query
  // parameter (the inbox's page sends no key), which is then taken out of the query; otherwise
  // the bearer key names it, made when the key is new; without a key, the default account.
  // nullptr with the answer made when there is none.
  Account* AccountOf(const httplib::Request& req, bool control, std::map<std::string, std::string>& params,
                     httplib::Response& res) {
    if (control) {
      if (auto named = params.find("account"); named != params.end()) {
        const std::string id = named->second;
        params.erase(named);
        std::lock_guard lock(accountsMu);
        if (auto it = accounts.find(id); it != accounts.end()) return it->second.get();
        Answer(res, 404,
               ErrorBody(404, "not_found", "No account has this id; GET /_sandbox/accounts lists them."));
        return nullptr;
      }
    }
    if (!PerKey()) return primary;
    const std::string authorization = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!authorization.starts_with(scheme) || authorization.size() == scheme.size()) return primary;
    Refusal refused;
    Account* account = AccountForKey(authorization.substr(scheme.size()), refused);
    if (!account) Answer(res, refused.status, ErrorBody(refused.status, refused.name, refused.message));
    return account;
  }

  struct Refusal {
    int status = 0;
    std::string name, message;
  };

  // The account of a key, made when the key is new (or the default account with one account for
  // all); nullptr and why not when no account can be made for it now.
  Account* AccountForKey(const std::string& key, Refusal& refused) {
    if (!PerKey() || key.empty()) return primary;
    const std::string hash = Sha256Hex(key);
    std::lock_guard lock(accountsMu);
    auto bound = keyAccounts.find(hash);
    const std::string id = bound != keyAccounts.end() ? bound->second : hash.substr(0, 16);
    if (auto it = accounts.find(id); it != accounts.end()) return it->second.get();
    if (!accountsOpen) {
      refused = {503, "sandbox_stopping", "The sandbox is stopping; nothing more will happen."};
      return nullptr;
    }
    if (accounts.size() > kMaxAccounts) {
      refused = {429, "too_many_accounts",
                 "Too many accounts (at most " + std::to_string(kMaxAccounts) +
                     " keys besides the default account); use fewer keys, or restart the sandbox" +
                     (config.api.dataDir.empty()
                          ? std::string(".")
                          : ", which keeps them, after removing " +
                                platform::JoinPath(config.api.dataDir, kAccountsFolder) + ".")};
      return nullptr;
    }
    std::string failure;
    Account* made = MakeAccount(id, config::MaskKey(key), failure);
    if (!made)
      refused = {503, "account_unavailable", "The sandbox could not make this key's account: " + failure};
    return made;
  }

  // With accountsMu held: an account of its own state, opened (from its database when the data
  // folder holds one), listed in the data folder's index and running; nullptr and why not, with
  // nothing of it left running, when a step fails.
  Account* MakeAccount(const std::string& id, const std::string& maskedKey, std::string& failure) {
    ApiOptions options = config.api;
    options.account = id;
    if (!options.dataDir.empty()) {
      options.dataDir = platform::JoinPath(config.api.dataDir, kAccountsFolder);
      options.database = id + ".db";
    }
    auto account = std::make_unique<Account>(id, maskedKey, std::move(options));
    account->api.SetBaseUrl(baseUrl);
    if (std::optional<StartFailure> refused = account->api.Open()) {
      failure = refused->message;
      return nullptr;
    }
    Account* made = account.get();
    accounts.emplace(id, std::move(account));
    if (std::string fault = SaveIndex(); !fault.empty()) {
      accounts.erase(id);  // its database stays, unlisted, and is taken up again by its key
      failure = fault;
      return nullptr;
    }
    made->api.Start();
    return made;
  }

  // The token of the key POST /api-keys made in this account, from the answer: the key belongs to
  // the account that made it, also after a restart with the same data folder.
  void BindKey(Account& account, const std::string& answer) {
    if (!PerKey()) return;
    const json made = json::parse(answer, nullptr, false);
    if (!made.is_object() || !made.contains("token") || !made["token"].is_string()) return;
    const std::string hash = Sha256Hex(made["token"].get<std::string>());
    std::lock_guard lock(accountsMu);
    auto [it, added] = keyAccounts.emplace(hash, account.id);
    if (!added) return;
    if (std::string fault = SaveIndex(); !fault.empty())
      std::fprintf(stderr, "kestro-sandbox: %s: the new key reaches its account until the sandbox stops\n",
                   fault.c_str());
  }

  std::string IndexPath() const {
    return platform::JoinPath(platform::JoinPath(config.api.dataDir, kAccountsFolder), kAccountsIndex);
  }

  // With accountsMu held: writes the index of accounts and keys, replacing the file at once; the
  // fault, or empty. Keys are kept only as their SHA-256 and masked.
  std::string SaveIndex() {
    if (config.api.dataDir.empty()) return "";
    json listed = json::object(), keys = json::object();
    for (const auto& [id, account] : accounts)
      if (account.get() != primary) listed[id] = {{"key", account->key}};
    for (const auto& [hash, id] : keyAccounts) keys[hash] = id;
    const json index = {{"version", 1}, {"accounts", listed}, {"keys", keys}};
    const std::string folder = platform::JoinPath(config.api.dataDir, kAccountsFolder);
    if (!platform::IsDirectory(folder))
      if (Status made = platform::MakeDirs(folder, 0700); !made)
        return "cannot write " + folder + ": " + made.message();
    if (Status written = platform::WriteFileAtomic(
            IndexPath(), index.dump(1, ' ', false, json::error_handler_t::replace) + "\n", 0600);
        !written)
      return "cannot write " + IndexPath() + ": " + written.message();
    return "";
  }

  // Brings back the accounts the data folder's index lists, each with its timers and deliveries
  // running; why not when the index or an account's database cannot be used, with none running.
  std::optional<StartFailure> OpenAccounts() {
    std::lock_guard lock(accountsMu);
    accountsOpen = true;
    if (!PerKey() || config.api.dataDir.empty()) return std::nullopt;
    const std::string path = IndexPath();
    auto refused = [&](const std::string& why) {
      for (auto& [id, account] : accounts)
        if (account.get() != primary) account->api.Stop();
      std::erase_if(accounts, [&](const auto& entry) { return entry.second.get() != primary; });
      keyAccounts.clear();
      accountsOpen = false;
      return StartFailure{"cannot load the accounts in " + path + ": " + why, 2};
    };
    if (Status own = platform::CheckPrivate(path, false); !own) {
      if (own.kind() == ErrorKind::kNotFound) return std::nullopt;
      return refused(own.message());
    }
    Result<std::string> bytes = platform::ReadRegularFile(path, kAccountsIndexLimit);
    if (!bytes) return refused(bytes.status().message());
    ParsedJson parsed = ParseJson(*bytes);
    if (!parsed.ok()) return refused("not valid JSON: " + parsed.message);
    const json& index = parsed.value;
    if (!index.is_object() || index.value("version", json()) != 1 || !index.contains("accounts") ||
        !index["accounts"].is_object() || !index.contains("keys") || !index["keys"].is_object())
      return refused("not an index of accounts (version 1, accounts, keys)");
    for (const auto& [id, entry] : index["accounts"].items()) {
      if (!IsAccountId(id) || !entry.is_object() || !entry.contains("key") || !entry["key"].is_string())
        return refused("account " + id + " is not 16 hexadecimal digits with a masked key");
      std::string failure;
      if (!MakeAccount(id, entry["key"].get<std::string>(), failure)) return refused(failure);
    }
    for (const auto& [hash, id] : index["keys"].items()) {
      if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos ||
          !id.is_string() || !accounts.count(id.get<std::string>()))
        return refused("key " + hash + " is not a SHA-256 naming a listed account");
      keyAccounts[hash] = id.get<std::string>();
    }
    return std::nullopt;
  }

  bool AllowedHost(const std::string& header) {
    std::string name = HostName(header);
    return !name.empty() && (IsLoopbackHost(name) || name == config.host);
  }

  // At most `rate_limit` API requests per key in each second; the answers say how many are left.
  bool WithinRate(const httplib::Request& req, httplib::Response& res) {
    if (config.rate_limit <= 0) return true;
    auto now = std::chrono::steady_clock::now();
    int remaining;
    long long reset;
    {
      std::lock_guard lock(mu);
      Window& w = rates[req.get_header_value("Authorization")];
      if (now - w.start >= std::chrono::seconds(1)) w = {now, 0};
      ++w.count;
      remaining = config.rate_limit - w.count;
      auto left = std::chrono::seconds(1) - (now - w.start);
      reset = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
    }
    res.set_header("ratelimit-limit", std::to_string(config.rate_limit));
    res.set_header("ratelimit-remaining", std::to_string(std::max(0, remaining)));
    res.set_header("ratelimit-reset", std::to_string(reset));
    if (remaining >= 0) return true;
    res.set_header("Retry-After", std::to_string(reset));
    Answer(res, 429,
           ErrorBody(429, "rate_limit_exceeded",
                     "Too many requests: at most " + std::to_string(config.rate_limit) +
                         " a second are allowed (--rate-limit). Retry after the Retry-After seconds."));
    return false;
  }

  // The journal may be read by anything on this machine: credentials are masked wherever they
  // appear, as `configure --show` masks them.
  std::uint64_t Record(Account& account, const httplib::Request& req, const std::string& body,
                       const std::string& path, const std::string& query) {
    json headers = json::object();
    std::vector<std::string> secrets;
    for (const auto& [name, value] : req.headers) {
      if (std::find(std::begin(kServerHeaders), std::end(kServerHeaders), name) != std::end(kServerHeaders))
        continue;
      std::string shown = value;
      if (SecretHeader(name)) {
        shown = MaskCredential(value);
        size_t space = value.find(' ');
        secrets.push_back(space == std::string::npos ? value : value.substr(space + 1));
      }
      auto& slot = headers[name];
      slot = slot.is_string() ? slot.get<std::string>() + ", " + shown
                              : shown;  // a repeated header stays visible
    }
    if (!config.api_key.empty()) secrets.push_back(config.api_key);
    // Masked a little past the cut, so that a key across it is masked too.
    size_t longest = 0;
    for (const std::string& secret : secrets) longest = std::max(longest, secret.size());
    const bool cut = body.size() > kJournalBodyBytes;
    std::string maskedPath = path, maskedQuery = query,
                maskedBody = body.substr(0, kJournalBodyBytes + longest);
    for (const std::string& secret : secrets) {
      maskedPath = MaskIn(maskedPath, secret);
      maskedQuery = MaskIn(maskedQuery, secret);
      maskedBody = MaskIn(maskedBody, secret);
    }
    if (cut) maskedBody = std::string(Cut(maskedBody, kJournalBodyBytes));
    json entry = {{"method", req.method},
                  {"path", maskedPath},
                  {"query", maskedQuery},
                  {"headers", headers},
                  {"body", maskedBody}};
    if (cut) entry["body_truncated"] = true;
    std::lock_guard lock(mu);
    account.journal.push_back(std::move(entry));
    if (account.journal.size() > kJournalEntries) account.journal.pop_front();
    return account.journalRecorded++;
  }

  std::optional<Fault> NextFault(Account& account, const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    auto& faults = account.faults;
    auto& rules = account.rules;
    if (!faults.empty()) {
      Fault fault = std::move(faults.front());
      faults.pop_front();
      return fault;
    }
    if (rules.empty()) return std::nullopt;
    const std::vector<std::string> segments = Segments(path);
    for (FaultRule& rule : rules)
      if (rule.Matches(method, segments) && rule.Fires()) return rule.fault;
    return std::nullopt;
  }

  void Pause(int ms) {
    std::unique_lock lock(mu);
    stop_signal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }

  // A release folder as `make release` writes it: "latest-version" and each file, read afresh at
  // every request so that a test can change a file between two runs.
  bool ReleaseFromDir(const std::string& path, httplib::Response& res) {
    std::string name = path.substr(1);
    bool known = name == "latest-version";
    for (std::string_view release : kReleaseNames) {
      for (const char* suffix : {"", ".sha256", ".minisig"})
        known = known || name == std::string(release) + suffix;
    }
    if (!known) return false;
    std::ifstream in(config.release_dir + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
      Answer(res, 404, ErrorBody(404, "not_found", "No such file in the release folder."));
    } else {
      res.status = 200;
      res.set_content(bytes.str(),
                      name == "latest-version" ? "application/json" : "application/octet-stream");
    }
    return true;
  }

  bool Release(const std::string& path, httplib::Response& res) {
    if (!config.release_dir.empty()) return ReleaseFromDir(path, res);
    if (path == "/latest-version") {
      if (!config.latest_version)
        Answer(res, 404, ErrorBody(404, "not_found", "No latest version is configured (--latest-version)."));
      else
        Answer(res, 200, json({{"version", *config.latest_version}}).dump());
      return true;
    }
    for (std::string_view name : kReleaseNames) {
      std::string file = "/" + std::string(name);
      bool checksum = path == file + ".sha256";
      if (path != file && !checksum) continue;
      if (!config.release_bytes) {
        Answer(res, 404, ErrorBody(404, "not_found", "No release file is configured (--release-file)."));
      } else if (checksum) {
        res.status = 200;
        res.set_content(digest + "  " + std::string(name) + "\n", "text/plain");
      } else {
        res.status = 200;
        res.set_content(*config.release_bytes, "application/octet-stream");
      }
      return true;
    }
    return false;
  }

  bool Authorized(const httplib::Request& req, httplib::Response& res) {
    std::string authorization = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!authorization.starts_with(scheme) || authorization.size() == scheme.size()) {
      Answer(res, 401,
             ErrorBody(401, "missing_api_key",
                       "Missing API key in the authorization header. Include the following header in the "
                       "request: Authorization: Bearer YOUR_API_KEY"));
      return false;
    }
    if (!config.api_key.empty() && authorization.substr(scheme.size()) != config.api_key) {
      Answer(res, 403, ErrorBody(403, "invalid_api_key", "API key is invalid"));
      return false;
    }
    return true;
  }

  void Control(Account& account, const httplib::Request& req, const std::string& body,
               const std::string& path, const std::map<std::string, std::string>& query,
               httplib::Response& res) {
    if (auto refusal = RefuseCrossSite(req, !config.tls_cert.empty())) return Answer(res, 403, *refusal);
    if (StreamChanges(req, path, account.api, res)) return;
    // HEAD is answered as GET, whose body httplib then leaves out.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    auto& faults = account.faults;
    auto& rules = account.rules;
    if (path == "/_sandbox/accounts" && method == "GET") {
      // Each with its key masked as the journal masks it, for the inbox's chooser.
      json data = json::array();
      std::lock_guard lock(accountsMu);
      for (const auto& [id, listed] : accounts)
        if (listed.get() != primary) data.push_back({{"id", id}, {"key", listed->key}});
      json first = {{"id", primary->id}, {"key", primary->key.empty() ? json() : json(primary->key)}};
      data.insert(data.begin(), std::move(first));
      // A key is any bytes a client sent: its masked end may not be UTF-8.
      Answer(res, 200, Dump({{"object", "list"}, {"data", std::move(data)}}));
    } else if (path == "/_sandbox/requests" && method == "GET") {
      std::lock_guard lock(mu);
      Answer(res, 200, json(account.journal).dump(-1, ' ', false, json::error_handler_t::replace));
    } else if (path == "/_sandbox/requests" && method == "DELETE") {
      std::lock_guard lock(mu);
      account.journal.clear();
      res.status = 204;
    } else if (path == "/_sandbox/faults" && method == "POST") {
      ParsedJson given = ParseJson(body);
      if (given.fault == ParsedJson::kTooDeep)
        return Answer(res, 400, ErrorBody(400, "bad_request", given.message));
      if (given.fault == ParsedJson::kNumberTooLarge)
        return Answer(res, 400, ErrorBody(400, "bad_request", "The body is not valid JSON: " + given.message + "."));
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
      std::lock_guard lock(mu);
      faults.insert(faults.end(), parsed.begin(), parsed.end());
      rules.insert(rules.end(), std::make_move_iterator(parsedRules.begin()),
                   std::make_move_iterator(parsedRules.end()));
      Answer(res, 200, json({{"pending", faults.size()}, {"rules", rules.size()}}).dump());
    } else if (path == "/_sandbox/faults" && method == "GET") {
      std::lock_guard lock(mu);
      json data = json::array();
      for (const FaultRule& rule : rules) {
        json listed = rule.given;
        listed["matched"] = rule.matched;
        listed["fired"] = rule.fired;
        data.push_back(std::move(listed));
      }
      Answer(res, 200, json({{"object", "list"}, {"pending", faults.size()}, {"data", std::move(data)}}).dump());
    } else if (path == "/_sandbox/faults" && method == "DELETE") {
      std::lock_guard lock(mu);
      faults.clear();
      rules.clear();
      res.status = 204;
    } else {
      std::vector<std::string> segments = Segments(path);
      segments.erase(segments.begin());  // "_sandbox"
      std::optional<ApiAnswer> answer = account.api.Control({method, segments, query, body, ""});
      if (!answer) return Answer(res, 404, ErrorBody(404, "not_found", "Unknown sandbox control endpoint."));
      res.status = answer->status;
      for (const auto& [name, value] : answer->headers) res.set_header(name, value);
      res.set_content(answer->body, answer->contentType);
    }
  }
};

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Server::~Server() = default;

std::string Server::Bind() {
  const Config& c = impl_->config;
  if (!impl_->http.is_valid()) return "";
  int port = c.port;
  if (port == 0)
    port = impl_->http.bind_to_any_port(c.host);
  else if (!impl_->http.bind_to_port(c.host, port))
    port = -1;
  if (port <= 0) return "";
  std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  std::string url = (c.tls_cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port);
  {
    std::lock_guard lock(impl_->accountsMu);
    impl_->baseUrl = url;
    for (auto& [id, account] : impl_->accounts) account->api.SetBaseUrl(url);
  }
#ifndef _WIN32
  if (c.smtp_port >= 0) {
    // A session's AUTH password is a key as the API takes it, and picks its account the same way.
    Impl* m = impl_.get();
    impl_->smtp = std::make_unique<SmtpServer>(
        SmtpOptions{c.host, c.smtp_port, c.api_key, c.tls_cert, c.tls_key, c.smtp_idle},
        [m](const std::string& key, std::string& why) -> Api* {
          Impl::Refusal refused;
          Account* account = m->AccountForKey(key, refused);
          if (!account) why = refused.message;
          return account ? &account->api : nullptr;
        });
    impl_->smtpAddress = impl_->smtp->Bind();
    if (impl_->smtpAddress.empty()) return "";
  }
#endif
  return url;
}

std::string Server::SmtpAddress() const { return impl_->smtpAddress; }

std::optional<StartFailure> Server::Open() {
  if (auto failure = impl_->primary->api.Open()) return failure;
  if (auto failure = impl_->OpenAccounts()) return failure;
  impl_->primary->api.Start();
#ifndef _WIN32
  if (impl_->smtp) impl_->smtp->Start();
#endif
  return std::nullopt;
}

bool Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      impl_->served = true;
      return true;
    }
  }
  bool ok = impl_->http.listen_after_bind();
  impl_->served = true;
  return ok;
}

void Server::Stop() {
  // Waiting requests get their answer first; halting then ends every connection's waits and
  // writes, so their answers must be on their way before it.
  std::vector<Account*> all;
  {
    std::lock_guard lock(impl_->accountsMu);
    impl_->accountsOpen = false;  // no account is made from now on, so these are all there are
    for (auto& [id, account] : impl_->accounts) all.push_back(account.get());
  }
  for (Account* account : all) account->api.EndWaits();
#ifndef _WIN32
  if (impl_->smtp) impl_->smtp->Stop();  // its sessions answer 421
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  impl_->halting = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  // A stop that comes before the listening loop has started would be lost: httplib ignores it
  // then. Wait for the loop (Serve sees `stopping` if it has not called it yet).
  while (!impl_->served && !impl_->http.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!impl_->served) impl_->http.stop();
}

void Server::Close() {
  std::lock_guard lock(impl_->accountsMu);
  impl_->accountsOpen = false;
  for (auto& [id, account] : impl_->accounts) account->api.Stop();
}

}  // namespace kestro::sandbox
