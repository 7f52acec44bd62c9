// The web inbox's HTTP side that needs more than the state: the refusal of state changes that
// another site asks a visitor's browser to make, and the stream of changes the page listens to.
// The page itself, its files and its JSON routes are inbox.cpp's handlers in the table of control
// routes (control_routes.h).
#pragma once

#include <optional>
#include <string>

#include "api.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kestro::sandbox {

// An error body (status 403) for a state-changing /_sandbox/ request that a browser sent from
// another origin, or without a JSON Content-Type, and for a read of the stream of changes from
// another origin; nullopt lets the request through. Requests without Origin or Sec-Fetch-Site
// (kestro, curl, scripts) always pass.
std::optional<std::string> RefuseCrossSite(const httplib::Request& req, bool tls);

// Answers GET /_sandbox/events/stream with server-sent events, one `data: {"changes":N}` each time
// the state changes (at most four open, the last of them only for a reader its browser marks as
// the inbox's own page); false when the request is something else.
bool StreamChanges(const httplib::Request& req, const std::string& path, Api& api, httplib::Response& res);

}  // namespace kestro::sandbox
