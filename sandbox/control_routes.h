// The sandbox's own routes under /_sandbox/, in one table: the server dispatches by it (its own
// rows, and the Api's to the account's Api), the Api by it, openapi.json describes it and a test
// holds it to the man page. A row is found as the API's routes are: by method and pattern, a
// ":name" segment standing for any non-empty one (any one in the inbox's rows), the first row that
// matches answering.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api.h"
#include "state.h"

namespace kestro::sandbox {

struct ServerCall;      // server_control.h
struct ControlContext;  // routes.h

// Which part of the sandbox answers a row.
enum class ControlLayer {
  // The server's, with what only it has: the account's journal and faults, the accounts, the
  // connection (the stream of changes).
  kServer,
  // The account's Api: its own routes (the reset, the wait), and the platform's (control.cpp),
  // which run under the state's mutex, are counted and carry the change counter.
  kApi,
  // The web inbox's page, its files and the JSON it reads (inbox.cpp), as the platform's routes run.
  kInbox,
};

// What a row answers, as openapi.json describes it.
enum class ControlAnswer {
  kJson,   // JSON
  kBytes,  // other bytes: a download, a page for a frame, a stream
  kPage,   // the inbox page and its files, which the description leaves out
};

using ServerHandler = void (*)(ServerCall& call);
// The Api's own, which take the state's mutex themselves.
using ApiHandler = ApiAnswer (Api::*)(const ApiRequest& request);
// Run under the state's mutex with the request's body parsed (an empty body as {}); nullopt when
// the path names nothing after all (an inbox file that does not exist).
using StateHandler = std::optional<Reply> (*)(State& st, const ApiRequest& r, json* body,
                                              ControlContext& context);

struct ControlRoute {
  std::string_view method, pattern, summary;  // pattern: the whole path, ":" marking a parameter
  ControlLayer layer;
  std::variant<ServerHandler, ApiHandler, StateHandler> handler;
  ControlAnswer answer = ControlAnswer::kJson;
};

// In the man page's order.
std::span<const ControlRoute> ControlRoutes();

// The first row for the method and the path's segments after "_sandbox", or nullptr.
const ControlRoute* FindControlRoute(std::string_view method, const std::vector<std::string>& segments);

}  // namespace kestro::sandbox
