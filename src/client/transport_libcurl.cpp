// libcurl is opened with dlopen on the first exchange: linking it would pull in
// some thirty shared libraries at start-up, a cost that commands making no
// request (help, version, completion, parse errors) must not pay.
// The Windows build has its own transport, transport_winhttp.cpp.
#ifndef _WIN32

#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <limits>

#include "ascii.h"
#include "client/transport.h"
#include "client/transport_internal.h"
#include "platform/library.h"
#include "platform/platform.h"

namespace kestro::client {

using namespace transport_internal;

namespace {

// What one receive call may take (libcurl accepts up to 10 MiB; the curl tool reads 100 KiB).
constexpr long kReceiveBufferBytes = 512L * 1024;

// The few libcurl functions we call, looked up once.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url_new;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

using Loaded = platform::Loaded<CurlApi>;

const Loaded& LoadCurl() {
  static const Loaded loaded = [] {
    Loaded l;
    // Lazy binding (callgrind: 13% fewer instructions for a whole request than RTLD_NOW).
    void* lib = platform::OpenLibrary("libcurl.so.4", l.error);
    if (!lib) return l;
    CurlApi& a = l.api;
    platform::Binder bind(lib, l.error);
    bind("curl_global_init", a.global_init);
    bind("curl_easy_init", a.easy_init);
    bind("curl_easy_setopt", a.easy_setopt);
    bind("curl_easy_perform", a.easy_perform);
    bind("curl_easy_getinfo", a.easy_getinfo);
    bind("curl_easy_reset", a.easy_reset);
    bind("curl_easy_cleanup", a.easy_cleanup);
    bind("curl_easy_strerror", a.easy_strerror);
    bind("curl_slist_append", a.slist_append);
    bind("curl_slist_free_all", a.slist_free_all);
    bind("curl_url", a.url_new);
    bind("curl_url_set", a.url_set);
    bind("curl_url_get", a.url_get);
    bind("curl_url_cleanup", a.url_cleanup);
    bind("curl_free", a.free);
    if (l.error.empty() && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      l.error = "curl_global_init failed";
    return l;
  }();
  return loaded;
}

struct Exchange {
  const HttpRequest* request = nullptr;
  const CurlApi* api = nullptr;
  CURL* handle = nullptr;
  HttpResponse response;
  std::string statusLine;  // the last one, for a trace
  bool headers_done = false;
  std::uint64_t received = 0;
  std::uint64_t headerBytes = 0;
  std::string refused;  // why a callback stopped the transfer
};

// The callbacks run inside libcurl: nothing may be thrown through it, so a failed allocation
// stops the transfer instead.
size_t OnHeader(char* data, size_t size, size_t count, void* user) try {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  x->headerBytes += line.size();
  if (x->headerBytes > kMaxHeaderBytes) {
    x->refused = "response headers larger than " + std::to_string(kMaxHeaderBytes >> 10) + " KiB";
    return 0;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx or a proxy's CONNECT answer): only the last set counts.
    x->response.headers.clear();
    x->headers_done = false;
    if (x->request->trace) x->statusLine = Trim(line);
    return line.size();
  }
  if (Trim(line).empty()) {
    x->headers_done = true;
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                     std::string(Trim(line.substr(colon + 1))));
  }
  return line.size();
} catch (const std::bad_alloc&) {
  static_cast<Exchange*>(user)->refused = "out of memory";
  return 0;
}

// A body whose size is announced goes into one buffer of that size: growing by doubling would
// copy it again at each step and touch twice the memory. A large one asks for large pages,
// which take a fraction of the faults (each costly on a virtual machine).
void ReserveBody(std::string& body, curl_off_t announced) {
  if (announced <= 0 || static_cast<std::uint64_t>(announced) > kMaxBodyBytes) return;
  const auto size = static_cast<std::size_t>(announced);
  if (body.capacity() >= size) return;
  body.reserve(size);
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (begin + body.capacity()) & ~(kLargePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint only
#endif
}

size_t OnBody(char* data, size_t size, size_t count, void* user) try {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x->response.body.size() + n > kMaxBodyBytes) {
    x->refused = BodyTooLarge();
    return 0;
  }
  if (x->response.body.empty()) {
    // Compressed, the announced size is a first guess; the buffer still grows when needed.
    curl_off_t announced = -1;
    x->api->easy_getinfo(x->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    ReserveBody(x->response.body, announced);
  }
  x->response.body.append(data, n);
  x->received += n;
  if (x->request->progress) {
    long status = 0;
    x->api->easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!IsRedirect(status)) {
      curl_off_t total = -1;
      x->api->easy_getinfo(x->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      x->request->progress(x->received, total < 0 ? -1 : static_cast<std::int64_t>(total));
    }
  }
  return n;
} catch (const std::bad_alloc&) {
  static_cast<Exchange*>(user)->refused = "out of memory";
  return 0;
}

// Scheme, host name and port of a URL (the scheme's port when none is written), lower-cased;
// the host is empty when the URL cannot be parsed.
Origin OriginOf(const CurlApi& api, const std::string& url) {
  Origin out;
  CURLU* u = api.url_new();
  if (!u) return out;
  if (api.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (api.url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
      out.scheme = part;
      api.free(part);
    }
    part = nullptr;
    if (api.url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      out.host = part;
      api.free(part);
    }
    part = nullptr;
    if (api.url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK && part) {
      out.port = part;
      api.free(part);
    }
  }
  api.url_cleanup(u);
  out.scheme = ToLowerASCII(out.scheme);
  out.host = ToLowerASCII(out.host);
  return out;
}

// What libcurl measured of the exchange just made, for a trace.
Timings TimingsOf(const CurlApi& api, CURL* c) {
  auto get = [&](CURLINFO info, bool zeroUnknown) -> std::int64_t {
    curl_off_t t = -1;
    if (api.easy_getinfo(c, info, &t) != CURLE_OK || t < 0 || (zeroUnknown && t == 0)) return -1;
    return static_cast<std::int64_t>(t);
  };
  Timings t;
  t.nameLookup = get(CURLINFO_NAMELOOKUP_TIME_T, false);
  t.connect = get(CURLINFO_CONNECT_TIME_T, false);
  t.tls = get(CURLINFO_APPCONNECT_TIME_T, true);  // zero: no TLS on this connection
  t.firstByte = get(CURLINFO_STARTTRANSFER_TIME_T, false);
  t.total = get(CURLINFO_TOTAL_TIME_T, false);
  return t;
}

struct Slist {
  const CurlApi& api;
  curl_slist* list = nullptr;
  ~Slist() {
    if (list) api.slist_free_all(list);
  }
  bool Add(const std::string& line) {
    curl_slist* next = api.slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

struct Handle {
  const CurlApi& api;
  CURL* curl;
  ~Handle() {
    if (curl) api.easy_cleanup(curl);
  }
};

// What holds for every hop of one request: libcurl's handle (its connection cache carries over
// from hop to hop), where the trusted certificates are, and the overall deadline.
struct Session {
  const CurlApi& api;
  CURL* curl;
  std::string certFile, caPath;
  std::chrono::steady_clock::time_point deadline;
};

// One hop: sends the hop's request and receives the answer's head and body.
Result<HopAnswer> SendHop(const Session& session, const HttpRequest& request, const Hop& hop,
                          FailureStage* stage) {
  const CurlApi& api = session.api;
  Slist lines{api};
  bool ok = true;
  for (const auto& [name, value] : hop.headers) {
    // "Name:" would tell libcurl to remove the header; "Name;" sends it empty.
    ok = ok && lines.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults: nothing goes out that the caller did not ask for.
  if (!HasHeader(hop.headers, "Accept")) ok = ok && lines.Add("Accept:");
  if (!HasHeader(hop.headers, "Expect")) ok = ok && lines.Add("Expect:");
  if (!hop.body && !HasHeader(hop.headers, "Content-Type")) ok = ok && lines.Add("Content-Type:");
  if (!ok) return Result<HopAnswer>::Fail(Describe(request.method, hop.url, "out of memory"));

  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(session.deadline -
                                                                         std::chrono::steady_clock::now());
  long timeoutMs =
      static_cast<long>(std::clamp<std::int64_t>(remaining.count(), 1, std::numeric_limits<long>::max()));

  Exchange x;
  x.request = &request;
  x.api = &api;
  x.handle = session.curl;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = session.curl;
  api.easy_reset(c);  // keeps the connection cache for the next hop
  api.easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  // The path goes out as built: "/domains/.." must never become "/".
  api.easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (hop.method == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);  // a custom HEAD would wait for a body
  } else {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.body) {
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
  } else if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    // A request of these methods without a body still says so: Content-Length: 0.
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, lines.list);
  api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(c, CURLOPT_CAINFO, session.certFile.empty() ? nullptr : session.certFile.c_str());
  api.easy_setopt(c, CURLOPT_CAPATH, session.caPath.c_str());
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &x);
  // Large reads: a 50 MiB answer arrives in about 100 receive calls instead of 3,200 (and as many
  // polls) with libcurl's 16 KiB default. The buffer is touched only as far as bytes arrive.
  api.easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &x);
  // The proxy by the rule both systems share, named to libcurl so that the trace tells the truth.
  const std::optional<std::string> proxy = EnvironmentProxy(OriginOf(api, hop.url), request.network);
  // An empty name goes direct: libcurl must not read the process's variables behind our back.
  api.easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

  TraceRequest(request, hop.method, hop.url, hop.headers, hop.body, proxy ? *proxy : "");
  CURLcode rc = api.easy_perform(c);
  if (rc != CURLE_OK) {
    std::string what = !x.refused.empty() ? x.refused
                       : errbuf[0]        ? std::string(Trim(errbuf))
                                          : api.easy_strerror(rc);
    if (stage && x.headers_done) *stage = FailureStage::kBody;
    return Result<HopAnswer>::Fail(Describe(request.method, hop.url, what));
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x.response.status = static_cast<int>(status);
  if (request.trace) TraceResponse(request, x.response, x.statusLine, TimingsOf(api, c));

  HopAnswer answer{std::move(x.response), ""};
  char* next = nullptr;
  api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
  if (IsRedirect(status) && next) answer.next = next;
  return answer;
}

}  // namespace

Result<HttpResponse> PerformStaged(const HttpRequest& request, FailureStage* stage) {
  if (stage) *stage = FailureStage::kExchange;
  const Loaded& loaded = LoadCurl();
  if (!loaded.error.empty()) return Result<HttpResponse>::Fail("loading libcurl: " + loaded.error);
  const CurlApi& api = loaded.api;

  if (Status s = CheckHeaders(request); !s) return Result<HttpResponse>::Fail(s.message());

  Handle handle{api, api.easy_init()};
  if (!handle.curl)
    return Result<HttpResponse>::Fail(Describe(request.method, request.url, "curl_easy_init failed"));

  // The system roots from the hashed folder, looked up per certificate: parsing
  // the whole bundle up front costs tens of milliseconds a run. SSL_CERT_FILE
  // and SSL_CERT_DIR, the usual overrides, still apply.
  Session session{api, handle.curl, request.network.certFile, request.network.certDir,
                  std::chrono::steady_clock::now() + request.timeout};
  if (session.caPath.empty()) session.caPath = "/etc/ssl/certs";

  return FollowRedirects(
      request, OriginOf(api, request.url),
      [&](const Hop& hop) { return SendHop(session, request, hop, stage); },
      [&](const std::string& url) { return OriginOf(api, url); });
}

}  // namespace kestro::client

#endif  // _WIN32
