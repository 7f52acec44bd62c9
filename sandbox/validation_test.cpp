// The API in-process, as the server drives it: what a client sends is checked whole before
// anything changes, refused in the API's error shape, and never ends in a 500 or an exception.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "api.h"
#include "api_testing.h"
#include "json_input.h"

namespace kestro::sandbox::validation_test {
namespace {

using nlohmann::json;

// Sends requests to the API inside the test process and checks the answers, the stored records and
// the count of changes. A Sandbox owns an Api and, unless it is given a folder, a data folder of
// its own; Json sends a request that must answer a given status, while Send hands back the raw
// answer for tests of refusals. Many tests are tables of requests with the message each must get,
// and several compare Changes before and after to show that a refusal stored nothing. Waiting is
// done by moving the sandbox's clock with a request. The URL here is the address that webhook
// endpoints are compared with.
constexpr const char* kBaseUrl = "http://127.0.0.1:8025";

// A data folder of its own, removed with it. Named at random, not by the process id: Wine reuses
// process ids at once, and a folder left by a run that was killed would hand its state to a test.
std::string NewDataDir() {
  // Names a folder but does not create it. Two draws make a clash between runs less likely than
  // one would.
  static std::random_device random;
  return (std::filesystem::temp_directory_path() /
          ("kestro-validation-" + std::to_string(random()) + "-" + std::to_string(random())))
      .string();
}

// One sandbox as `kestro-sandbox --data-dir` runs it, but without its threads. Each change is read
// back from the database and compared with the state in memory, so that every table here also
// checks that what it changed survives a restart. Ordinary addresses are delivered a day after
// sending: no timer fires while a test looks.
class Sandbox {
 public:
  // An empty dataDir means a folder of its own. ownDir_ is declared before api_, so its path is
  // set when the options read it, and dataDir is tested for emptiness before it may be moved from.
  // The delay is 24 * 3600 * 1000 = 86,400,000 ms.
  explicit Sandbox(std::string dataDir = "", bool strict = false)
      : ownDir_{dataDir.empty() ? NewDataDir() : ""},
        api_(ApiOptions{.policy = {.strict = strict, .deliveryDelayMs = 86'400'000},
                        .dataDir = dataDir.empty() ? ownDir_.path : std::move(dataDir),
                        .seedText = "",
                        .seedName = "",
                        .verifyStore = true}) {
    // Google Test's fatal assertions cannot be used in a constructor, so the message is kept for
    // the test to check through opened(), which is empty after a good start.
    if (auto failure = api_.Open()) opened_ = failure->message;
    // No server runs here to tell the API its address, so it is given by hand; the check for
    // webhooks that point at the sandbox depends on it.
    api_.SetBaseUrl(kBaseUrl);
  }
  // Stops the API while its members and its folder still exist; they are destroyed after this
  // body.
  ~Sandbox() { api_.Stop(); }
  const std::string& opened() const { return opened_; }

  // Returns whatever came back, without judging the status, which suits requests that must be
  // refused.
  ApiAnswer Send(const std::string& method, const std::string& target, const std::string& body = "") {
    return api_testing::Send(api_, api_testing::Request(method, target, body));
  }
  // Under --strict, e-mails from example.com can be sent.
  void VerifyExampleDomain() {
    // The domain is created through the public route and then verified through the sandbox's own,
    // which takes effect at once and needs no clock.
    std::string id = Json("POST", "/domains", {{"name", "example.com"}})["id"];
    Json("POST", "/_sandbox/domains/" + id + "/verify");
  }
  // The status is part of the expectation: callers that leave it out demand 200, and a replay asks
  // for 202.
  json Json(const std::string& method, const std::string& target, const json& body = nullptr,
            int status = 200) {
    return api_testing::Json(api_, method, target, body, status);
  }
  // Counts every change the sandbox made.
  std::uint64_t Changes() { return Json("GET", "/_sandbox/state")["changes"]; }

 private:
  // Removed once the API has let go of its database (declared before it, so destroyed after it).
  struct OwnDir {
    std::string path;
    // An empty path means the folder belongs to the caller, who may open a second Sandbox on it,
    // so it is left alone. The error_code overload keeps a failed removal from throwing out of a
    // destructor.
    ~OwnDir() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  OwnDir ownDir_;
  Api api_;
  std::string opened_;
};

// The smallest e-mail the tests send, with no html or text. Its recipient is an ordinary address,
// so its delivery waits for the day's delay.
const json kEmail = {{"from", "Ann <ann@example.com>"}, {"to", "bo@example.com"}, {"subject", "Hi"}};

// Members of change replace those of base at the top level, without merging nested objects.
// With(kEmail, {{"subject", 5}}) keeps from and to and swaps the subject. base is a copy, so
// kEmail stays as it was.
json With(json base, const json& change) {
  base.update(change);
  return base;
}

// The answer refuses the request as the API refuses bad input: 4xx, its error shape, the message.
void ExpectRefused(const ApiAnswer& answer, int status, const std::string& message) {
  EXPECT_EQ(answer.status, status) << answer.body;
  EXPECT_EQ(answer.contentType, "application/json");
  // With exceptions turned off, text that is not JSON gives a discarded value; the check for an
  // object then fails with the body printed, instead of the parser throwing.
  json body = json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << answer.body;
  EXPECT_EQ(body.value("statusCode", 0), status) << answer.body;
  // Any status other than 400 and 404 is expected to be named validation_error, so this helper
  // does not fit a 500; the test of internal errors compares the body itself.
  EXPECT_EQ(body.value("name", ""), status == 400   ? "bad_request"
                                    : status == 404 ? "not_found"
                                                    : "validation_error")
      << answer.body;
  EXPECT_EQ(body.value("message", ""), message) << answer.body;
}

// Creates one valid object of several kinds first, so that the rows have real ids to patch and a
// refusal can be put down to the one member that is wrong.
TEST(SandboxValidation, EveryMemberIsCheckedBeforeAnythingIsStored) {
  Sandbox sandbox("", /*strict=*/true);  // which refuses unknown members too
  const std::string webhook = sandbox.Json(
      "POST", "/webhooks", {{"endpoint", "http://127.0.0.1:9/hook"}, {"events", {"email.sent"}}})["id"];
  const std::string domain = sandbox.Json("POST", "/domains", {{"name", "example.com"}})["id"];
  sandbox.Json("POST", "/_sandbox/domains/" + domain + "/verify");
  // The unchanged kEmail is accepted here, which shows that the rows built on it fail because of
  // what With changed.
  const std::string email = sandbox.Json("POST", "/emails", kEmail)["id"];
  const std::string contact = sandbox.Json("POST", "/contacts", {{"email", "c@example.com"}})["id"];
  const std::string topic =
      sandbox.Json("POST", "/topics", {{"name", "News"}, {"defaultSubscription", "opt_in"}})["id"];
  // The segment "s" was not created. The row with a wrong `send` still expects the type error, so
  // types have to be checked before the segment is looked up.
  const json broadcast = {{"segmentId", "s"}, {"from", "a@example.com"}, {"subject", "Hi"}};
  const json attachment = {{"filename", "a.txt"}, {"content", "aGk="}};
  // The message is compared in full, path included: `events[1]` names the second item of a list
  // and `attachments[0].filename` a member inside one.
  struct Case {
    std::string method, path;
    json body;
    std::string message;
  } cases[] = {
      // What the timer and delivery threads read later, stored once, ended the process at every start.
      {"PATCH",
       "/webhooks/" + webhook,
       {{"signingSecret", 5}},
       "The `signingSecret` field must be a string."},
      {"PATCH",
       "/webhooks/" + webhook,
       {{"signingSecret", "secret!"}},
       "The `signingSecret` field must be whsec_ followed by base64."},
      {"POST",
       "/webhooks",
       {{"endpoint", 5}, {"events", {"email.sent"}}},
       "The `endpoint` field must be a string."},
      {"PATCH", "/webhooks/" + webhook, {{"status", 5}}, "The `status` field must be a string."},
      {"PATCH",
       "/webhooks/" + webhook,
       {{"status", "paused"}},
       "The `status` field must be enabled or disabled."},
      {"PATCH",
       "/webhooks/" + webhook,
       {{"events", {"email.sent", 5}}},
       "The `events[1]` field must be a string."},
      {"POST", "/broadcasts", With(broadcast, {{"segmentId", 5}}), "The `segmentId` field must be a string."},
      {"POST", "/broadcasts", With(broadcast, {{"send", "yes"}}), "The `send` field must be a boolean."},
      {"PATCH", "/broadcasts/x", {{"send", true}}, "Broadcast not found"},
      // What answered 500, with the exception's text in a header.
      {"POST", "/emails", With(kEmail, {{"attachments", {With(attachment, {{"filename", 5}})}}}),
       "The `attachments[0].filename` field must be a string."},
      {"POST", "/emails", With(kEmail, {{"attachments", {With(attachment, {{"content", 5}})}}}),
       "The `attachments[0].content` field must be a string."},
      {"POST", "/emails", With(kEmail, {{"attachments", {With(attachment, {{"content_type", {"x"}}})}}}),
       "The `attachments[0].content_type` field must be a string."},
      {"POST", "/domains", {{"name", 5}}, "The `name` field must be a string."},
      {"POST",
       "/domains",
       {{"name", "b.example"}, {"capabilities", "all"}},
       "The `capabilities` field must be an object."},
      {"POST",
       "/domains",
       {{"name", "b.example"}, {"capabilities", {{"sending", true}}}},
       "The `capabilities.sending` field must be a string."},
      {"PATCH", "/domains/" + domain, {{"records", json::array()}}, "Unknown `records` field."},
      {"PATCH", "/domains/" + domain, {{"name", "c.example"}}, "The `name` field cannot be changed."},
      {"POST", "/_sandbox/clock", {1, 2}, "The body must be a JSON object."},
      {"POST", "/_sandbox/emails/" + email + "/events", {{"type", 5}}, "The `type` field must be a string."},
      {"POST",
       "/_sandbox/emails/" + email + "/events",
       {{"type", "email.bounced"}, {"bounce_type", 5}},
       "The `bounce_type` field must be a string."},
      {"POST",
       "/_sandbox/emails/" + email + "/events",
       {{"type", "email.bounced"}, {"message", {1}}},
       "The `message` field must be a string."},
      {"PATCH",
       "/contacts/" + contact + "/topics",
       {{"topics", {{{"id", topic}, {"subscription", 5}}}}},
       "The `topics[0].subscription` field must be a string."},
      // What was taken without a word.
      {"POST", "/emails", With(kEmail, {{"attachments", {With(attachment, {{"content", "="}})}}}),
       "The `attachments[0].content` field must be base64."},
      {"POST", "/emails", With(kEmail, {{"attachments", {With(attachment, {{"content", "not base64"}})}}}),
       "The `attachments[0].content` field must be base64."},
      {"POST", "/emails", With(kEmail, {{"attachments", {{{"filename", "a.txt"}}}}}),
       "Missing `attachments[0].content` field."},
      {"POST", "/emails", With(kEmail, {{"attachments", 5}}),
       "The `attachments` field must be an array of objects."},
      {"POST", "/emails", With(kEmail, {{"attachments", {5}}}),
       "The `attachments[0]` field must be an object."},
      {"POST", "/emails", With(kEmail, {{"subject", 5}}), "The `subject` field must be a string."},
      {"POST", "/emails", With(kEmail, {{"html", {"<p>"}}}), "The `html` field must be a string."},
      {"POST", "/emails", With(kEmail, {{"text", {{"a", 1}}}}), "The `text` field must be a string."},
      {"POST", "/emails", With(kEmail, {{"tags", {{{"name", 1}}}}}),
       "The `tags[0].name` field must be a string."},
      {"POST", "/emails", With(kEmail, {{"headers", {{"X-A", 1}}}}),
       "The `headers.X-A` field must be a string."},
      {"POST", "/emails", With(kEmail, {{"reply_to", "not an address"}}),
       "Invalid `reply_to` field. The email address needs to follow the `email@example.com` or `Name "
       "<email@example.com>` format."},
      {"POST", "/emails", With(kEmail, {{"replyTo", {"a@example.com", "nope"}}}),
       "Invalid `replyTo` field. The email address needs to follow the `email@example.com` or `Name "
       "<email@example.com>` format."},
      {"POST", "/broadcasts", With(broadcast, {{"replyTo", "nope"}}),
       "Invalid `replyTo` field. The email address needs to follow the `email@example.com` or `Name "
       "<email@example.com>` format."},
      {"POST", "/emails", With(kEmail, {{"scheduled_at", "in 1 hour"}}), "Unknown `scheduled_at` field."},
      {"PATCH", "/emails/" + email, {{"subject", "Changed"}}, "The `subject` field cannot be changed."},
      {"POST",
       "/templates",
       {{"name", "T"}, {"html", "<p/>"}, {"variables", {5}}},
       "The `variables[0]` field must be an object."},
      {"POST",
       "/contacts",
       {{"email", "d@example.com"}, {"unsubscribed", "no"}},
       "The `unsubscribed` field must be a boolean."},
      {"POST", "/contacts", {{"email", "d@example.com"}, {"segments", {"s"}}}, "Unknown `segments` field."},
      {"POST",
       "/_sandbox/inbound",
       {{"from", "a@example.com"}, {"to", "b@example.com"}, {"subject", 5}},
       "The `subject` field must be a string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    // Reading the count is itself a request, and it must not count as a change, or the comparison
    // after the refusal would fail.
    std::uint64_t before = sandbox.Changes();
    // A message ending in "not found" expects 404, which is the row that patches broadcast x; the
    // other rows expect 422.
    ExpectRefused(sandbox.Send(c.method, c.path, c.body.dump()), c.message.ends_with("not found") ? 404 : 422,
                  c.message);
    EXPECT_EQ(sandbox.Changes(), before);
  }
  // What was refused is not there: no e-mail, domain or webhook beyond the first.
  for (const char* list : {"/emails", "/domains", "/webhooks", "/broadcasts", "/templates"})
    EXPECT_LE(sandbox.Json("GET", list)["data"].size(), 1u) << list;
  // Several rows tried to patch this webhook. It must still be enabled, and its secret, made by
  // the sandbox since none was sent, must still be a string and not the 5 from the first row.
  json hook = sandbox.Json("GET", "/webhooks/" + webhook);
  EXPECT_EQ(hook["status"], "enabled");
  EXPECT_TRUE(hook["signing_secret"].is_string());
}

// What the simulator does with each address, read from the events an e-mail to it has at once.
TEST(SandboxValidation, SimulatorAddressesChooseTheOutcomeWhateverTheirLabel) {
  // Not strict, so example.com may send without being verified.
  Sandbox sandbox;
  // The outcome is the part of the address before the first plus sign, read without regard to
  // case: "Deliver+Run-7" gives deliver, "complain+a+b" gives complain, and "suppress+" works with
  // an empty label. "+bounce" has nothing before the plus and "worker+bounce" names no outcome, so
  // both stop at email.sent, as does an address outside the simulator's domain.
  struct Case {
    std::string to, events;
  } cases[] = {
      {"bounce@simulator.kestro.test", "email.sent email.bounced"},
      {"bounce+worker1@simulator.kestro.test", "email.sent email.bounced"},
      {"Tester <Deliver+Run-7@Simulator.Kestro.Test>", "email.sent email.delivered"},
      {"complain+a+b@simulator.kestro.test", "email.sent email.delivered email.complained"},
      {"delay+x@simulator.kestro.test", "email.sent email.delivery_delayed"},
      {"suppress+@simulator.kestro.test", "email.sent email.bounced"},
      // The label never becomes the outcome, nor does a part of it.
      {"+bounce@simulator.kestro.test", "email.sent"},
      {"worker+bounce@simulator.kestro.test", "email.sent"},
      {"bounce+x@example.com", "email.sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string id = sandbox.Json("POST", "/emails", With(kEmail, {{"to", c.to}}))["id"];
    // The types are joined with single spaces in the order the sandbox lists them, so one string
    // comparison checks both which events there are and their sequence.
    std::string events;
    json got = sandbox.Json("GET", "/_sandbox/emails/" + id + "/events");
    for (const json& event : got["data"])
      events += (events.empty() ? "" : " ") + event["type"].get<std::string>();
    // An address without an outcome has just email.sent at this point, because its delivery is a
    // day away on the sandbox's clock.
    EXPECT_EQ(events, c.events);
  }
}

// An e-mail sent with HTML only gets the text part made from it; one with a text part keeps its own.
TEST(SandboxValidation, AnHtmlOnlyEmailGetsATextPart) {
  Sandbox sandbox;
  // Holds an entity, a paragraph and a link, one of each thing the conversion has to handle here.
  const std::string html = "<p>Hi &amp; welcome</p><a href=\"https://example.com\">Start</a>";
  std::string only = sandbox.Json("POST", "/emails", With(kEmail, {{"html", html}}))["id"];
  std::string both = sandbox.Json("POST", "/emails", With(kEmail, {{"html", html}, {"text", "Mine"}}))["id"];
  // The entity becomes a plain ampersand, the end of the paragraph a blank line, and the link its
  // text followed by its address in brackets.
  EXPECT_EQ(sandbox.Json("GET", "/emails/" + only)["text"], "Hi & welcome\n\nStart (https://example.com)");
  EXPECT_EQ(sandbox.Json("GET", "/emails/" + both)["text"], "Mine");
}

// A test asks for the event its application must handle, with the data it must read, and can send
// a delivery again, changed, as a new delivery.
TEST(SandboxValidation, EventsOnDemandAndReplaysCarryTheGivenData) {
  Sandbox sandbox;
  // The webhook does not ask for email.sent or email.delivered, so the e-mail's own first two
  // events make no deliveries and the counts below come from the events requested on demand.
  std::string hook = sandbox.Json("POST", "/webhooks",
                                  {{"endpoint", "http://127.0.0.1:9/h"},
                                   {"events", {"email.bounced", "email.clicked", "email.opened"}}})["id"];
  // This simulator address delivers at once, so the e-mail already has a last event that the
  // requested bounce must replace.
  std::string id =
      sandbox.Json("POST", "/emails", With(kEmail, {{"to", "deliver@simulator.kestro.test"}}))["id"];
  const std::string events = "/_sandbox/emails/" + id + "/events";
  ASSERT_EQ(sandbox.Json("GET", "/emails/" + id)["last_event"], "delivered");

  // The given data is merged into the sandbox's own. It names the bounce's message but not its
  // type, and adds a member the sandbox does not have.
  json bounced = sandbox.Json("POST", events,
                              {{"type", "email.bounced"},
                               {"data", {{"bounce", {{"message", "Mailbox full"}}}, {"mx", "mx.example"}}}});
  // The type and subType left out of the request keep their defaults; the message alone is
  // replaced.
  EXPECT_EQ(bounced["data"]["bounce"],
            json({{"type", "Permanent"}, {"subType", "General"}, {"message", "Mailbox full"}}));
  EXPECT_EQ(bounced["data"]["mx"], "mx.example");
  // The e-mail's id was not in the request: the sandbox still fills in the members that the
  // request does not mention.
  EXPECT_EQ(bounced["data"]["email_id"], id);
  EXPECT_EQ(sandbox.Json("GET", "/emails/" + id)["last_event"], "bounced");  // after its delivery
  json clicked =
      sandbox.Json("POST", events,
                   {{"type", "email.clicked"},
                    {"data", {{"click", {{"link", "https://example.com/x"}, {"userAgent", "Test/1.0"}}}}}});
  EXPECT_EQ(clicked["data"]["click"]["link"], "https://example.com/x");
  EXPECT_EQ(clicked["data"]["click"]["userAgent"], "Test/1.0");

  json deliveries = sandbox.Json("GET", "/_sandbox/deliveries?webhook_id=" + hook)["data"];
  // Two, one for the bounce and one for the click. The bounce is first in the list, which the
  // checks on index 0 count on.
  ASSERT_EQ(deliveries.size(), 2u);
  // The body is kept as the text that would be sent, so it has to be parsed again before its
  // members can be read.
  EXPECT_EQ(json::parse(deliveries[0]["body"].get<std::string>())["data"]["bounce"]["message"],
            "Mailbox full");

  const std::string first = deliveries[0]["id"];
  // Answers 202 because the replay is queued and not yet sent; its status stays pending as no
  // delivery thread runs here.
  json replay = sandbox.Json("POST", "/_sandbox/deliveries/" + first + "/replay",
                             {{"data", {{"bounce", {{"type", "Transient"}}}}}}, 202);
  EXPECT_NE(replay["id"], first);
  // With a new message id as well as a new id, the replay stands as a message of its own;
  // replay_of is what ties it to the first.
  EXPECT_NE(replay["message_id"], deliveries[0]["message_id"]);
  EXPECT_EQ(replay["replay_of"], first);
  EXPECT_EQ(replay["webhook_id"], hook);
  EXPECT_EQ(replay["event"], "email.bounced");
  EXPECT_EQ(replay["status"], "pending");
  json payload = json::parse(replay["body"].get<std::string>());
  EXPECT_EQ(payload["type"], "email.bounced");
  // The change is merged into the body of the first delivery: Transient replaces Permanent, while
  // "Mailbox full", given when the event was made, stays.
  EXPECT_EQ(payload["data"]["bounce"],
            json({{"type", "Transient"}, {"subType", "General"}, {"message", "Mailbox full"}}));
  // Without data the payload is repeated as it was. It comes from the first delivery, so the
  // Transient of the previous replay must not show up. Both sides are parsed, which leaves
  // formatting out of the comparison.
  json again = sandbox.Json("POST", "/_sandbox/deliveries/" + first + "/replay", nullptr, 202);
  EXPECT_EQ(json::parse(again["body"].get<std::string>()),
            json::parse(deliveries[0]["body"].get<std::string>()));
  // The two deliveries from the events plus the two replays.
  EXPECT_EQ(sandbox.Json("GET", "/_sandbox/deliveries?webhook_id=" + hook)["data"].size(), 4u);

  // An array directly under data is refused, as the `data.a` row shows, but the request after the
  // loop puts one a level deeper, in `data.open.list`, and it is taken.
  struct Case {
    std::string path;
    json body;
    int status;
    std::string message;
  } refused[] = {
      {events,
       {{"type", "email.nope"}},
       422,
       "Unknown event type \"email.nope\"; expected email.opened, email.clicked, email.delivered, "
       "email.bounced, email.complained, email.delivery_delayed, email.failed or email.suppressed."},
      {events, {{"type", "email.opened"}, {"data", 5}}, 422, "The `data` field must be an object."},
      {events,
       {{"type", "email.opened"}, {"data", {{"a", {1}}}}},
       422,
       "The `data.a` field must be a string, a number, a boolean, an object or null."},
      {"/_sandbox/deliveries/" + first + "/replay",
       {{"data", "x"}},
       422,
       "The `data` field must be an object."},
      {"/_sandbox/deliveries/nope/replay", json::object(), 404, "Delivery not found"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    // Taken again for each row, after the replays above, so the comparison covers this one
    // request.
    std::uint64_t before = sandbox.Changes();
    ExpectRefused(sandbox.Send("POST", c.path, c.body.dump()), c.status, c.message);
    EXPECT_EQ(sandbox.Changes(), before);
  }
  // Deeper than its members, data holds any JSON.
  sandbox.Json("POST", events,
               {{"type", "email.opened"}, {"data", {{"open", {{"list", {1, {{"x", nullptr}}}}}}}}});
}

// `kestro domains verify` begins what the sandbox's clock finishes: a test sees the domain pending,
// then verified once the delivery delay has passed in sandbox time.
TEST(SandboxValidation, DomainVerificationFinishesAfterTheDeliveryDelay) {
  Sandbox sandbox;  // a delivery delay of a day
  // Puts the domain's status and that of its records into one string. A new domain has three
  // records, so four words are expected, and a record that lags behind its domain shows up.
  auto statuses = [&](const std::string& id) {
    json domain = sandbox.Json("GET", "/domains/" + id);
    std::string all = domain["status"];
    for (const json& record : domain["records"]) all += " " + record["status"].get<std::string>();
    return all;
  };
  // Both domains start the ordinary verification; one waits for the clock, the other is also
  // verified through the sandbox's own route.
  const std::string later = sandbox.Json("POST", "/domains", {{"name", "later.example"}})["id"];
  const std::string now = sandbox.Json("POST", "/domains", {{"name", "now.example"}})["id"];
  EXPECT_EQ(statuses(later), "not_started not_started not_started not_started");
  sandbox.Json("POST", "/domains/" + later + "/verify");
  sandbox.Json("POST", "/domains/" + now + "/verify");
  sandbox.Json("POST", "/_sandbox/domains/" + now + "/verify");  // at once, as before
  EXPECT_EQ(statuses(now), "verified verified verified verified");
  // 86,399 seconds is one short of the day's delay, so the domain must still be pending; the
  // single second added next reaches the 86,400.
  sandbox.Json("POST", "/_sandbox/clock", {{"advance_seconds", 86'399}});
  EXPECT_EQ(statuses(later), "pending pending pending pending");
  sandbox.Json("POST", "/_sandbox/clock", {{"advance_seconds", 1}});
  EXPECT_EQ(statuses(later), "verified verified verified verified");
  // The ordinary verification of this domain came due as well, and must leave a domain that is
  // already verified as it is.
  EXPECT_EQ(statuses(now), "verified verified verified verified");
  // Verifying a verified domain leaves it verified, and a deleted one leaves its timer nothing to do.
  sandbox.Json("POST", "/domains/" + later + "/verify");
  // Asking again must not send the domain back to pending.
  EXPECT_EQ(statuses(later), "verified verified verified verified");
  // Deleted while its verification is still under way, so the clock later reaches a timer whose
  // domain is gone.
  const std::string gone = sandbox.Json("POST", "/domains", {{"name", "gone.example"}})["id"];
  sandbox.Json("POST", "/domains/" + gone + "/verify");
  sandbox.Json("DELETE", "/domains/" + gone);
  sandbox.Json("POST", "/_sandbox/clock", {{"advance_seconds", 86'400}});
  json state = sandbox.Json("GET", "/_sandbox/state");
  // No timer is left waiting once the day has passed, including the one for the deleted domain.
  EXPECT_EQ(state["timers"], 0);
  // The member is there when a timer has thrown, as the last test in this file shows. Its absence
  // means the timer for the deleted domain ended without an error.
  EXPECT_FALSE(state.contains("failed_timers")) << state;
}

// A state kept while a verification was under way loads, and the verification finishes.
TEST(SandboxValidation, AKeptVerificationLoadsAndFinishes) {
  // The test names and removes this folder itself, because a folder owned by a Sandbox would be
  // deleted with the first one.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("kestro-verify-" + std::to_string(std::random_device{}())))
          .string();
  std::filesystem::create_directories(dir);
  // Limited to its owner before the sandbox opens it; the folder has to exist already for its
  // permissions to be set.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::string id;
  {
    // The end of this block stops the first sandbox and closes its database, which stands for a
    // shutdown with the verification pending.
    Sandbox sandbox(dir);
    id = sandbox.Json("POST", "/domains", {{"name", "kept.example"}})["id"];
    sandbox.Json("POST", "/domains/" + id + "/verify");
  }
  {
    Sandbox sandbox(dir);
    // A state that failed to load would leave its message here, and the checks below would then
    // say little.
    ASSERT_EQ(sandbox.opened(), "");
    EXPECT_EQ(sandbox.Json("GET", "/domains/" + id)["status"], "pending");
    // The clock is moved in the second sandbox, so the verification can finish only if its timer
    // was kept along with the domain.
    sandbox.Json("POST", "/_sandbox/clock", {{"advance_seconds", 86'400}});
    EXPECT_EQ(sandbox.Json("GET", "/domains/" + id)["status"], "verified");
  }
  std::filesystem::remove_all(dir);
}

// Matches the name exactly and returns the first value found. A missing header gives an empty
// string, which the tests read as no warning.
std::string Header(const ApiAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers)
    if (key == name) return value;
  return "";
}

// A member the API does not know is a typo or a name from elsewhere: --strict refuses it as the
// platform would, and otherwise the request is taken without it and the answer says what was left out.
TEST(SandboxValidation, UnknownMembersAreRefusedUnderStrictAndOtherwiseIgnoredWithAWarning) {
  const json attachment = {{"filename", "a.txt"}, {"content", "aGk="}};
  // The same rows run in both modes. Under strict the first unknown member found ends the request,
  // so the batch row names just `attachments[0].type`; without it the warning lists that and `zz`,
  // parted by a semicolon.
  struct Case {
    std::string method, path;  // "{domain}" stands for the id of a domain
    json body;
    std::string strict;   // the refusal under --strict
    std::string lenient;  // without it: the warning, or the refusal when `refused`
    // Set for requests that are wrong even without their unknown member, such as a numeric
    // subject, so the lenient mode must refuse them too.
    bool refused = false;
    // With an empty path the record is not read back, as for the batch row.
    std::string stored = "",
                absent = "";  // where the record is read ("{id}": the answer's) and what it lacks
  } cases[] = {
      {"POST", "/emails", With(kEmail, {{"scheduled_at", "in 1 hour"}}), "Unknown `scheduled_at` field.",
       R"(unknown member "scheduled_at" (the request spells it "scheduledAt"))", false, "/emails/{id}",
       "scheduled_at"},
      {"POST",
       "/webhooks",
       {{"endpoint", "http://127.0.0.1:9/h"}, {"events", {"email.sent"}}, {"signing_secret", "whsec_aGk="}},
       "Unknown `signing_secret` field.",
       R"(unknown member "signing_secret" (the request spells it "signingSecret"))",
       false,
       "/webhooks/{id}"},
      {"PATCH",
       "/domains/{domain}",
       {{"records", json::array()}, {"tls", "enforced"}},
       "Unknown `records` field.",
       R"(unknown member "records")",
       false,
       "/domains/{domain}",
       ""},
      {"POST",
       "/contacts",
       {{"email", "d@example.com"}, {"segments", {"s"}}},
       "Unknown `segments` field.",
       R"(unknown member "segments")",
       false,
       "/contacts/{id}",
       "segments"},
      {"POST",
       "/emails/batch",
       {{"emails", {kEmail}}, {"extra", 1}},
       "Unknown `extra` field.",
       R"(unknown member "extra")"},
      // Nested members are named by their path; several, in one header.
      {"POST",
       "/emails/batch",
       {{"emails",
         {kEmail,
          With(kEmail, {{"zz", 1}, {"attachments", {With(attachment, {{"type", "x"}}), attachment}}})}}},
       "emails[1]: Unknown `attachments[0].type` field.",
       R"(unknown member "emails[1].attachments[0].type"; unknown member "emails[1].zz")"},
      {"POST",
       "/_sandbox/clock",
       {{"advance_seconds", 0}, {"a", 1}},
       "Unknown `a` field.",
       R"(unknown member "a")"},
      {"POST",
       "/_sandbox/inbound",
       {{"from", "a@example.com"}, {"to", "b@example.com"}, {"subject", "s"}, {"reply_to", "c@example.com"}},
       "Unknown `reply_to` field.",
       R"(unknown member "reply_to")"},
      // What is known is checked in both modes.
      {"POST", "/emails", With(kEmail, {{"scheduled_at", "x"}, {"subject", 5}}),
       "Unknown `scheduled_at` field.", "The `subject` field must be a string.", true},
      {"PATCH",
       "/domains/{domain}",
       {{"nope", 1}, {"name", "c.example"}},
       "The `name` field cannot be changed.",
       "The `name` field cannot be changed.",
       true},
  };
  // Each mode has a fresh sandbox, so what the lenient rows store does not meet the strict ones.
  for (bool strict : {true, false}) {
    Sandbox sandbox("", strict);
    // Strict sending needs the verified domain. The lenient run does it too, because the rows that
    // patch `{domain}` need one to exist.
    sandbox.VerifyExampleDomain();
    const std::string domain = sandbox.Json("GET", "/domains")["data"][0]["id"];
    // Replaces the first occurrence of each mark and works on its own copy of the path, so the
    // table is left unchanged for the second mode.
    auto fill = [&](std::string path, const std::string& id) {
      for (auto [mark, value] : {std::pair<std::string, std::string>{"{domain}", domain}, {"{id}", id}})
        if (size_t at = path.find(mark); at != std::string::npos) path.replace(at, mark.size(), value);
      return path;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE((strict ? "strict " : "") + c.method + " " + c.path + " " + c.body.dump());
      std::uint64_t before = sandbox.Changes();
      // No id is known before the answer, so an empty one is passed; the request paths use
      // `{domain}` at most.
      ApiAnswer answer = sandbox.Send(c.method, fill(c.path, ""), c.body.dump());
      if (strict || c.refused) {
        ExpectRefused(answer, 422, strict ? c.strict : c.lenient);
        // The warning goes with a request that was taken; a refusal says what is wrong in its body
        // instead.
        EXPECT_EQ(Header(answer, "Sandbox-Warning"), "");
        EXPECT_EQ(sandbox.Changes(), before);
        continue;
      }
      EXPECT_EQ(answer.status, 200) << answer.body;
      // Compared whole, so a second unknown member must be in this one header, and a known member
      // reported by mistake would fail the row.
      EXPECT_EQ(Header(answer, "Sandbox-Warning"), c.lenient);
      if (c.stored.empty()) continue;
      // The path takes the id from the answer when it contains `{id}`; the domain row has
      // `{domain}` alone and ignores it.
      json record = sandbox.Json("GET", fill(c.stored, json::parse(answer.body).value("id", "")));
      if (!c.absent.empty()) {
        EXPECT_FALSE(record.contains(c.absent)) << record;
      }
      // The first row asked for a send in one hour under a name the API ignores, so the e-mail
      // must have gone out at once. Records without last_event pass through the empty default.
      EXPECT_NE(record.value("last_event", ""), "scheduled") << record;
      // The webhook row sent a secret under the wrong spelling; the stored one must not be that
      // value.
      EXPECT_NE(record.value("signing_secret", ""), "whsec_aGk=");
      if (record.contains("records")) {
        // The domain row sent an empty `records` list. It is ignored, so the three records remain,
        // while `tls` from the same body is applied.
        EXPECT_EQ(record["records"].size(), 3u);
        EXPECT_EQ(record["tls"], "enforced");  // what is known is taken
      }
    }
  }
}

// The counterpart of the refusals: correct values for the optional members have to pass the same
// checks and come back as they were sent.
TEST(SandboxValidation, WellFormedValuesAreTakenAsBefore) {
  Sandbox sandbox;
  // The second attachment has empty content, which is valid and differs from the missing content
  // and the lone "=" that are refused.
  json email = With(kEmail, {{"reply_to", {"help@example.com"}},
                             {"headers", {{"X-Ref", "1"}}},
                             {"tags", {{{"name", "k"}, {"value", "v"}}}},
                             {"attachments",
                              {{{"filename", "a.txt"}, {"content", "aGk="}, {"contentType", "text/plain"}},
                               {{"filename", "empty"}, {"content", ""}}}}});
  std::string id = sandbox.Json("POST", "/emails", email)["id"];
  json stored = sandbox.Json("GET", "/emails/" + id);
  EXPECT_EQ(stored["reply_to"], json({"help@example.com"}));
  // The size counts decoded bytes: four characters of base64 hold two bytes, which the download
  // below returns as "hi".
  EXPECT_EQ(stored["attachments"][0]["size"], 2);
  // The request spells it contentType, the stored record content_type.
  EXPECT_EQ(stored["attachments"][0]["content_type"], "text/plain");
  EXPECT_EQ(stored["attachments"][1]["size"], 0);
  // The content is fetched by the ids of the e-mail and the attachment, and arrives decoded, not
  // as the base64 that was sent.
  ApiAnswer download = sandbox.Send(
      "GET", "/_sandbox/attachments/emails/" + id + "/" + stored["attachments"][0]["id"].get<std::string>());
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "hi");

  std::string hook = sandbox.Json("POST", "/webhooks",
                                  {{"endpoint", "http://127.0.0.1:9/h"},
                                   {"events", {"email.sent"}},
                                   {"signingSecret", "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo"}})["id"];
  // Here events is a single string and not a list, and is accepted. The secret is not mentioned,
  // so it must survive the update.
  sandbox.Json("PATCH", "/webhooks/" + hook, {{"status", "disabled"}, {"events", "email.opened"}});
  json storedHook = sandbox.Json("GET", "/webhooks/" + hook);
  EXPECT_EQ(storedHook["signing_secret"], "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo");
  EXPECT_EQ(storedHook["status"], "disabled");

  std::string contact = sandbox.Json("POST", "/contacts", {{"email", "c@example.com"}})["id"];
  // kestro names the contact in the body of an update as well as in the path.
  sandbox.Json("PATCH", "/contacts/" + contact,
               {{"id", contact}, {"firstName", "Cy"}, {"properties", {{"plan", 2}}}});
  // The value comes back as the number 2 and is not turned into text.
  EXPECT_EQ(sandbox.Json("GET", "/contacts/" + contact)["properties"]["plan"], 2);
  // The fallback is 0, a real value that must not be mistaken for a missing one; Json demands a
  // 200.
  sandbox.Json("POST", "/templates",
               {{"name", "T"},
                {"html", "<p/>"},
                {"variables", {{{"key", "N"}, {"type", "number"}, {"fallbackValue", 0}}}}});
  // A null for an optional member is taken, unlike a value of the wrong type.
  sandbox.Json("POST", "/templates",
               {{"name", "U"}, {"html", "<p/>"}, {"variables", nullptr}, {"alias", nullptr}});
}

// A webhook at the sandbox's own address would call itself for ever; an endpoint that is no
// http(s) URL with a host could only ever fail.
TEST(SandboxValidation, WebhookEndpointsAreCallableAndNotTheSandbox) {
  Sandbox sandbox;
  const std::string self = "The `endpoint` field names the sandbox itself (" + std::string(kBaseUrl) +
                           "); a webhook there would deliver to itself without end.";
  // For the rows that are not usable URLs. The scheme must be in lower case, the host must not be
  // empty, and user names, spaces and line breaks are refused. A port that is written must be a
  // number from 1 to 65535, so an empty one, 0, 65536 and "8x" fail.
  const std::string notUrl = "The `endpoint` field must be an absolute http or https URL with a host.";
  // The rows with an empty message are near misses that must be taken: localhost on port 8026,
  // another machine on port 8025, and a domain name that merely begins with 127.0.0.1.
  struct Case {
    std::string endpoint, message;  // empty message: taken
  } cases[] = {
      {"http://127.0.0.1:8025/_sandbox/emails/e/events", self},
      {"http://localhost:8025/hook", self},
      {"http://LOCALHOST.:8025/hook", self},
      {"http://app.localhost:8025/", self},
      {"http://[::1]:8025/hook", self},
      {"http://[0:0:0:0:0:0:0:1]:8025/", self},
      {"http://[::ffff:127.0.0.1]:8025/", self},
      {"http://[::]:8025/", self},
      {"http://0.0.0.0:8025/", self},
      {"http://127.1:8025/", self},
      {"http://127.0.0.2:8025/", self},
      {"http://2130706433:8025/", self},
      {"http://0x7f.0.0.1:8025/", self},
      {"http://0177.0.0.1:8025/", self},
      {"https://127.0.0.1:8025/", self},
      {"http://127.0.0.1:8025?x=1", self},
      {"", notUrl},
      {"ftp://example.com/", notUrl},
      {"HTTP://example.com/", notUrl},
      {"//example.com/", notUrl},
      {"example.com/hook", notUrl},
      {"http://", notUrl},
      {"http:///hook", notUrl},
      {"http://:80/", notUrl},
      {"http://user@example.com/", notUrl},
      {"http://example.com:/", notUrl},
      {"http://example.com:0/", notUrl},
      {"http://example.com:65536/", notUrl},
      {"http://example.com:8x/", notUrl},
      {"http://[::1/", notUrl},
      {"http://[example.com]/", notUrl},
      {"http://exa mple.com/", notUrl},
      {"http://example.com/\n", notUrl},
      {"http://127.0.0.1:9/hook", ""},
      {"http://localhost:8026/hook", ""},
      {"http://[::1]:9/hook", ""},
      {"https://example.com/hook", ""},
      {"http://example.com", ""},
      {"http://10.0.0.1:8025/", ""},
      {"http://127.0.0.1.example.com:8025/", ""},
  };
  // The target of the updates. It starts from an endpoint that is allowed, so a refused PATCH is
  // due to the new value.
  std::string hook = sandbox.Json("POST", "/webhooks",
                                  {{"endpoint", "http://127.0.0.1:9/"}, {"events", {"email.opened"}}})["id"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // An endpoint can arrive by creating a webhook or by changing one, and both routes have to
    // give the same verdict for the same text.
    for (bool create : {true, false}) {
      ApiAnswer answer =
          create ? sandbox.Send("POST", "/webhooks",
                                json({{"endpoint", c.endpoint}, {"events", {"email.opened"}}}).dump())
                 : sandbox.Send("PATCH", "/webhooks/" + hook, json({{"endpoint", c.endpoint}}).dump());
      if (c.message.empty())
        EXPECT_EQ(answer.status, 200) << answer.body;
      else
        ExpectRefused(answer, 422, c.message);
    }
  }
}

// The depth of a body is judged on its text before the parser builds a value, since very deep
// values can exhaust the stack when they are copied or destroyed.
TEST(SandboxValidation, HostileJsonIsRefusedBeforeItIsParsed) {
  Sandbox sandbox("", /*strict=*/true);  // an unknown member shows how far the body was read
  // A million arrays inside one another, properly closed, so depth is the one thing wrong with the
  // text.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // Where a handler copied the value (an e-mail's recipients, a seed's item), it overflowed the stack.
  const std::string email = R"({"from":"a@example.com","subject":"s","to":)" + deep + "}";
  // Starts as a believable seed and hides the depth in an unknown member of its first item.
  const std::string seed = R"({"domains":[{"name":"a.example","x":)" + deep + "}]}";
  // Three bodies go to five routes. The answer is 400 and not 422 in all fifteen cases, as the
  // refusal comes before a route looks at its members.
  for (const char* target :
       {"/emails", "/emails/batch", "/_sandbox/seed", "/_sandbox/inbound", "/_sandbox/clock"}) {
    SCOPED_TRACE(target);
    for (const std::string* body : {&deep, &email, &seed})
      ExpectRefused(sandbox.Send("POST", target, *body), 400, std::string(kTooDeepMessage));
  }
  // As deep as allowed, and brackets inside strings, escaped quotes included, do not count.
  const std::string nested = std::string(999, '[') + std::string(999, ']');
  // 999 arrays inside one object make 1,000 levels, the deepest allowed. The complaint about `a`
  // shows that the body was parsed and reached the route.
  ExpectRefused(sandbox.Send("POST", "/_sandbox/clock", "{\"a\":" + nested + "}"), 422, "Unknown `a` field.");
  // The key contains an escaped quote followed by 5,000 brackets. A scan that took the quote for
  // the end of the string would count the brackets as levels.
  ExpectRefused(sandbox.Send("POST", "/_sandbox/clock", "{\"a\\\"" + std::string(5000, '[') + "\":1}"), 422,
                "Unknown `a\"" + std::string(5000, '[') + "` field.");
  // Two runs of 999 side by side: the depth falls back to zero between them, so they do not add up
  // to 1,998.
  EXPECT_FALSE(NestedTooDeep(nested + "," + nested));
  // One object and 1,000 arrays make 1,001 levels. None of them is closed, so the answer has to
  // come from the opening brackets alone.
  EXPECT_TRUE(NestedTooDeep("{\"a\":" + std::string(1000, '[')));

  // A number beyond a double is named, not thrown, and a long one is shortened.
  const std::string digits(5000, '7');
  for (const char* target : {"/domains", "/_sandbox/clock"}) {
    SCOPED_TRACE(target);
    ApiAnswer huge = sandbox.Send("POST", target, "{\"name\": 1e999999}");
    EXPECT_EQ(huge.status, 422) << huge.body;
    // The text before the number, from the brace to the space, is nine characters long, hence
    // column 10.
    EXPECT_NE(huge.body.find("1e999999 at line 1, column 10 is too large for a double"), std::string::npos)
        << huge.body;
    ApiAnswer longer = sandbox.Send("POST", target, "{\"name\": " + digits + "}");
    EXPECT_EQ(longer.status, 422);
    // The limit is far below 5,000, so the number cannot have been repeated in full.
    EXPECT_LT(longer.body.size(), 300u) << longer.body;
    // The first 32 digits followed by dots are enough to recognise the number in a long request.
    EXPECT_NE(longer.body.find(digits.substr(0, 32) + "..."), std::string::npos) << longer.body;
  }
  // Neither oversized name may have created a domain.
  EXPECT_EQ(sandbox.Json("GET", "/domains")["data"].size(), 0u);
}

// A request changes everything it asks for or nothing.
TEST(SandboxValidation, BatchesAndSeedsAreAllOrNothing) {
  Sandbox sandbox;
  const json attachment = {{"filename", "a.txt"}, {"content", "aGk="}};
  // The good e-mail comes first, so a batch stored item by item would leave it behind when the
  // second is refused.
  json batch = {kEmail, With(kEmail, {{"attachments", {With(attachment, {{"filename", 5}})}}})};
  // Used again for the seeds below: nothing before the last seed succeeds, so the count has to
  // stay here all along.
  std::uint64_t before = sandbox.Changes();
  ExpectRefused(sandbox.Send("POST", "/emails/batch", json({{"emails", batch}}).dump()), 422,
                "emails[1]: The `attachments[0].filename` field must be a string.");
  EXPECT_EQ(sandbox.Changes(), before);
  EXPECT_EQ(sandbox.Json("GET", "/emails")["data"].size(), 0u);
  // The first e-mail goes to an ordinary address and would have left a delivery timer, so this
  // covers more than the list of e-mails.
  EXPECT_EQ(sandbox.Json("GET", "/_sandbox/state")["timers"], 0);

  // The message names the section and the position of the item at fault. In most rows valid items
  // come before it and must be undone. The duplicate domain clashes with one from the same seed,
  // so items are checked against what the seed has created so far.
  struct Case {
    json seed;
    std::string message;
  } cases[] = {
      {{{"domains", {{{"name", "a.example"}}}},
        {"topics",
         {{{"name", "News"}, {"defaultSubscription", "opt_in"}},
          {{"name", 5}, {"defaultSubscription", "opt_in"}}}}},
       "seed: topics[1]: The `name` field must be a string."},
      {{{"domains", {{{"name", "a.example"}}}},
        {"segments", {{{"name", "Vip"}}}},
        {"contacts",
         {{{"email", "a@example.com"}, {"segments", {"Vip"}}},
          {{"email", "b@example.com"}, {"segments", {"Nope"}}}}}},
       "seed: contacts[1]: Segment \"Nope\" not found"},
      {{{"domains", {{{"name", "a.example"}}, {{"name", "a.example"}}}}},
       "seed: domains[1]: A domain with this name already exists."},
      {{{"webhooks", {{{"endpoint", kBaseUrl}, {"events", {"email.opened"}}}}}},
       "seed: webhooks[0]: The `endpoint` field names the sandbox itself (" + std::string(kBaseUrl) +
           "); a webhook there would deliver to itself without end."},
      {{{"domains", {{{"name", "a.example"}}}}, {"api_keys", {5}}},
       "seed: api_keys[0]: expected a JSON object"},
  };
  // The rows share one sandbox. Something left over from one, such as the domain a.example, would
  // change the next row's message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed.dump());
    ExpectRefused(sandbox.Send("POST", "/_sandbox/seed", c.seed.dump()), 422, c.message);
    EXPECT_EQ(sandbox.Changes(), before);
    for (const char* list : {"/domains", "/topics", "/segments", "/contacts"})
      EXPECT_EQ(sandbox.Json("GET", list)["data"].size(), 0u) << list;
  }
  // The contact refers to its segment by name, and that segment is created by the same seed, so
  // segments have to be in place before contacts.
  json good = {{"segments", {{{"name", "Vip"}}}},
               {"contacts", {{{"email", "a@example.com"}, {"segments", {"Vip"}}}}}};
  EXPECT_EQ(sandbox.Json("POST", "/_sandbox/seed", good)["seeded"], true);
  std::string segment = sandbox.Json("GET", "/segments")["data"][0]["id"];
  // Given the id of a segment, this route lists the contacts in it, which shows that the name in
  // the seed was turned into a real membership.
  EXPECT_EQ(sandbox.Json("GET", "/contacts/" + segment)["data"].size(), 1u);
}

// A value of the wrong type kept from an earlier run, which no check stops any more, fails the one
// request or timer that reads it: the sandbox answers in its error shape and goes on.
TEST(SandboxValidation, WhatNoCheckForesawFailsOneRequestNotTheSandbox) {
  // The folder is prepared by the test, since the state file has to be there before the sandbox
  // opens it.
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("kestro-validation-" + std::to_string(std::random_device{}())))
                              .string();
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  // Of the shape a state has, so it loads; the webhook's members are what no check foresaw.
  json webhook = {{"object", "webhook"},           {"id", "w1"},  {"endpoint", 5},
                  {"events", {"email.delivered"}}, {"status", 5}, {"signing_secret", 5}};
  json email = {{"object", "email"},       {"id", "e1"},     {"from", "a@example.com"},
                {"to", {"b@example.com"}}, {"subject", "s"}, {"last_event", "sent"}};
  // The timer is due at 0, long past, so the next request runs it. It delivers e1, an event that
  // webhook w1 subscribes to, and so leads to the webhook's members that hold the number 5 where
  // text belongs.
  json snapshot = {{"version", 1},
                   {"items", {{"webhooks", {webhook}}, {"emails", {email}}}},
                   {"members", json::object()},
                   {"subscriptions", json::object()},
                   {"events", json::object()},
                   {"deliveries", json::array()},
                   {"ready", json::array()},
                   {"blobs", json::object()},
                   {"timers",
                    {{{"due", 0},
                      {"action",
                       {{"kind", "email_event"},
                        {"email_id", "e1"},
                        {"type", "email.delivered"},
                        {"extra", json::object()}}}}}},
                   {"clock_offset_ms", 0},
                   {"changes", 3}};
  // The stream is a temporary, closed and written out at the end of this statement, before the
  // sandbox reads the file.
  std::ofstream(dir + "/state.json") << snapshot.dump();
  {
    Sandbox sandbox(dir);
    ASSERT_EQ(sandbox.opened(), "");
    // The due timer throws when the next request runs it: recorded, and the request answered.
    json state = sandbox.Json("GET", "/_sandbox/state");
    // The request that ran the timer still got its 200, and the fault is listed once in the state.
    ASSERT_EQ(state["failed_timers"].size(), 1u) << state;
    EXPECT_EQ(state["failed_timers"][0]["action"]["kind"], "email_event");
    // The JSON library puts "type_error" into the text of its exception, so this shows that the
    // wrong type caused the failure and not, for example, a missing e-mail.
    EXPECT_NE(state["failed_timers"][0]["error"].get<std::string>().find("type_error"), std::string::npos);
    // Sending reads the webhook's endpoint: a genuine fault of the sandbox's own, in its error shape.
    ApiAnswer sent = sandbox.Send("POST", "/emails", kEmail.dump());
    EXPECT_EQ(sent.status, 500);
    // The whole body is compared: the client gets the fixed message, without the text of the
    // exception.
    EXPECT_EQ(json::parse(sent.body),
              json({{"statusCode", 500}, {"name", "internal_error"}, {"message", kInternalErrorMessage}}));
    // A plain request after the 500 is answered normally, so the fault ended with the request that
    // met it.
    EXPECT_EQ(sandbox.Json("GET", "/domains")["data"], json::array());
  }
  // Runs after the block has destroyed the sandbox, when the folder is no longer in use.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::sandbox::validation_test
