// One HTTP exchange, below the API client: no retries, no JSON, no commands.
// The API client, the update check and the self-update download all use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/platform.h"

namespace kestro::client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the transport knows of an exchange's timing, in microseconds from its start; -1
// where it does not know (WinHTTP measures only the first byte and the total).
struct Timings {
  std::int64_t nameLookup = -1, connect = -1, tls = -1, firstByte = -1, total = -1;
};

// One step of a request as a debug trace sees it. Nothing here is hidden or made safe:
// the receiver decides what may be shown (the key, control characters from the server).
struct TraceEvent {
  enum class Kind {
    kRequest,   // method, url, headers, body (null: none); once per attempt and per redirect
    kResponse,  // status, statusLine (may be empty), headers, body, timings
    kRedirect,  // status, url: the next location, followed
    kRetry,     // status 429 answered: wait seconds, then attempt (numbered from 1)
  };
  Kind kind = Kind::kRequest;
  std::string_view method, url, statusLine;
  std::string_view proxy;  // kRequest: the proxy the request goes through as named, empty for none
  const Headers* headers = nullptr;
  const std::string* body = nullptr;
  int status = 0;
  Timings timings;
  std::int64_t wait = 0;
  int attempt = 0;
};
using TraceSink = std::function<void(const TraceEvent&)>;

// What the environment says about the way to a server, read once by the caller: the proxy
// variables and the overrides of the trusted certificates.
struct Network {
  std::string httpProxy;   // http_proxy (lower case only: a CGI server sets HTTP_PROXY from a request)
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string allProxy;    // all_proxy, else ALL_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY
  std::string certFile;    // SSL_CERT_FILE
  std::string certDir;     // SSL_CERT_DIR
};
Network NetworkFrom(const platform::Variables& variables);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;                           // sent exactly as given, in this order
  std::optional<std::string> body;           // sent whole on every attempt and 307/308 redirect
  std::chrono::milliseconds timeout{30000};  // overall, for the whole exchange
  // Called as bytes of the body arrive: bytes so far, total (-1 when unknown).
  std::function<void(std::uint64_t, std::int64_t)> progress;
  // Told of every hop when set (a debug trace); unset, nothing is collected for it.
  TraceSink trace;
  Network network;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // The first header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

// Performs the exchange, following redirects itself (at most 10). A failure is
// a transport failure (no answer); any status is a response.
Result<HttpResponse> Perform(const HttpRequest& request);

// Where a failed exchange broke off: before a complete answer head, or while
// its body was arriving.
enum class FailureStage { kExchange, kBody };
// As Perform, also telling the caller (when stage is not null) where it failed.
// A separate name, not an overload, so that &Perform stays unambiguous.
Result<HttpResponse> PerformStaged(const HttpRequest& request, FailureStage* stage);

}  // namespace kestro::client
