// Helpers shared by the transports of the different systems; not for use above the transport.
#pragma once

#include <string>
#include <string_view>

#include "client/transport.h"
#include "error.h"

namespace kestro::client::transport_internal {

bool EqualsFold(std::string_view a, std::string_view b);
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

}  // namespace kestro::client::transport_internal
