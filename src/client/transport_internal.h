// Helpers shared by the transports of the different systems; not for use above the transport.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/transport.h"
#include "error.h"

namespace kestro::client::transport_internal {

bool HasHeader(const Headers& headers, std::string_view name);
void RemoveHeader(Headers& headers, std::string_view name);
// Without surrounding spaces, tabs and line ends.
std::string_view Trim(std::string_view s);
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);
// How a failure reads: `Get "URL": what`.
std::string Describe(std::string_view method, std::string_view url, std::string_view what);
// Refuses a header that could smuggle another header or request onto the wire.
Status CheckHeaders(const HttpRequest& request);

bool IsRedirect(long status);

// The trace events of a hop, when the request asks for a trace: the request as it goes out,
// the answer as it came back, and the redirect about to be followed.
void TraceRequest(const HttpRequest& request, std::string_view method, std::string_view url,
                  const Headers& headers, const std::optional<std::string>& body, std::string_view proxy);
void TraceResponse(const HttpRequest& request, const HttpResponse& response, std::string_view statusLine,
                   const Timings& timings);
void TraceRedirect(const HttpRequest& request, long status, std::string_view next);

// Scheme, host and port of a URL in lower case, the port as a number in text and the scheme's
// own when none is written; the host is empty when the URL cannot be parsed.
struct Origin {
  std::string scheme, host, port;
};

// The proxy the environment names for a request to `to`, as libcurl reads it: no_proxy/NO_PROXY
// ("*", or host names matched with their subdomains) first, then http_proxy (lower case only: a
// CGI server sets HTTP_PROXY from a request header) or https_proxy/HTTPS_PROXY by scheme, then
// all_proxy/ALL_PROXY, as `network` holds them. Empty when the request goes direct; no value when
// no variable names a proxy at all: WinHTTP then follows the system's own settings, libcurl goes
// direct. Both transports go by it, so that one rule
// holds on every system and the trace names the proxy actually used.
std::optional<std::string> EnvironmentProxy(const Origin& to, const Network& network);

// Answers larger than these are refused: no answer of the API or release file comes near them,
// and a small compressed answer can inflate to gigabytes.
constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{1} << 20;
std::string BodyTooLarge();

// One request on its way through the redirects it follows; the transports follow them with
// their own code, and this is the part they share.
struct Hop {
  explicit Hop(const HttpRequest& request)
      : method(request.method), url(request.url), headers(request.headers), body(request.body) {}
  std::string method, url;
  Headers headers;
  std::optional<std::string> body;
  int redirects = 0;

  // After a redirect answer with `status` to `next`, whose origin is `to`, makes this the request
  // to send there: 301, 302 and 303 turn anything but GET and HEAD into a GET and drop the body,
  // 307 and 308 repeat it whole. The key goes only to the origin of the first request (`from`):
  // the same scheme, host and port. Fails after ten redirects.
  Status Follow(std::string_view firstMethod, long status, std::string next, const Origin& from,
                const Origin& to);
};

// What one hop brought back: the answer, and where it leads when it is a redirect to follow.
struct HopAnswer {
  HttpResponse response;
  std::string next;  // the Location, resolved against the hop's URL; empty: the answer is final
};

// The loop over the hops of one request, the same for every transport: `send` makes one
// exchange, and a redirect answer is traced and followed by Hop::Follow (`originOf` tells whose
// the next URL is) until an answer is final or a hop fails.
Result<HttpResponse> FollowRedirects(const HttpRequest& request, const Origin& first,
                                     const std::function<Result<HopAnswer>(const Hop&)>& send,
                                     const std::function<Origin(const std::string&)>& originOf);

}  // namespace kestro::client::transport_internal
