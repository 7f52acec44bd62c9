/*
 * Keeps the control routes in one constant table and finds the row for a request. FindControlRoute
 * walks the table from the top, compares the method, and lets FitsControlPattern compare the path
 * segment by segment; the first row that passes both wins. The rows have static storage, so the
 * span and the row pointers handed out stay valid for the whole run and nobody has to free them.
 * Runnable is evaluated at compile time over the whole table, so a row whose handler does not suit
 * its layer stops the build.
 */
#include "control_routes.h"

#include <algorithm>

#include "routes.h"
#include "server_accounts.h"
#include "server_control.h"
#include "server_faults.h"
#include "server_journal.h"

namespace kestro::sandbox {

namespace {

// Each layer answers with the handlers it knows how to run.
constexpr bool Runnable(const ControlRoute& route) {
  // The Api layer takes two kinds of handler, its own member functions and the state handlers; the
  // other two take one each. A layer added to the enum without a case here falls through to false,
  // and the static_assert then fails as soon as a row uses it.
  switch (route.layer) {
    case ControlLayer::kServer:
      return std::holds_alternative<ServerHandler>(route.handler);
    case ControlLayer::kApi:
      return !std::holds_alternative<ServerHandler>(route.handler);
    case ControlLayer::kInbox:
      return std::holds_alternative<StateHandler>(route.handler);
  }
  return false;
}

// Has no trailing slash, so that what remains of a pattern is either empty or starts with "/".
// Every pattern must begin with this prefix, because it is cut off by length without being
// compared.
constexpr std::string_view kControlPrefix = "/_sandbox";

// Whether the segments after "_sandbox" fit the row's pattern.
bool FitsControlPattern(const ControlRoute& route, const std::vector<std::string>& segments) {
  std::string_view pattern = route.pattern;
  pattern.remove_prefix(kControlPrefix.size());
  // The inbox answers an empty id as one it does not know, in the shape its page reads.
  const bool emptyParameters = route.layer == ControlLayer::kInbox;
  size_t at = 0;
  // Each turn takes one "/part" off the pattern and one segment off the path. "/emails/:id" gives
  // "emails", then ":id". A lone "/" gives one empty part and so fits a single empty segment,
  // while the bare "/_sandbox" never enters the loop and fits no segments at all.
  while (!pattern.empty()) {
    pattern.remove_prefix(1);  // "/"
    const size_t slash = pattern.find('/');
    const std::string_view part = pattern.substr(0, slash);
    // The slash is kept for the next turn to remove. The last part needs its own case, since
    // `substr` throws when given npos as its start.
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
    if (at == segments.size()) return false;
    const std::string& segment = segments[at++];
    // A parameter takes any text but, outside the inbox, not an empty one: {"deliveries", ""} fits
    // no row, whereas {"emails", ""} reaches the inbox's "/emails/:id". A literal part must be
    // equal, case included.
    if (part.starts_with(':') ? segment.empty() && !emptyParameters : part != segment) return false;
  }
  // Segments left over mean a longer path than the pattern: {"clock", "x"} does not fit "/clock".
  return at == segments.size();
}

}  // namespace

std::span<const ControlRoute> ControlRoutes() {
  using enum ControlLayer;
  using enum ControlAnswer;
  // Must stay static, as callers keep pointers into it. Order decides when two patterns fit the
  // same path: a literal row such as "/deliveries/latest" would have to stand above
  // "/deliveries/:id", or it would never be reached.
  static constexpr ControlRoute kControlRoutes[] = {
      {"GET", "/_sandbox/openapi.json", "This description.", kApi, DescribeApi},
      {"GET", "/_sandbox/accounts", "The accounts, each with its id and its key masked.", kServer,
       ListAccounts},
      {"GET", "/_sandbox/requests", "The newest 10,000 requests, keys masked.", kServer, ListRequests},
      {"DELETE", "/_sandbox/requests", "Forget the requests.", kServer, ForgetRequests},
      {"POST", "/_sandbox/faults", "Queue answers for the next requests, or add standing fault rules.",
       kServer, AddFaults},
      {"GET", "/_sandbox/faults", "The fault rules, with how often each fired.", kServer, ListFaults},
      {"DELETE", "/_sandbox/faults", "Forget queued answers and rules.", kServer, ForgetFaults},
      {"GET", "/_sandbox/clock", "The sandbox time.", kApi, ShowClock},
      {"POST", "/_sandbox/clock", "Move the sandbox time forward, or set it.", kApi, AdvanceClock},
      {"GET", "/_sandbox/state", "The whole state, as a seed takes it.", kApi, ShowState},
      {"DELETE", "/_sandbox/state", "Reset everything.", kApi, &Api::Reset},
      {"POST", "/_sandbox/seed", "Add resources from a seed document, all or nothing.", kApi, AddSeed},
      {"GET", "/_sandbox/emails/:id/events", "An e-mail's events.", kApi, ListEmailEvents},
      {"POST", "/_sandbox/emails/:id/events", "Add an event to an e-mail, with data of the test's choosing.",
       kApi, AddEmailEvent},
      {"GET", "/_sandbox/deliveries", "Webhook deliveries, filtered by e-mail, webhook, event or status.",
       kApi, ShowDeliveries},
      {"GET", "/_sandbox/deliveries/:id", "One delivery, with the request of its last attempt.", kApi,
       ShowDelivery},
      {"POST", "/_sandbox/deliveries/:id/retry", "Attempt a delivery again now.", kApi, RetryDelivery},
      {"POST", "/_sandbox/deliveries/:id/replay", "Send a delivery's event again as a new delivery.", kApi,
       ReplayDelivery},
      {"POST", "/_sandbox/inbound", "Receive an e-mail.", kApi, ReceiveInbound},
      {"POST", "/_sandbox/domains/:id/verify", "Verify a domain at once.", kApi, VerifyNow},
      {"GET", "/_sandbox/attachments/:family/:emailId/:id", "An attachment's bytes, as a download.", kApi,
       DownloadAttachment, kBytes},
      {"GET", "/_sandbox/", "The inbox page.", kInbox, InboxPage, kPage},
      {"GET", "/_sandbox/ui/:file", "The inbox page's script and style.", kInbox, InboxFile, kPage},
      {"GET", "/_sandbox", "The inbox page, by its address without the last slash.", kInbox, RedirectToInbox,
       kPage},
      {"GET", "/_sandbox/emails", "The inbox's list of sent or received e-mails.", kInbox, InboxEmails},
      {"GET", "/_sandbox/emails/:id", "One e-mail with its attachments, events and deliveries.", kInbox,
       InboxEmail},
      {"GET", "/_sandbox/emails/:id/html", "An e-mail's HTML under a policy without scripts.", kInbox,
       InboxEmailHtml, kBytes},
      {"GET", "/_sandbox/webhooks", "The webhooks with their deliveries by status, one page.", kInbox,
       InboxWebhooks},
      {"POST", "/_sandbox/webhooks/:id/retry", "Attempt every failed delivery of a webhook again now.", kApi,
       RetryWebhook},
      {"POST", "/_sandbox/webhooks/:id/disable", "Disable a webhook.", kApi, DisableWebhook},
      {"POST", "/_sandbox/webhooks/:id/enable", "Enable a webhook.", kApi, EnableWebhook},
      {"GET", "/_sandbox/events/stream", "Server-sent events, one for each change.", kServer, StreamRoute,
       kBytes},
      {"GET", "/_sandbox/wait", "Hold the request until an e-mail, event or delivery that matches happens.",
       kApi, &Api::Wait},
  };
  static_assert(std::ranges::all_of(kControlRoutes, Runnable));
  return kControlRoutes;
}

const ControlRoute* FindControlRoute(std::string_view method, const std::vector<std::string>& segments) {
  // `route` must be a reference: its address is returned, and that of a loop copy would dangle.
  // Methods are compared exactly, so HEAD does not find a GET row.
  for (const ControlRoute& route : ControlRoutes())
    if (route.method == method && FitsControlPattern(route, segments)) return &route;
  return nullptr;
}

}  // namespace kestro::sandbox
