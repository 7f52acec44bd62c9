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
#include "json_input.h"

namespace kestro::sandbox {
namespace {

using nlohmann::json;

constexpr const char* kBaseUrl = "http://127.0.0.1:8025";

ApiRequest Request(const std::string& method, const std::string& target, const std::string& body) {
  ApiRequest request{method, {}, {}, body, ""};
  std::string path = target.substr(0, target.find('?'));
  if (size_t mark = target.find('?'); mark != std::string::npos) {
    std::string query = target.substr(mark + 1);
    for (size_t at = 0; at <= query.size();) {
      size_t amp = std::min(query.find('&', at), query.size());
      std::string pair = query.substr(at, amp - at);
      size_t eq = pair.find('=');
      request.query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
      at = amp + 1;
    }
  }
  for (size_t at = 1; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    request.segments.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return request;
}

// A data folder of its own, removed with it.
std::string NewDataDir() {
  static int count = 0;
  return (std::filesystem::temp_directory_path() /
          ("kestro-validation-" + std::to_string(::getpid()) + "-" + std::to_string(++count)))
      .string();
}

// One sandbox as `kestro-sandbox --data-dir` runs it, but without its threads. Each change is read
// back from the database and compared with the state in memory, so that every table here also
// checks that what it changed survives a restart. Ordinary addresses are delivered a day after
// sending: no timer fires while a test looks.
class Sandbox {
 public:
  explicit Sandbox(std::string dataDir = "")
      : ownDir_(dataDir.empty() ? NewDataDir() : ""),
        api_(ApiOptions{.policy = {.strict = false, .deliveryDelayMs = 86'400'000},
                        .dataDir = dataDir.empty() ? ownDir_ : std::move(dataDir),
                        .seedText = "",
                        .seedName = "",
                        .verifyStore = true}) {
    if (auto failure = api_.Open()) opened_ = failure->message;
    api_.SetBaseUrl(kBaseUrl);
  }
  ~Sandbox() {
    api_.Stop();
    if (!ownDir_.empty()) std::filesystem::remove_all(ownDir_);
  }
  const std::string& opened() const { return opened_; }

  ApiAnswer Send(const std::string& method, const std::string& target, const std::string& body = "") {
    ApiRequest request = Request(method, target, body);
    if (!request.segments.empty() && request.segments[0] == "_sandbox") {
      request.segments.erase(request.segments.begin());
      std::optional<ApiAnswer> answer = api_.Control(request);
      return answer ? *answer : ApiAnswer{404, "", "none"};
    }
    return api_.Handle(request);
  }
  json Json(const std::string& method, const std::string& target, const json& body = nullptr,
            int status = 200) {
    ApiAnswer answer = Send(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(answer.status, status) << method << " " << target << ": " << answer.body;
    return json::parse(answer.body);
  }
  // Counts every change the sandbox made.
  std::uint64_t Changes() { return Json("GET", "/_sandbox/state")["changes"]; }

 private:
  std::string ownDir_;
  Api api_;
  std::string opened_;
};

const json kEmail = {{"from", "Ann <ann@example.com>"}, {"to", "bo@example.com"}, {"subject", "Hi"}};

json With(json base, const json& change) {
  base.update(change);
  return base;
}

// The answer refuses the request as the API refuses bad input: 4xx, its error shape, the message.
void ExpectRefused(const ApiAnswer& answer, int status, const std::string& message) {
  EXPECT_EQ(answer.status, status) << answer.body;
  EXPECT_EQ(answer.contentType, "application/json");
  json body = json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << answer.body;
  EXPECT_EQ(body.value("statusCode", 0), status) << answer.body;
  EXPECT_EQ(body.value("name", ""), status == 400   ? "bad_request"
                                    : status == 404 ? "not_found"
                                                    : "validation_error")
      << answer.body;
  EXPECT_EQ(body.value("message", ""), message) << answer.body;
}

TEST(SandboxValidation, EveryMemberIsCheckedBeforeAnythingIsStored) {
  Sandbox sandbox;
  const std::string webhook = sandbox.Json(
      "POST", "/webhooks", {{"endpoint", "http://127.0.0.1:9/hook"}, {"events", {"email.sent"}}})["id"];
  const std::string domain = sandbox.Json("POST", "/domains", {{"name", "example.com"}})["id"];
  const std::string email = sandbox.Json("POST", "/emails", kEmail)["id"];
  const std::string contact = sandbox.Json("POST", "/contacts", {{"email", "c@example.com"}})["id"];
  const std::string topic =
      sandbox.Json("POST", "/topics", {{"name", "News"}, {"defaultSubscription", "opt_in"}})["id"];
  const json broadcast = {{"segmentId", "s"}, {"from", "a@example.com"}, {"subject", "Hi"}};
  const json attachment = {{"filename", "a.txt"}, {"content", "aGk="}};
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
    std::uint64_t before = sandbox.Changes();
    ExpectRefused(sandbox.Send(c.method, c.path, c.body.dump()), c.message.ends_with("not found") ? 404 : 422,
                  c.message);
    EXPECT_EQ(sandbox.Changes(), before);
  }
  // What was refused is not there: no e-mail, domain or webhook beyond the first.
  for (const char* list : {"/emails", "/domains", "/webhooks", "/broadcasts", "/templates"})
    EXPECT_LE(sandbox.Json("GET", list)["data"].size(), 1u) << list;
  json hook = sandbox.Json("GET", "/webhooks/" + webhook);
  EXPECT_EQ(hook["status"], "enabled");
  EXPECT_TRUE(hook["signing_secret"].is_string());
}

TEST(SandboxValidation, WellFormedValuesAreTakenAsBefore) {
  Sandbox sandbox;
  json email = With(kEmail, {{"reply_to", {"help@example.com"}},
                             {"headers", {{"X-Ref", "1"}}},
                             {"tags", {{{"name", "k"}, {"value", "v"}}}},
                             {"attachments",
                              {{{"filename", "a.txt"}, {"content", "aGk="}, {"contentType", "text/plain"}},
                               {{"filename", "empty"}, {"content", ""}}}}});
  std::string id = sandbox.Json("POST", "/emails", email)["id"];
  json stored = sandbox.Json("GET", "/emails/" + id);
  EXPECT_EQ(stored["reply_to"], json({"help@example.com"}));
  EXPECT_EQ(stored["attachments"][0]["size"], 2);
  EXPECT_EQ(stored["attachments"][0]["content_type"], "text/plain");
  EXPECT_EQ(stored["attachments"][1]["size"], 0);
  ApiAnswer download = sandbox.Send(
      "GET", "/_sandbox/attachments/emails/" + id + "/" + stored["attachments"][0]["id"].get<std::string>());
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "hi");

  std::string hook = sandbox.Json("POST", "/webhooks",
                                  {{"endpoint", "http://127.0.0.1:9/h"},
                                   {"events", {"email.sent"}},
                                   {"signingSecret", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"}})["id"];
  sandbox.Json("PATCH", "/webhooks/" + hook, {{"status", "disabled"}, {"events", "email.opened"}});
  json stored_hook = sandbox.Json("GET", "/webhooks/" + hook);
  EXPECT_EQ(stored_hook["signing_secret"], "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  EXPECT_EQ(stored_hook["status"], "disabled");

  std::string contact = sandbox.Json("POST", "/contacts", {{"email", "c@example.com"}})["id"];
  // kestro names the contact in the body of an update as well as in the path.
  sandbox.Json("PATCH", "/contacts/" + contact,
               {{"id", contact}, {"firstName", "Cy"}, {"properties", {{"plan", 2}}}});
  EXPECT_EQ(sandbox.Json("GET", "/contacts/" + contact)["properties"]["plan"], 2);
  sandbox.Json("POST", "/templates",
               {{"name", "T"},
                {"html", "<p/>"},
                {"variables", {{{"key", "N"}, {"type", "number"}, {"fallbackValue", 0}}}}});
  sandbox.Json("POST", "/templates",
               {{"name", "U"}, {"html", "<p/>"}, {"variables", nullptr}, {"alias", nullptr}});
}

// A webhook at the sandbox's own address would call itself for ever; an endpoint that is no
// http(s) URL with a host could only ever fail.
TEST(SandboxValidation, WebhookEndpointsAreCallableAndNotTheSandbox) {
  Sandbox sandbox;
  const std::string self = "The `endpoint` field names the sandbox itself (" + std::string(kBaseUrl) +
                           "); a webhook there would deliver to itself without end.";
  const std::string notUrl = "The `endpoint` field must be an absolute http or https URL with a host.";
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
  std::string hook = sandbox.Json("POST", "/webhooks",
                                  {{"endpoint", "http://127.0.0.1:9/"}, {"events", {"email.opened"}}})["id"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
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

TEST(SandboxValidation, HostileJsonIsRefusedBeforeItIsParsed) {
  Sandbox sandbox;
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // Where a handler copied the value (an e-mail's recipients, a seed's item), it overflowed the stack.
  const std::string email = R"({"from":"a@example.com","subject":"s","to":)" + deep + "}";
  const std::string seed = R"({"domains":[{"name":"a.example","x":)" + deep + "}]}";
  for (const char* target :
       {"/emails", "/emails/batch", "/_sandbox/seed", "/_sandbox/inbound", "/_sandbox/clock"}) {
    SCOPED_TRACE(target);
    for (const std::string* body : {&deep, &email, &seed})
      ExpectRefused(sandbox.Send("POST", target, *body), 400, std::string(kTooDeepMessage));
  }
  // As deep as allowed, and brackets inside strings, escaped quotes included, do not count.
  const std::string nested = std::string(999, '[') + std::string(999, ']');
  ExpectRefused(sandbox.Send("POST", "/_sandbox/clock", "{\"a\":" + nested + "}"), 422, "Unknown `a` field.");
  ExpectRefused(sandbox.Send("POST", "/_sandbox/clock", "{\"a\\\"" + std::string(5000, '[') + "\":1}"), 422,
                "Unknown `a\"" + std::string(5000, '[') + "` field.");
  EXPECT_FALSE(NestedTooDeep(nested + "," + nested));
  EXPECT_TRUE(NestedTooDeep("{\"a\":" + std::string(1000, '[')));

  // A number beyond a double is named, not thrown, and a long one is shortened.
  const std::string digits(5000, '7');
  for (const char* target : {"/domains", "/_sandbox/clock"}) {
    SCOPED_TRACE(target);
    ApiAnswer huge = sandbox.Send("POST", target, "{\"name\": 1e999999}");
    EXPECT_EQ(huge.status, 422) << huge.body;
    EXPECT_NE(huge.body.find("1e999999 at line 1, column 10 is too large for a double"), std::string::npos)
        << huge.body;
    ApiAnswer longer = sandbox.Send("POST", target, "{\"name\": " + digits + "}");
    EXPECT_EQ(longer.status, 422);
    EXPECT_LT(longer.body.size(), 300u) << longer.body;
    EXPECT_NE(longer.body.find(digits.substr(0, 32) + "..."), std::string::npos) << longer.body;
  }
  EXPECT_EQ(sandbox.Json("GET", "/domains")["data"].size(), 0u);
}

// A request changes everything it asks for or nothing.
TEST(SandboxValidation, BatchesAndSeedsAreAllOrNothing) {
  Sandbox sandbox;
  const json attachment = {{"filename", "a.txt"}, {"content", "aGk="}};
  json batch = {kEmail, With(kEmail, {{"attachments", {With(attachment, {{"filename", 5}})}}})};
  std::uint64_t before = sandbox.Changes();
  ExpectRefused(sandbox.Send("POST", "/emails/batch", json({{"emails", batch}}).dump()), 422,
                "emails[1]: The `attachments[0].filename` field must be a string.");
  ExpectRefused(sandbox.Send("POST", "/emails/batch", json({{"emails", {kEmail}}, {"extra", 1}}).dump()), 422,
                "Unknown `extra` field.");
  EXPECT_EQ(sandbox.Changes(), before);
  EXPECT_EQ(sandbox.Json("GET", "/emails")["data"].size(), 0u);
  EXPECT_EQ(sandbox.Json("GET", "/_sandbox/state")["timers"], 0);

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed.dump());
    ExpectRefused(sandbox.Send("POST", "/_sandbox/seed", c.seed.dump()), 422, c.message);
    EXPECT_EQ(sandbox.Changes(), before);
    for (const char* list : {"/domains", "/topics", "/segments", "/contacts"})
      EXPECT_EQ(sandbox.Json("GET", list)["data"].size(), 0u) << list;
  }
  json good = {{"segments", {{{"name", "Vip"}}}},
               {"contacts", {{{"email", "a@example.com"}, {"segments", {"Vip"}}}}}};
  EXPECT_EQ(sandbox.Json("POST", "/_sandbox/seed", good)["seeded"], true);
  std::string segment = sandbox.Json("GET", "/segments")["data"][0]["id"];
  EXPECT_EQ(sandbox.Json("GET", "/contacts/" + segment)["data"].size(), 1u);
}

// A value of the wrong type kept from an earlier run, which no check stops any more, fails the one
// request or timer that reads it: the sandbox answers in its error shape and goes on.
TEST(SandboxValidation, WhatNoCheckForesawFailsOneRequestNotTheSandbox) {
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
  std::ofstream(dir + "/state.json") << snapshot.dump();
  {
    Sandbox sandbox(dir);
    ASSERT_EQ(sandbox.opened(), "");
    // The due timer throws when the next request runs it: recorded, and the request answered.
    json state = sandbox.Json("GET", "/_sandbox/state");
    ASSERT_EQ(state["failed_timers"].size(), 1u) << state;
    EXPECT_EQ(state["failed_timers"][0]["action"]["kind"], "email_event");
    EXPECT_NE(state["failed_timers"][0]["error"].get<std::string>().find("type_error"), std::string::npos);
    // Sending reads the webhook's endpoint: a genuine fault of the sandbox's own, in its error shape.
    ApiAnswer sent = sandbox.Send("POST", "/emails", kEmail.dump());
    EXPECT_EQ(sent.status, 500);
    EXPECT_EQ(json::parse(sent.body),
              json({{"statusCode", 500}, {"name", "internal_error"}, {"message", kInternalErrorMessage}}));
    EXPECT_EQ(sandbox.Json("GET", "/domains")["data"], json::array());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::sandbox
