// The pipeline's first step: a request whose Host header names neither a loopback address nor the
// sandbox's --host is refused, so that a web page that rebinds a name to 127.0.0.1 reaches nothing.
#pragma once

#include <optional>
#include <string>

namespace kestro::sandbox {

// The error body (status 403) for a request with this Host header; nullopt lets it through.
std::optional<std::string> RefuseHost(const std::string& header, const std::string& configuredHost);

}  // namespace kestro::sandbox
