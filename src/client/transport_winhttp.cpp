// Windows: the exchange through WinHTTP, the system's HTTP client, with the behaviour of the
// libcurl transport: the caller's headers and nothing of the transport's choosing beyond Host,
// Content-Length, Accept-Encoding and Connection; decompression; proxies from the environment
// variables libcurl reads, else from the system settings; certificates checked; redirects
// followed by our own code; one overall time limit; failures worded as libcurl words them.
//
// We decompress with zlib rather than through WinHTTP's own option: that option is missing
// before Windows 8.1 and ignored by Wine, and only the bytes as sent let us tell a body cut short
// from a whole one by its Content-Length.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// winhttp.h needs the definitions of windows.h first.
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ascii.h"
#include "client/transport.h"
#include "client/transport_internal.h"
#include "platform/platform.h"

namespace kestro::client {

using namespace transport_internal;
using platform::Narrow;
using platform::Widen;

namespace {

using Clock = std::chrono::steady_clock;

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

// The parts of an http or https URL.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  INTERNET_PORT port = 0;
  std::string target;     // path and query, at least "/"
  std::string authority;  // as written: host[:port]
};

// Splits an absolute URL; the message says why it cannot, as libcurl would.
Result<Url> ParseUrl(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return Result<Url>::Fail("URL rejected: Bad scheme");
  Url u;
  u.scheme = ToLowerASCII(url.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https")
    return Result<Url>::Fail("Protocol \"" + url.substr(0, colon) + "\" not supported");
  std::string rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  u.authority = rest.substr(0, end);
  std::string target = end == std::string::npos ? "" : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] != '/') target = "/" + target;
  u.target = target;
  std::string hostport = u.authority;
  if (auto at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  std::string port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return Result<Url>::Fail("URL rejected: Bad IPv6 address");
    u.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = hostport.substr(close + 2);
  } else {
    auto c = hostport.rfind(':');
    u.host = hostport.substr(0, c);
    if (c != std::string::npos) port = hostport.substr(c + 1);
  }
  if (u.host.empty()) return Result<Url>::Fail("URL rejected: No host part in the URL");
  u.host = ToLowerASCII(u.host);
  if (port.empty()) {
    u.port = u.scheme == "https" ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  } else {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) > 65535)
      return Result<Url>::Fail("URL rejected: Port number was not a decimal number between 0 and 65535");
    u.port = static_cast<INTERNET_PORT>(std::stoi(port));
  }
  return u;
}

Origin OriginOf(const Url& url) { return Origin{url.scheme, url.host, std::to_string(url.port)}; }

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.erase(0, 3);
    } else if (path.starts_with("./")) {
      path.erase(0, 2);
    } else if (path.starts_with("/./")) {
      path.erase(0, 2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? "/" : path.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path.clear();
    } else {
      auto next = path.find('/', path[0] == '/' ? 1 : 0);
      out += path.substr(0, next);
      path.erase(0, next == std::string::npos ? path.size() : next);
    }
  }
  return out;
}

// Where a Location header leads from the URL that answered with it.
std::string Resolve(const Url& base, const std::string& location) {
  auto colon = location.find(':');
  auto first = location.find_first_of("/?#");
  if (colon != std::string::npos && (first == std::string::npos || colon < first)) return location;
  std::string origin = base.scheme + "://" + base.authority;
  if (location.starts_with("//")) return base.scheme + ":" + location;
  std::string path = base.target, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q);
    path.resize(q);
  }
  if (location.empty()) return origin + base.target;
  if (location[0] == '?') return origin + path + location;
  if (location[0] == '#') return origin + base.target;
  std::string ref = location, refQuery;
  if (auto hash = ref.find('#'); hash != std::string::npos) ref.resize(hash);
  if (auto q = ref.find('?'); q != std::string::npos) {
    refQuery = ref.substr(q);
    ref.resize(q);
  }
  if (ref.empty() || ref[0] != '/') ref = path.substr(0, path.rfind('/') + 1) + ref;
  return origin + RemoveDotSegments(ref) + refQuery;
}

// Details of a failed certificate check, from the status callback.
struct SecureFailure {
  DWORD flags = 0;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info && length >= sizeof(DWORD))
    reinterpret_cast<SecureFailure*>(context)->flags = *static_cast<DWORD*>(info);
}

std::string SecureFailureText(const SecureFailure& failure, const Url& url) {
  DWORD f = failure.flags;
  if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return "SSL: no alternative certificate subject name matches target host name '" + url.host + "'";
  if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    return "SSL certificate problem: certificate has expired";
  if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "SSL certificate problem: certificate revoked";
  if (f & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    return "SSL certificate problem: unable to get local issuer certificate";
  return "SSL connect error";
}

// The failure in libcurl's words where the two agree on what happened.
std::string FailureText(DWORD error, const Url& url, const SecureFailure& secure, Clock::time_point started,
                        std::chrono::milliseconds timeout, std::uint64_t received, bool headersDone) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // Wine passes some socket errors through as they are.
  constexpr DWORD kSocketTimedOut = 10060, kSocketRefused = 10061, kSocketReset = 10054;
  switch (error) {
    case kSocketReset:
      return headersDone ? "Recv failure: Connection reset by peer" : "Empty reply from server";
    case kSocketTimedOut:
    case ERROR_WINHTTP_TIMEOUT:
      return "Operation timed out after " + std::to_string(std::max<std::int64_t>(elapsed, timeout.count())) +
             " milliseconds with " + std::to_string(received) + " bytes received";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host: " + url.host;
    case kSocketRefused:
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Failed to connect to " + url.host + " port " + std::to_string(url.port) + " after " +
             std::to_string(elapsed) + " ms: Couldn't connect to server";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return SecureFailureText(secure, url);
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return headersDone ? "transfer closed with outstanding read data remaining" : "Empty reply from server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return headersDone ? "transfer closed with outstanding read data remaining" : "Weird server reply";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), error, 0,
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? Narrow(std::wstring_view(buffer, n)) : "";
  if (buffer) ::LocalFree(buffer);
  text = std::string(Trim(text));
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text.empty() ? "WinHTTP error " + std::to_string(error) : text;
}

// Undoes a gzip or deflate Content-Encoding; other codings (never asked for) stay as they came.
Result<std::string> Decode(std::string_view coding, const std::string& body) {
  std::string c = ToLowerASCII(std::string(Trim(coding)));
  if (c.empty() || c == "identity" || body.empty()) return body;
  if (c != "gzip" && c != "x-gzip" && c != "deflate") return body;
  // 15 + 32: a zlib or gzip header, told apart by its first bytes. "deflate" is meant to be
  // zlib-wrapped but some servers send it raw (-15).
  for (int windowBits : {15 + 32, -15}) {
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return Result<std::string>::Fail("out of memory");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    char buffer[65536];
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
      if (out.size() > kMaxBodyBytes) {
        inflateEnd(&z);
        return Result<std::string>::Fail(BodyTooLarge());
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended before the stream did
    }
    std::string message = z.msg ? z.msg : "unexpected end of data";
    inflateEnd(&z);
    if (rc == Z_STREAM_END) return out;
    if (windowBits == -15 || c != "deflate")
      return Result<std::string>::Fail("Error while processing content unencoding: " + message);
  }
  return Result<std::string>::Fail("Error while processing content unencoding");
}

// The remaining time for the next blocking step, at least a millisecond.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 1, std::numeric_limits<int>::max()));
}

void SetTimeouts(HINTERNET request, Clock::time_point deadline) {
  int ms = Remaining(deadline);
  ::WinHttpSetTimeouts(request, ms, ms, ms, ms);
  // The wait for the answer's head has a limit of its own (90 seconds unless set).
  DWORD wait = static_cast<DWORD>(ms);
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
}

Headers ParseHeaders(const std::wstring& raw) {
  Headers headers;
  std::string text = Narrow(raw);
  size_t at = text.find("\r\n");  // past the status line
  while (at != std::string::npos && at < text.size()) {
    at += 2;
    size_t end = text.find("\r\n", at);
    std::string_view line =
        std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return headers;
}

// What WinHTTP would do of its own accord is turned off (redirects, cookies, authentication); a
// failed certificate check is told to `secure`.
void SetOptions(HINTERNET req, SecureFailure& secure) {
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  ::WinHttpSetStatusCallback(req, &OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure);
  ::WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
}

// The hop's headers, and Accept-Encoding when the caller did not choose one; the error when
// WinHTTP refuses them, taken before anything else can overwrite it.
DWORD AddHeaders(HINTERNET req, const Hop& hop) {
  std::wstring lines;
  for (const auto& [name, value] : hop.headers) lines += Widen(name) + L": " + Widen(value) + L"\r\n";
  if (!HasHeader(hop.headers, "Accept-Encoding")) lines += L"Accept-Encoding: gzip, deflate\r\n";
  if (!lines.empty() && !::WinHttpAddRequestHeaders(req, lines.c_str(), static_cast<DWORD>(lines.size()),
                                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return ::GetLastError();
  // A POST, PUT or PATCH without a body still says so with Content-Length: 0.
  const bool sendsLength = hop.body || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (sendsLength && (!hop.body || hop.body->empty())) {
    const wchar_t zero[] = L"Content-Length: 0\r\n";
    ::WinHttpAddRequestHeaders(req, zero, static_cast<DWORD>(wcslen(zero)), WINHTTP_ADDREQ_FLAG_ADD_IF_NEW);
  }
  return ERROR_SUCCESS;
}

// The status and headers of the answer received; its status line too when `statusLine` is set
// (for a trace). The error when there is no status.
DWORD ReadHead(HINTERNET req, HttpResponse& response, std::string* statusLine) {
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return ::GetLastError();
  response.status = static_cast<int>(status);
  size = 0;
  ::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (size > 0) {
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                              &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      response.headers = ParseHeaders(raw);
      if (statusLine) *statusLine = Narrow(raw.substr(0, raw.find(L"\r\n")));
    }
  }
  return ERROR_SUCCESS;
}

// WinHTTP speaks to HTTP proxies only, named as host:port; a user name and password in the
// proxy's URL are not used.
Result<std::string> ProxyName(std::string proxy) {
  if (auto scheme = proxy.find("://"); scheme != std::string::npos) {
    if (std::string s = ToLowerASCII(proxy.substr(0, scheme)); s != "http" && s != "https")
      return Result<std::string>::Fail("proxy scheme \"" + s + "\" is not supported: use an http:// proxy");
    proxy.erase(0, scheme + 3);
  }
  if (auto slash = proxy.find('/'); slash != std::string::npos) proxy.resize(slash);
  if (auto at = proxy.rfind('@'); at != std::string::npos) proxy.erase(0, at + 1);
  return proxy;
}

// WinHTTP's sessions of one request, one for each way out its hops take. The proxy is chosen
// when a session is opened (WINHTTP_ACCESS_TYPE_NAMED_PROXY): Wine's WinHTTP ignores a proxy set
// on a request, while both systems honour the session's.
class Sessions {
 public:
  // The session for a proxy (host:port): none for the system's settings (automatic
  // configuration included), empty to go direct. Null when WinHTTP cannot open it.
  HINTERNET For(const std::optional<std::string>& proxy) {
    const std::string key = proxy ? "=" + *proxy : "";
    for (const auto& [name, handle] : open_)
      if (name == key) return handle->h;
    // No agent name: the caller's User-Agent header is the only one that goes out.
    HINTERNET h = nullptr;
    if (!proxy) {
      h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0);
      if (!h)  // before Windows 8.1
        h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
    } else if (proxy->empty()) {
      h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                        0);
    } else {
      // No bypass list: no_proxy has been applied already, by the rule of every system.
      h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, Widen(*proxy).c_str(),
                        WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (h) open_.emplace_back(key, std::make_unique<InternetHandle>(h));
    return h;
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<InternetHandle>>> open_;
};

// What holds for every hop of one request: WinHTTP's sessions, when the request started (a
// failure says how long it took) and the overall deadline.
struct Session {
  Sessions& sessions;
  Clock::time_point started, deadline;
};

// One hop: sends the hop's request and receives the answer's head and body.
Result<HopAnswer> SendHop(const Session& session, const HttpRequest& request, const Hop& hop,
                          FailureStage* stage) {
  auto parsed = ParseUrl(hop.url);
  if (!parsed) return Result<HopAnswer>::Fail(Describe(request.method, hop.url, parsed.message()));
  const Url& target = *parsed;
  const Clock::time_point deadline = session.deadline;
  SecureFailure secure;
  std::uint64_t received = 0;
  bool headersDone = false;
  auto fail = [&](DWORD error) {
    if (stage && headersDone) *stage = FailureStage::kBody;
    return Result<HopAnswer>::Fail(Describe(
        request.method, hop.url,
        FailureText(error, target, secure, session.started, request.timeout, received, headersDone)));
  };
  if (Clock::now() >= deadline) return fail(ERROR_WINHTTP_TIMEOUT);

  const std::optional<std::string> proxy = EnvironmentProxy(OriginOf(target), request.network);
  std::optional<std::string> way = proxy;
  if (proxy && !proxy->empty()) {
    auto name = ProxyName(*proxy);
    if (!name) return Result<HopAnswer>::Fail(Describe(request.method, hop.url, name.message()));
    way = *name;
  }
  HINTERNET sessionHandle = session.sessions.For(way);
  if (!sessionHandle) return fail(::GetLastError());
  InternetHandle connection(::WinHttpConnect(sessionHandle, Widen(target.host).c_str(), target.port, 0));
  if (!connection.h) return fail(::GetLastError());
  // The target goes out as built, already escaped: WinHTTP neither escapes nor rewrites it.
  const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | (target.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
  InternetHandle req(::WinHttpOpenRequest(connection.h, Widen(hop.method).c_str(),
                                          Widen(target.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!req.h) return fail(::GetLastError());

  SetOptions(req.h, secure);
  SetTimeouts(req.h, deadline);
  if (DWORD error = AddHeaders(req.h, hop); error != ERROR_SUCCESS) return fail(error);
  const std::string empty;
  const std::string& payload = hop.body ? *hop.body : empty;
  if (payload.size() > std::numeric_limits<DWORD>::max()) return fail(ERROR_NOT_ENOUGH_MEMORY);
  TraceRequest(request, hop.method, hop.url, hop.headers, hop.body, proxy ? *proxy : "");
  // WinHTTP tells nothing of its timings: the first byte and the total are measured here.
  const Clock::time_point sent = Clock::now();
  auto since = [&sent] {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
  };
  Timings timings;
  std::string statusLine;
  if (!::WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            payload.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(payload.data()),
                            static_cast<DWORD>(payload.size()), static_cast<DWORD>(payload.size()), 0))
    return fail(::GetLastError());
  SetTimeouts(req.h, deadline);
  if (!::WinHttpReceiveResponse(req.h, nullptr)) return fail(::GetLastError());
  headersDone = true;
  timings.firstByte = since();

  HopAnswer answer;
  HttpResponse& response = answer.response;
  if (DWORD error = ReadHead(req.h, response, request.trace ? &statusLine : nullptr); error != ERROR_SUCCESS)
    return fail(error);
  const DWORD status = static_cast<DWORD>(response.status);

  const std::string location = response.Header("Location");
  const bool redirect = IsRedirect(status) && !location.empty();
  std::int64_t total = -1;
  if (std::string length = response.Header("Content-Length"); !length.empty()) {
    char* end = nullptr;
    long long n = std::strtoll(length.c_str(), &end, 10);
    if (end && *end == '\0' && n >= 0) total = n;
  }
  if (hop.method != "HEAD") {
    char buffer[65536];
    for (;;) {
      if (Clock::now() >= deadline) return fail(ERROR_WINHTTP_TIMEOUT);
      SetTimeouts(req.h, deadline);
      DWORD n = 0;
      if (!::WinHttpReadData(req.h, buffer, sizeof buffer, &n)) return fail(::GetLastError());
      if (n == 0) break;
      if (response.body.size() + n > kMaxBodyBytes) {
        if (stage) *stage = FailureStage::kBody;
        return Result<HopAnswer>::Fail(Describe(request.method, hop.url, BodyTooLarge()));
      }
      response.body.append(buffer, n);
      received += n;
      if (request.progress && !redirect) request.progress(received, total);
    }
    // The connection closed before the whole body came.
    if (total >= 0 && received < static_cast<std::uint64_t>(total)) {
      if (stage) *stage = FailureStage::kBody;
      return Result<HopAnswer>::Fail(
          Describe(request.method, hop.url,
                   "transfer closed with " + std::to_string(static_cast<std::uint64_t>(total) - received) +
                       " bytes remaining to read"));
    }
  }
  if (!redirect) {
    // Only the final answer is decoded: a redirect's body is never used.
    auto decoded = Decode(response.Header("Content-Encoding"), response.body);
    if (!decoded) {
      if (stage) *stage = FailureStage::kBody;
      return Result<HopAnswer>::Fail(Describe(request.method, hop.url, decoded.message()));
    }
    response.body = std::move(*decoded);
  }
  timings.total = since();
  TraceResponse(request, response, statusLine, timings);
  if (redirect) answer.next = Resolve(target, location);
  return answer;
}

}  // namespace

Result<HttpResponse> PerformStaged(const HttpRequest& request, FailureStage* stage) {
  if (stage) *stage = FailureStage::kExchange;
  if (Status s = CheckHeaders(request); !s) return Result<HttpResponse>::Fail(s.message());

  const Clock::time_point started = Clock::now();
  auto first = ParseUrl(request.url);
  if (!first) return Result<HttpResponse>::Fail(Describe(request.method, request.url, first.message()));

  Sessions sessions;
  const Session hops{sessions, started, started + request.timeout};
  auto originOf = [](const std::string& url) {
    auto u = ParseUrl(url);
    return u ? OriginOf(*u) : Origin{};
  };
  return FollowRedirects(
      request, OriginOf(*first), [&](const Hop& hop) { return SendHop(hops, request, hop, stage); },
      originOf);
}

}  // namespace kestro::client

#endif  // _WIN32
