// The handlers of each resource group, as the route table in api.cpp names them.
#pragma once

#include <variant>

#include "handler_kit.h"
#include "state.h"

namespace kestro::sandbox {

// The bodies of the routes that are no family's create or update (families.cpp).
extern const std::span<const Member> kBatchBody, kBroadcastSendBody, kContactTopicsBody, kClockBody,
    kManualEventBody, kReplayBody;

// A row of the API's route table as its description (openapi.cpp) shows it: the body its handler
// checks with CheckMembers at `mode`, and the members a create must carry.
struct RouteDoc {
  std::string_view method, pattern, family;  // pattern: ":" marks a path parameter
  std::span<const Member> body;
  unsigned mode = 0;
  std::vector<std::string_view> required;
};
std::vector<RouteDoc> ApiRoutes();  // api.cpp, in the table's order

// openapi.cpp: the OpenAPI 3.1 description of the API and of the /_sandbox/ routes
// (control_routes.h), served at GET /_sandbox/openapi.json.
json OpenApiDocument(const std::string& baseUrl);

// emails.cpp
Reply SendEmail(State& st, Call& c);
Reply SendBatch(State& st, Call& c);
Reply UpdateEmail(State& st, Call& c);
Reply CancelEmail(State& st, Call& c);
Reply ListAttachments(State& st, Call& c);
Reply GetAttachment(State& st, Call& c);
// The sandbox's inbound mail: {"from","to","subject","html","text","headers","attachments"}.
Reply ReceiveEmail(State& st, json body);
// An e-mail an SMTP client sent, `body` made from it by ReadMessage (mime.h): checked and stored
// as POST /emails does, with "source": "smtp" and the message itself kept as its "raw" download.
Reply SendSmtpEmail(State& st, json body, const std::string& raw);
// Stores attachments given as {"filename","content" (base64),"content_type" or "contentType"} with
// their content kept aside for the download link each gets.
json StoreAttachments(State& st, const std::string& family, const std::string& emailId, const json& given);
// An attachment's stored record and bytes; nullopt when the e-mail or the attachment is unknown.
std::optional<std::pair<json, std::string>> AttachmentContent(State& st, const std::string& family,
                                                              const std::string& emailId,
                                                              const std::string& attachmentId);
// Checks of the member tables: an address or a list of at most 50, each "a@example.com" or
// "Name <a@example.com>"; base64 as the decoder takes it.
std::optional<std::string> AddressesProblem(const State& st, const json& value, const std::string& path);
std::optional<std::string> Base64Problem(const State& st, const json& value, const std::string& path);

// contacts.cpp
Reply ListContactsOrGet(State& st, Call& c);
Reply DeleteContact(State& st, Call& c);
Reply ListContactTopics(State& st, Call& c);
Reply UpdateContactTopics(State& st, Call& c);
Reply ListContactSegments(State& st, Call& c);
Reply AddToSegment(State& st, Call& c);
Reply RemoveFromSegment(State& st, Call& c);
// opt_in or opt_out
std::optional<std::string> SubscriptionProblem(const State& st, const json& value, const std::string& path);

// broadcasts.cpp
Reply CreateBroadcast(State& st, Call& c);
Reply SendBroadcast(State& st, Call& c);
Reply DeleteBroadcast(State& st, Call& c);

// domains.cpp
json DnsRecords(const std::string& domain, const std::string& region);
Reply VerifyDomain(State& st, Call& c);
// Marks a domain verified at once, as the sandbox's control route does.
Reply VerifyDomainNow(State& st, const std::string& ref);
// The domain and its records verified: the end of a verification begun by VerifyDomain.
void MarkVerified(State& st, json& domain);
// Under --strict, refuses a sender whose domain is not added and verified.
std::optional<Reply> CheckSender(State& st, const json& from);

// webhooks.cpp: an absolute http(s) URL with a host that is not the sandbox's own address
// (State::baseUrl) in any loopback form; a whsec_ secret; enabled or disabled.
std::optional<std::string> EndpointProblem(const State& st, const json& value, const std::string& path);
std::optional<std::string> SecretProblem(const State& st, const json& value, const std::string& path);
std::optional<std::string> WebhookStatusProblem(const State& st, const json& value, const std::string& path);

// templates.cpp
Reply DuplicateTemplate(State& st, Call& c);
Reply PublishTemplate(State& st, Call& c);

}  // namespace kestro::sandbox

namespace kestro::sandbox {

// What a control route needs beyond the state, and a download it may answer instead of JSON.
struct ControlContext {
  std::string bytes, contentType;
  bool raw;                                                       // answer `bytes` as they are
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to any answer
};

// A control route's body parsed as JSON ({} when empty), or the answer refusing it: every request
// the Api takes under /_sandbox/ is refused so, whatever its path (control.cpp).
std::variant<json, Reply> ParseControlBody(const ApiRequest& request);

// The handlers of the /_sandbox/ routes that run under the state's mutex, as the table of control
// routes (control_routes.cpp) names them (StateHandler).
// control.cpp
std::optional<Reply> DescribeApi(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> ShowClock(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> AdvanceClock(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> ShowState(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> AddSeed(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> ListEmailEvents(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> AddEmailEvent(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> ShowDeliveries(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> ShowDelivery(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> RetryDelivery(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> ReplayDelivery(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> ReceiveInbound(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> VerifyNow(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> DownloadAttachment(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> RetryWebhook(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> EnableWebhook(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> DisableWebhook(State&, const ApiRequest&, json* body, ControlContext&);
// inbox.cpp
std::optional<Reply> RedirectToInbox(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> InboxPage(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> InboxFile(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> InboxEmails(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> InboxEmail(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> InboxEmailHtml(State&, const ApiRequest&, json* body, ControlContext&);
std::optional<Reply> InboxWebhooks(State&, const ApiRequest&, json* body, ControlContext&);
}  // namespace kestro::sandbox
