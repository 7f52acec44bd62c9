/*
 * Lets a request through only when its Host header, stripped of its port, names a loopback host or
 * equals the configured one, and otherwise returns the error body to send.
 */
#include "server_host.h"

#include <httplib.h>  // the system's socket headers on both systems

#include "api.h"
#include "server.h"

namespace kestro::sandbox {

namespace {

// The host part of a Host header: "127.0.0.1:8025" -> "127.0.0.1", "[::1]:8025" -> "::1".
std::string HostName(const std::string& header) {
  // Brackets are handled first, because an IPv6 address has colons of its own.
  if (header.starts_with("[")) return header.substr(1, header.find(']') - 1);
  size_t colon = header.find(':');
  return colon == std::string::npos ? header : header.substr(0, colon);
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<std::string> RefuseHost(const std::string& header, const std::string& configuredHost) {
  std::string name = HostName(header);
  // An empty name is refused even if configuredHost is empty too.
  if (!name.empty() && (IsLoopbackHost(name) || name == configuredHost)) return std::nullopt;
  return ErrorBody(403, "forbidden_host",
                   "The Host header must name a loopback address or the sandbox's --host; this "
                   "refusal protects the sandbox from web pages that rebind a name to 127.0.0.1.");
}

}  // namespace kestro::sandbox
