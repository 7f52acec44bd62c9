#include "client/client.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "ascii.h"

namespace kestro::client {

namespace {

constexpr int kLastAttempt = 3;
// A server that asks for a longer wait is not waited for: its 429 is the answer.
constexpr std::int64_t kMaxRetryWaitSeconds = 60;
constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

template <class Keep>
std::string Escape(std::string_view value, Keep keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The text in double quotes with backslash escapes, so a control character in
// a bad URL shows up instead of acting on the terminal.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
      case '\\':
        out += '\\';
        out += ch;
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
    }
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    out += "\\x";
    out += LowerASCII(kHex[c >> 4]);
    out += LowerASCII(kHex[c & 15]);
  }
  return out + "\"";
}

// What is wrong with the host and port of an absolute URL, found before any exchange so
// that a mistyped base URL reads as a request that could not be built ("http://[::1").
std::string AuthorityProblem(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0) return "missing protocol scheme";
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return "";
  for (size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";  // not a scheme: a relative reference, which the exchange refuses
  }
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    port = authority.substr(close + 1);
    if (!port.empty() && port[0] != ':') return "invalid port " + Quote(port) + " after host";
  } else if (size_t last = authority.rfind(':'); last != std::string_view::npos) {
    port = authority.substr(last);
  }
  for (size_t i = 1; i < port.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(port[i])))
      return "invalid port " + Quote(port) + " after host";
  return "";
}

// What makes a request impossible to build; empty when it can be sent.
std::string RequestProblem(std::string_view method, std::string_view url) {
  bool token = !method.empty();
  for (unsigned char c : method)
    token = token && (IsAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                        std::string_view::npos);
  if (!token) return "invalid method " + Quote(method);
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return "parse " + Quote(url) + ": invalid control character in URL";
    if (url[i] == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])))
      return "parse " + Quote(url) + ": invalid URL escape " + Quote(url.substr(i, 3));
  }
  if (std::string problem = AuthorityProblem(url); !problem.empty())
    return "parse " + Quote(url) + ": " + problem;
  return "";
}

}  // namespace

Status CheckPathValues(const std::map<std::string, std::string>& pathParams) {
  // Each value is one segment of the path. "." and ".." would be read as a step within the
  // path, so `domains delete ..` would act on another resource; no identifier is either.
  for (const auto& [name, value] : pathParams) {
    if (value == "." || value == "..")
      return Status::Fail("invalid argument " + Quote(value) + ": \".\" and \"..\" cannot name a resource");
  }
  return Status::Ok();
}

namespace {

void Wait(const Client& c, std::int64_t seconds) {
  if (seconds <= 0) return;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  c.sleep(std::chrono::milliseconds(std::min(seconds, kMaxSeconds) * 1000));
}

// Sends the request, repeating it while the answer is 429, at most four times
// in all. Every attempt sends the whole body again.
Result<std::string> doWithRetry(const Client& c, const HttpRequest& request) {
  for (int attempt = 0;; ++attempt) {
    FailureStage stage = FailureStage::kExchange;
    Result<HttpResponse> sent = c.perform(request, &stage);
    if (!sent) {
      if (stage == FailureStage::kBody)
        return Result<std::string>::Fail("reading response: " + sent.message());
      return Result<std::string>::Fail("request failed: " + sent.message());
    }
    HttpResponse& response = *sent;
    if (response.status >= 200 && response.status <= 299) return std::move(response.body);
    const std::int64_t delay = response.status == 429 ? retryDelay(response, attempt) : 0;
    if (response.status == 429 && attempt < kLastAttempt && delay <= kMaxRetryWaitSeconds) {
      if (c.rateLimited) c.rateLimited(delay);
      if (c.trace) {
        TraceEvent e;
        e.kind = TraceEvent::Kind::kRetry;
        e.status = response.status;
        e.wait = delay;
        e.attempt = attempt + 2;
        c.trace(e);
      }
      Wait(c, delay);
      continue;
    }
    return Status::Refused("request failed with status " + std::to_string(response.status),
                           {response.status, std::move(response.body)});
  }
}

}  // namespace

Client New(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout,
           std::function<Result<HttpResponse>(const HttpRequest&, FailureStage*)> perform,
           std::function<void(std::chrono::milliseconds)> sleep) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  Client c;
  c.baseURL = std::move(baseURL);
  c.apiKey = std::move(apiKey);
  c.timeout = timeout;
  c.perform = std::move(perform);
  c.sleep = std::move(sleep);
  return c;
}

std::string PathEscape(std::string_view value) {
  return Escape(
      value,
      [](unsigned char c) {
        return IsAlnum(c) ||
               std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
      },
      false);
}

std::string QueryEscape(std::string_view value) {
  return Escape(
      value, [](unsigned char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; },
      true);
}

std::string QueryEncode(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [name, value] : query) {  // std::map: byte order of the names
    if (value.empty()) continue;
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

std::string SubstitutePath(std::string_view pathTemplate,
                           const std::map<std::string, std::string>& pathParams) {
  // One pass over the template: text that has been put in is never searched
  // again, so a value holding ":name" cannot rewrite the rest of the path.
  std::string path;
  for (size_t i = 0; i < pathTemplate.size();) {
    char c = pathTemplate[i];
    const std::string* best = nullptr;
    size_t bestLen = 0;
    if (c == ':') {
      std::string_view rest = pathTemplate.substr(i + 1);
      for (const auto& [name, value] : pathParams) {
        // The longest name wins: ":email_id" is not ":email" followed by "_id".
        if (rest.substr(0, name.size()) == name && name.size() + 1 > bestLen) {
          best = &value;
          bestLen = name.size() + 1;
        }
      }
    }
    if (best != nullptr) {
      path += PathEscape(*best);
      i += bestLen;
    } else {
      path += c;
      ++i;
    }
  }
  return path;
}

std::int64_t retryDelay(const HttpResponse& response, int attempt) {
  const std::string v = response.Header("Retry-After");
  if (!v.empty()) {
    bool negative = false;
    std::string_view digits = v;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    bool valid = !digits.empty();
    // Accumulated as a negative number so that the most negative value fits too.
    std::int64_t n = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char ch : digits) {
      if (ch < '0' || ch > '9' || n < kMin / 10 || n * 10 < kMin + (ch - '0')) {
        valid = false;  // text, a fraction, or out of range
        break;
      }
      n = n * 10 - (ch - '0');
    }
    if (valid && (negative || n != kMin)) return negative ? n : -n;
  }
  return std::int64_t{1} << attempt;
}

std::string FormatSeconds(std::int64_t seconds) {
  std::string out = seconds < 0 ? "-" : "";
  std::uint64_t s =
      seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  return out + std::to_string(s % 60) + "s";
}

namespace {
void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}
}  // namespace

std::string MaskKeyIn(std::string text, std::string_view key, std::string_view shown) {
  if (key.empty()) return text;
  ReplaceAll(text, key, shown);
  for (const std::string& escaped : {PathEscape(key), QueryEscape(key)})
    if (escaped != key) ReplaceAll(text, escaped, shown);
  return text;
}

Result<std::string> Request(const Client& c, const ApiRequest& call) {
  if (Status s = CheckPathValues(call.params); !s) return s;
  HttpRequest request;
  request.method = call.method;
  request.url = c.baseURL + SubstitutePath(call.path, call.params);
  std::string encoded = QueryEncode(call.query);
  if (!encoded.empty()) request.url += "?" + encoded;
  if (std::string problem = RequestProblem(call.method, request.url); !problem.empty())
    return Result<std::string>::Fail("creating request: " + problem);

  if (!c.apiKey.empty()) request.headers.emplace_back("Authorization", "Bearer " + c.apiKey);
  request.headers.emplace_back("User-Agent", "kestro-cli");
  if (call.body) request.headers.emplace_back("Content-Type", "application/json");
  request.headers.insert(request.headers.end(), call.headers.begin(), call.headers.end());
  request.body = call.body;
  request.timeout = c.timeout;
  request.trace = c.trace;
  request.network = c.network;
  Result<std::string> answer = doWithRetry(c, request);
  if (answer || answer.kind() == ErrorKind::kHttpStatus) return answer;
  return Status::Fail(MaskKeyIn(answer.message(), c.apiKey, c.apiKeyShown), answer.kind());
}

}  // namespace kestro::client
