// What both transports share: header checks, the wording of failures, and the response's
// header look-up. Each system's transport (libcurl, WinHTTP) includes the internal header.
#include <algorithm>
#include <cctype>

#include "ascii.h"
#include "client/transport.h"
#include "client/transport_internal.h"
#include "platform/platform.h"

namespace kestro::client {

namespace transport_internal {

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFoldASCII(h.first, name); });
}

// Removes each header of that name, not just the first, so a repeated Authorization leaves no copy
// behind.
void RemoveHeader(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFoldASCII(h.first, name); });
}

// The result is a view into the argument and must not outlive it. Line ends are cut only at the
// back, so a bare "\r\n" comes out empty, which is how the end of a response head is recognised.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header name is an RFC 9110 token; a value holds no control character but
// tab. Anything else could smuggle a second header or request onto the wire.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // Read as unsigned char because std::isalnum is undefined for the negative values a plain char
  // can hold.
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as below 0x20; this way UTF-8 text passes. An empty value passes too.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// How the failure reads, naming the method ("Get", "Post") and the URL.
std::string Describe(std::string_view method, std::string_view url, std::string_view what) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op + " \"" + std::string(url) + "\": " + std::string(what);
}

// Stops at the first bad header. The name is checked before the value, so the message about a
// value quotes a name already known to be valid.
Status CheckHeaders(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderName(name))
      return Status::Fail(
          Describe(request.method, request.url, "invalid header field name \"" + name + "\""));
    if (!ValidHeaderValue(value))  // never quote the value: it may be the API key
      return Status::Fail(
          Describe(request.method, request.url, "invalid header field value for \"" + name + "\""));
  }
  return Status::Ok();
}

std::string BodyTooLarge() {
  // The shift turns bytes back into MiB: 256 << 20 reads as 256.
  return "response body larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB";
}

}  // namespace transport_internal

Network NetworkFrom(const platform::Variables& variables) {
  // The lower-case name wins. A variable set to nothing counts as unset, so an empty https_proxy
  // still lets HTTPS_PROXY apply; a null upper name means there is no second spelling to try.
  auto get = [&](const char* lower, const char* upper) {
    std::string v = variables(lower).value_or("");
    if (v.empty() && upper) v = variables(upper).value_or("");
    return v;
  };
  return {.httpProxy = get("http_proxy", nullptr),
          .httpsProxy = get("https_proxy", "HTTPS_PROXY"),
          .allProxy = get("all_proxy", "ALL_PROXY"),
          .noProxy = get("no_proxy", "NO_PROXY"),
          .certFile = get("SSL_CERT_FILE", nullptr),
          .certDir = get("SSL_CERT_DIR", nullptr)};
}

namespace transport_internal {

std::optional<std::string> EnvironmentProxy(const Origin& to, const Network& network) {
  std::string proxy = to.scheme == "https" ? network.httpsProxy : network.httpProxy;
  if (proxy.empty()) proxy = network.allProxy;
  // Decided before no_proxy is read: with NO_PROXY=* and no proxy named, the answer is no value
  // rather than the empty string that means direct.
  if (proxy.empty()) return std::nullopt;
  const std::string& noProxy = network.noProxy;
  if (Trim(noProxy) == "*") return "";
  // Walks the comma-separated entries. The last one has no comma, so its end is the end of the
  // text and the next start lies one past it, which ends the loop.
  for (size_t at = 0; at <= noProxy.size();) {
    size_t comma = noProxy.find(',', at);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = ToLowerASCII(std::string(Trim(std::string_view(noProxy).substr(at, comma - at))));
    at = comma + 1;
    // ".example.com" and "example.com" mean the same; blank entries, as in "a,,b", are skipped
    // because an empty suffix would match too much.
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    // A suffix counts only at a label boundary. For api.example.com, "example.com" leaves a '.' at
    // index 3 and matches; "le.com" leaves a 'p' at index 8 and does not. The entry was
    // lower-cased above, so the host must arrive in lower case.
    if (to.host == entry || (to.host.size() > entry.size() && to.host.ends_with(entry) &&
                             to.host[to.host.size() - entry.size() - 1] == '.'))
      return "";
  }
  return proxy;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void TraceRequest(const HttpRequest& request, std::string_view method, std::string_view url,
                  const Headers& headers, const std::optional<std::string>& body, std::string_view proxy) {
  if (!request.trace) return;
  // The event holds only views and pointers to the caller's data, so a sink that wants to keep
  // anything must copy it before it returns.
  TraceEvent e;
  e.kind = TraceEvent::Kind::kRequest;
  e.method = method;
  e.url = url;
  e.proxy = proxy;
  e.headers = &headers;
  // Null means no body at all; a body that is present but empty still gets a pointer.
  e.body = body ? &*body : nullptr;
  request.trace(e);
}

void TraceResponse(const HttpRequest& request, const HttpResponse& response, std::string_view statusLine,
                   const Timings& timings) {
  if (!request.trace) return;
  TraceEvent e;
  e.kind = TraceEvent::Kind::kResponse;
  e.status = response.status;
  e.statusLine = statusLine;
  e.headers = &response.headers;
  e.body = &response.body;
  e.timings = timings;
  request.trace(e);
}

void TraceRedirect(const HttpRequest& request, long status, std::string_view next) {
  if (!request.trace) return;
  TraceEvent e;
  e.kind = TraceEvent::Kind::kRedirect;
  e.status = static_cast<int>(status);
  e.url = next;
  request.trace(e);
}

Status Hop::Follow(std::string_view firstMethod, long status, std::string next, const Origin& from,
                   const Origin& to) {
  // Tested before counting, so ten redirects are followed and the eleventh fails. url is not yet
  // replaced, so the message names the address that sent it.
  if (redirects == 10) return Status::Fail(Describe(firstMethod, url, "stopped after 10 redirects"));
  ++redirects;
  url = std::move(next);
  if (status == 301 || status == 302 || status == 303) {
    if (method != "GET" && method != "HEAD") method = "GET";
    // Content-Type described the dropped body, so it goes too. A POST with a body answered by 302
    // becomes a GET with neither; a GET keeps its method but loses any body.
    if (body) {
      body.reset();
      RemoveHeader(headers, "Content-Type");
    }
  }
  // Compared with the first request's origin, not the previous hop's. Once removed, the header
  // stays off for later hops, even back at the first origin. An unparsable URL has an empty host
  // and counts as foreign; without that test, two such origins could compare equal.
  if (to.host.empty() || to.host != from.host || to.scheme != from.scheme || to.port != from.port)
    RemoveHeader(headers, "Authorization");
  return Status::Ok();
}

Result<HttpResponse> FollowRedirects(const HttpRequest& request, const Origin& first,
                                     const std::function<Result<HopAnswer>(const Hop&)>& send,
                                     const std::function<Origin(const std::string&)>& originOf) {
  // The hop works on its own copy, so redirects change method, headers and body there while the
  // request stays as the caller gave it.
  Hop hop(request);
  for (;;) {
    Result<HopAnswer> answer = send(hop);
    if (!answer) return answer.status();
    // An empty next ends the loop whatever the status, so a redirect status that leads nowhere is
    // returned as an ordinary response.
    if (answer->next.empty()) return std::move(answer->response);
    const long status = answer->response.status;
    TraceRedirect(request, status, answer->next);
    // Worked out before Follow, which moves next away and overwrites hop.url; the https check
    // below needs both as they are now.
    const Origin to = originOf(answer->next);
    // Whatever the answer asks, what was meant for TLS never goes out in the clear: neither the
    // body a 307 would repeat nor anything else.
    if (to.scheme == "http" && originOf(hop.url).scheme == "https")
      return Result<HttpResponse>::Fail(
          Describe(request.method, hop.url, "refused a redirect from https to http (" + answer->next + ")"));
    if (Status s = hop.Follow(request.method, status, std::move(answer->next), first, to); !s)
      return Result<HttpResponse>::Fail(s.message());
  }
}

}  // namespace transport_internal

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return v;
  return "";
}

Result<HttpResponse> Perform(const HttpRequest& request) { return PerformStaged(request, nullptr); }

}  // namespace kestro::client
