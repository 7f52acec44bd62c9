#include "cmd/trace.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "ascii.h"
#include "client/client.h"
#include "cmd/env.h"
#include "config/config.h"
#include "platform/platform.h"

namespace kestro::cmd {

namespace {

// A response body longer than this is shown cut, with its full size: enough to see what a
// server meant, without flooding the console with a large list.
constexpr std::size_t kBodyLimit = 64 * 1024;

}  // namespace

// The key, and its percent-escaped forms, masked as `configure --show` masks it.
std::string MaskKeyIn(std::string text, std::string_view key) {
  return client::MaskKeyIn(std::move(text), key, config::MaskKey(key));
}

namespace {

std::string Milliseconds(std::int64_t micros) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld ms", static_cast<long long>(micros / 1000),
                static_cast<long long>(micros % 1000));
  return buf;
}

// A proxy's URL without the user name and password it may carry.
std::string ProxyShown(std::string_view proxy) {
  const std::size_t scheme = proxy.find("://");
  const std::size_t hostAt = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = proxy.find('@', hostAt);
  if (at == std::string_view::npos || proxy.find('/', hostAt) < at) return std::string(proxy);
  return std::string(proxy.substr(0, hostAt)) + std::string(proxy.substr(at + 1));
}

class Trace {
 public:
  Trace(std::ostream& err, std::string key) : err_(err), key_(std::move(key)) {}

  void operator()(const client::TraceEvent& e) {
    using Kind = client::TraceEvent::Kind;
    switch (e.kind) {
      case Kind::kRequest:
        Line("* " + std::string(e.method) + " " + std::string(e.url));
        if (!e.proxy.empty()) Line("* through proxy " + ProxyShown(e.proxy));
        Headers('>', *e.headers, true);
        if (e.body) Body('>', *e.body);
        break;
      case Kind::kResponse:
        Line("< " + (e.statusLine.empty() ? "HTTP " + std::to_string(e.status) : std::string(e.statusLine)));
        Headers('<', *e.headers, false);
        Body('<', *e.body);
        Timings(e.timings);
        break;
      case Kind::kRedirect:
        Line("* redirect (" + std::to_string(e.status) + ") to " + std::string(e.url));
        break;
      case Kind::kRetry:
        Line("* rate limited (" + std::to_string(e.status) + "): waiting " + client::FormatSeconds(e.wait) +
             " before attempt " + std::to_string(e.attempt) + " of 4");
        break;
    }
    err_.flush();
  }

 private:
  void Line(std::string_view text) { err_ << TraceLine(text, key_) << '\n'; }

  void Headers(char prefix, const client::Headers& headers, bool sent) {
    for (const auto& [name, value] : headers) {
      std::string shown = value;
      // The one place the key is sent: masked as a whole, whatever it looks like.
      if (sent && EqualFoldASCII(name, "Authorization")) {
        constexpr std::string_view kBearer = "Bearer ";
        shown = value.rfind(kBearer, 0) == 0
                    ? std::string(kBearer) + config::MaskKey(value.substr(kBearer.size()))
                    : config::MaskKey(value);
      }
      Line(std::string(1, prefix) + " " + name + ": " + shown);
    }
  }

  // After an empty line, as on the wire; the key is masked in the whole body before it is
  // cut, so that no cut can leave part of it.
  void Body(char prefix, const std::string& body) {
    if (body.empty()) return;
    const std::string p(1, prefix);
    std::string text = MaskKeyIn(body.substr(0, kBodyLimit + key_.size()), key_);
    const bool cut = body.size() > kBodyLimit;
    if (text.size() > kBodyLimit) text.resize(kBodyLimit);
    Line(p);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      Line(p + " " + text.substr(at, nl - at));
      at = nl + 1;
    }
    if (cut)
      Line("* body cut at " + std::to_string(kBodyLimit) + " of " + std::to_string(body.size()) + " bytes");
  }

  void Timings(const client::Timings& t) {
    std::string out;
    auto add = [&](const char* name, std::int64_t micros) {
      if (micros < 0) return;
      out += (out.empty() ? "" : ", ") + std::string(name) + " " + Milliseconds(micros);
    };
    add("name lookup", t.nameLookup);
    add("connect", t.connect);
    add("TLS", t.tls);
    add("first byte", t.firstByte);
    add("total", t.total);
    if (!out.empty()) Line("* timings: " + out);
  }

  std::ostream& err_;
  std::string key_;
};

}  // namespace

bool TraceWanted(const std::optional<std::string>& value) {
  return value && (EqualFoldASCII(*value, "api") || *value == "1" || EqualFoldASCII(*value, "true"));
}

std::string TraceLine(std::string_view line, std::string_view apiKey) {
  return MaskKeyIn(std::string(line), apiKey);
}

client::TraceSink NewTrace(std::ostream& err, std::string apiKey) {
  auto trace = std::make_shared<Trace>(err, std::move(apiKey));
  return [trace](const client::TraceEvent& e) { (*trace)(e); };
}

client::TraceSink UpdaterTrace(cli::Command& c, const Env& env) {
  if (!TraceWanted(env.variable("KESTRO_DEBUG"))) return {};
  return NewTrace(c.err(), "");
}

}  // namespace kestro::cmd
