// The pipeline's control step: a /_sandbox/ route, answered by the row of the table of control
// routes (control_routes.h) that its method and path match. The server answers its own rows
// itself, with what only it has (the account's journal and faults, the accounts, the stream of
// changes); the account's Api answers the others. Such a request is never recorded nor answered
// with a fault.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "server_accounts.h"
#include "server_request.h"

namespace kestro::sandbox {

// What a route the server answers itself gets.
struct ServerCall {
  const httplib::Request& req;
  const std::string& body;
  const std::string& path;
  httplib::Response& res;
  Account& account;
  Accounts& accounts;
  std::mutex& mu;  // the server's: guards every account's journal and faults
};

// Answers the control route; `query` without the `account` parameter, `tls` whether the server
// serves HTTPS (a browser's origin then says so).
void AnswerControl(ServerCall& call, const std::map<std::string, std::string>& query, bool tls);

// GET /_sandbox/events/stream.
void StreamRoute(ServerCall& call);

}  // namespace kestro::sandbox
