// Webhooks: what their endpoint, secret and status may be. Create, update and delete are the
// generic handlers; the deliveries are in delivery.cpp.
//
// An endpoint must be a URL the delivery thread can call, and never the sandbox itself: a webhook
// at the sandbox's own /_sandbox/emails/ID/events, subscribed to the event that route adds,
// would deliver to itself as fast as it can and grow the state without end.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cstdint>

#include "ascii.h"
#include "delivery.h"
#include "routes.h"

namespace kestro::sandbox {

namespace {

struct Url {
  std::string host;  // lower case, without brackets or trailing dots
  int port = 0;      // the scheme's own when none is written
};

// "http(s)://host[:port][/path][?query]", as the delivery thread can call it; nullopt for
// anything else: another scheme, no host, user information, a blank or control character.
std::optional<Url> ParseHttpUrl(std::string_view text) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return std::nullopt;
  Url url;
  if (text.starts_with("http://")) {
    url.port = 80;
    text.remove_prefix(7);
  } else if (text.starts_with("https://")) {
    url.port = 443;
    text.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold an IPv6 address
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port) {
    if (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    url.port = std::stoi(std::string(*port));
    if (url.port < 1 || url.port > 65535) return std::nullopt;
  }
  url.host = ToLowerASCII(host);
  while (!url.host.empty() && url.host.back() == '.') url.host.pop_back();
  if (url.host.empty()) return std::nullopt;
  return url;
}

// An IPv4 address in any form the system's resolver takes for one ("127.0.0.1", "127.1",
// "0x7f.1", "2130706433"): one to four parts, each decimal, octal with a leading 0, or hex.
std::optional<std::uint32_t> ParseIpv4(const std::string& text) {
  std::uint64_t parts[4];
  size_t count = 0, at = 0;
  while (true) {
    if (count == 4 || at >= text.size()) return std::nullopt;
    int base = 10;
    if (text.compare(at, 2, "0x") == 0) {
      base = 16;
      at += 2;
    } else if (text[at] == '0' && at + 1 < text.size() && text[at + 1] != '.') {
      base = 8;
      ++at;
    }
    std::uint64_t value = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] != '.'; ++at, ++digits) {
      int digit = std::isdigit(static_cast<unsigned char>(text[at])) ? text[at] - '0'
                  : base == 16 && std::isxdigit(static_cast<unsigned char>(text[at]))
                      ? LowerASCII(text[at]) - 'a' + 10
                      : 99;
      if (digit >= base) return std::nullopt;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (digits == 0 && base != 8) return std::nullopt;
    parts[count++] = value;
    if (at == text.size()) break;
    ++at;  // the dot
  }
  std::uint32_t address = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const std::uint64_t room = count == 1 ? 0xFFFFFFFFu : (std::uint64_t{1} << (8 * (5 - count))) - 1;
  if (parts[count - 1] > room) return std::nullopt;
  return address | static_cast<std::uint32_t>(parts[count - 1]);
}

// 127.0.0.0/8, and 0.0.0.0/8, which the system connects to this machine too.
bool LocalIpv4(std::uint32_t address) { return address >> 24 == 127 || address >> 24 == 0; }

// Whether a connection to this host stays on this machine: the loopback names and addresses in
// every spelling, the unspecified addresses, and IPv4 ones inside IPv6.
bool LocalHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "ip6-localhost" ||
      host == "ip6-loopback")
    return true;
  if (auto v4 = ParseIpv4(host)) return LocalIpv4(*v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&v6);
  if (!std::all_of(b, b + 10, [](unsigned char c) { return c == 0; })) return false;
  if (!(b[10] == 0xff && b[11] == 0xff) && !(b[10] == 0 && b[11] == 0)) return false;
  // ::ffff:a.b.c.d and ::a.b.c.d carry an IPv4 address; ::1 and :: are among the latter.
  return LocalIpv4(static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
                   static_cast<std::uint32_t>(b[14]) << 8 | b[15]);
}

}  // namespace

std::optional<std::string> EndpointProblem(const State& st, const json& value, const std::string& path) {
  std::optional<Url> url = ParseHttpUrl(value.get_ref<const std::string&>());
  if (!url) return "The `" + path + "` field must be an absolute http or https URL with a host.";
  std::optional<Url> own = ParseHttpUrl(st.baseUrl);
  if (own && url->port == own->port && (LocalHost(url->host) || url->host == own->host))
    return "The `" + path + "` field names the sandbox itself (" + st.baseUrl +
           "); a webhook there would deliver to itself without end.";
  return std::nullopt;
}

std::optional<std::string> SecretProblem(const State&, const json& value, const std::string& path) {
  if (UsableSecret(value.get_ref<const std::string&>())) return std::nullopt;
  return "The `" + path + "` field must be whsec_ followed by base64.";
}

std::optional<std::string> WebhookStatusProblem(const State&, const json& value, const std::string& path) {
  if (value == "enabled" || value == "disabled") return std::nullopt;
  return "The `" + path + "` field must be enabled or disabled.";
}

}  // namespace kestro::sandbox
