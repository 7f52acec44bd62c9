// The event engine and the webhook deliveries in-process, on a clock the test moves and with
// receivers the test plays: what happens to an e-mail as time passes, and what each receiver is
// sent and when. Nothing sleeps, listens or connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api.h"
#include "api_testing.h"
#include "base64.h"
#include "clock.h"
#include "crypto.h"
#include "delivery.h"

namespace kestro::sandbox::engine_test {
namespace {

using nlohmann::json;

constexpr std::int64_t kStartMs = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
constexpr std::int64_t kHourMs = 3'600'000;
constexpr const char* kEndpoint = "https://hooks.example.test/in";

// One sandbox in memory without its threads: its clock is `Advance`d by the test, its webhook
// receiver is `answers` (the last one again once they run out), and `Deliver` runs what the
// threads would.
class Engine {
 public:
  // `Open` returns something only when it fails.
  Engine() { EXPECT_FALSE(api_.Open()); }

  // Only moves the clock. What has fallen due runs with the next request or `Deliver`.
  void Advance(std::int64_t ms) { nowMs_ += ms; }
  // The returned count is the number of webhook calls made, which the tests hold against `calls`.
  size_t Deliver() { return api_.RunOnce(); }
  json Json(const std::string& method, const std::string& target, const json& body = nullptr,
            int status = 200) {
    return api_testing::Json(api_, method, target, body, status);
  }
  std::string Send(const json& email) {
    json body = {{"from", "ann@example.com"}, {"to", "bo@example.com"}, {"subject", "Hi"}};
    // Members of `email` replace the defaults, so a case names only what matters to it, such as
    // another `to`.
    for (const auto& [name, value] : email.items()) body[name] = value;  // `email` may be {}, which is null
    return Json("POST", "/emails", body)["id"];
  }
  json Deliveries() { return Json("GET", "/_sandbox/deliveries")["data"]; }

  // Must not be empty, since the transport below takes the last one as its fallback. A test may
  // replace the list at any time before the call it is meant for.
  std::vector<WebhookAnswer> answers = {{.status = 200}};
  std::vector<WebhookRequest> calls;

 private:
  // The members above and this one are declared before `api_` because its clock and transport use
  // them through `this`: they are built before it and destroyed after it.
  std::int64_t nowMs_ = kStartMs;
  Api api_{ApiOptions{.policy = {},
                      .dataDir = "",
                      .seedText = "",
                      .seedName = "",
                      .clock = [this] { return nowMs_; },
                      .transport =
                          [this](const WebhookRequest& request, const std::atomic<bool>&) {
                            calls.push_back(request);
                            // The call is recorded first, so the size is at least 1. With three
                            // answers the second call gets index min(2, 3) - 1 = 1, and the fifth
                            // gets min(5, 3) - 1 = 2, the last one again.
                            return answers[std::min(calls.size(), answers.size()) - 1];
                          }}};
};

// `Deliver` is not called here: reading the e-mail is enough to run the timers due by then. The
// steps of a case add up on one engine, and each lists the full history so far, so an event that
// is repeated or comes too early fails as well as a missing one.
TEST(SandboxEngine, AnEmailMovesThroughItsLifeAsTheClockMoves) {
  struct Step {
    std::int64_t advanceMs;  // the clock moves this far, then the e-mail has
    std::string lastEvent;
    std::vector<std::pair<std::string, std::int64_t>> events;  // type, ms after the start
  };
  // Each case gets an engine of its own, so its times count from kStartMs whatever the cases
  // before it did.
  struct Case {
    std::string name;
    json email;
    std::vector<Step> steps;
  } cases[] = {
      {"an ordinary address is delivered a second after it is sent",
       {},
       {{0, "sent", {{"email.sent", 0}}},
        {999, "sent", {{"email.sent", 0}}},
        // Dated when it fell due, not when the clock got past it.
        {5'000, "delivered", {{"email.sent", 0}, {"email.delivered", 1'000}}}}},
      {"a scheduled e-mail waits for its time",
       {{"scheduledAt", "in 1 hour"}},
       {{0, "scheduled", {}},
        {kHourMs - 1, "scheduled", {}},
        {1, "sent", {{"email.sent", kHourMs}}},
        {1'000, "delivered", {{"email.sent", kHourMs}, {"email.delivered", kHourMs + 1'000}}}}},
      {"one jump past a scheduled time runs what follows from it too",
       {{"scheduledAt", "2026-01-01T02:00:00.000Z"}},
       {{3 * kHourMs, "delivered", {{"email.sent", 2 * kHourMs}, {"email.delivered", 2 * kHourMs + 1'000}}}}},
      {"the simulator's bounce address bounces at once and stays bounced",
       {{"to", "bounce@simulator.kestro.test"}},
       {{0, "bounced", {{"email.sent", 0}, {"email.bounced", 0}}},
        {24 * kHourMs, "bounced", {{"email.sent", 0}, {"email.bounced", 0}}}}},
      {"a label and upper case leave the outcome as it is",
       {{"to", "Bo <Bounce+run7@Simulator.Kestro.Test>"}},
       {{0, "bounced", {{"email.sent", 0}, {"email.bounced", 0}}}}},
      {"the delay address is delivered an hour late",
       {{"to", "delay@simulator.kestro.test"}},
       {{0, "delivery_delayed", {{"email.sent", 0}, {"email.delivery_delayed", 0}}},
        {kHourMs - 1, "delivery_delayed", {{"email.sent", 0}, {"email.delivery_delayed", 0}}},
        {1, "delivered", {{"email.sent", 0}, {"email.delivery_delayed", 0}, {"email.delivered", kHourMs}}}}},
      {"the complain address is delivered and complains",
       {{"to", "complain@simulator.kestro.test"}},
       {{0, "complained", {{"email.sent", 0}, {"email.delivered", 0}, {"email.complained", 0}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    const std::string id = engine.Send(c.email);
    for (const Step& step : c.steps) {
      engine.Advance(step.advanceMs);
      // This request comes before the one for the events, and shows that a plain read already sees
      // what fell due.
      EXPECT_EQ(engine.Json("GET", "/emails/" + id)["last_event"], step.lastEvent);
      std::vector<std::pair<std::string, std::string>> got, want;
      const json events = engine.Json("GET", "/_sandbox/emails/" + id + "/events");
      for (const json& event : events["data"]) got.emplace_back(event["type"], event["created_at"]);
      // Compared as formatted times, since that is how the API gives them: an offset of 1,000
      // becomes one second past the start.
      for (const auto& [type, atMs] : step.events) want.emplace_back(type, IsoTime(kStartMs + atMs));
      EXPECT_EQ(got, want) << "after " << step.advanceMs << " ms more";
    }
  }
}

TEST(SandboxEngine, ADeliveryIsSignedWithTheWebhooksSecretAndDatedInRealTime) {
  Engine engine;
  // Subscribed to `email.sent` alone, so the e-mail's later delivery does not add a second call to
  // the one expected below.
  const json webhook =
      engine.Json("POST", "/webhooks", {{"endpoint", kEndpoint}, {"events", {"email.sent"}}});
  // Sandbox time moves; the receiver's clock, which checks the timestamp, does not.
  engine.Json("POST", "/_sandbox/clock", {{"advance_seconds", 86'400}});
  const std::string emailId = engine.Send({});
  // One call for one event; the assertions stop the test here because the next lines read that
  // call.
  ASSERT_EQ(engine.Deliver(), 1u);
  ASSERT_EQ(engine.calls.size(), 1u);
  const WebhookRequest& call = engine.calls[0];
  EXPECT_EQ(call.url, kEndpoint);
  EXPECT_EQ(call.timeout, std::chrono::seconds(15));
  const json event = json::parse(call.body);
  EXPECT_EQ(event["type"], "email.sent");
  EXPECT_EQ(event["data"]["email_id"], emailId);

  // Read from the API so that the headers below are checked against the message id the sandbox has
  // on record.
  const json delivery = engine.Deliveries().at(0);
  // The start in seconds, 1,767,225,600, without the day added above. That day was added through
  // the API and not with `Advance`, so the engine's own clock still stands at the start.
  const std::string timestamp = std::to_string(kStartMs / 1000);
  const std::string secret = webhook["signing_secret"];
  // The key is the bytes behind the base64 text after "whsec_"; signing with the text itself would
  // give another signature.
  const std::optional<std::string> key = DecodeBase64(secret.substr(std::string("whsec_").size()));
  ASSERT_TRUE(key) << secret;
  const std::string messageId = delivery["message_id"];
  // As a map, the headers compare in any order, and the comparison also fails on a header that is
  // not expected.
  const std::map<std::string, std::string> headers(call.headers.begin(), call.headers.end());
  EXPECT_EQ(headers,
            (std::map<std::string, std::string>{
                {"User-Agent", "kestro-sandbox"},
                {"webhook-id", messageId},
                {"webhook-signature",
                 "v1," + EncodeBase64(HmacSha256(*key, messageId + "." + timestamp + "." + call.body))},
                {"webhook-timestamp", timestamp}}));
  EXPECT_EQ(delivery["status"], "succeeded");
  EXPECT_EQ(delivery["attempts"].at(0)["status_code"], 200);
  // A delivery that succeeded leaves nothing queued.
  EXPECT_EQ(engine.Deliver(), 0u);
}

TEST(SandboxEngine, AFailingReceiverIsRetriedOnTheScheduleAsTheClockMoves) {
  struct Case {
    std::string name;
    std::vector<WebhookAnswer> answers;
    // Counts the first try too: seven attempts are one try and six retries.
    size_t attempts;
    std::string status;
  } cases[] = {
      {"a receiver that always fails is tried seven times", {{.status = 500}}, 7, "failed"},
      {"a receiver that never answers is too", {{.status = 0, .error = "connection refused"}}, 7, "failed"},
      {"a receiver that recovers is tried no more",
       {{.status = 500}, {.status = 503}, {.status = 204}},
       3,
       "succeeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    engine.answers = c.answers;
    engine.Json("POST", "/webhooks", {{"endpoint", kEndpoint}, {"events", {"email.sent"}}});
    engine.Send({});
    // The first attempt waits for no delay, so it is made with the clock still at the start.
    ASSERT_EQ(engine.Deliver(), 1u);
    std::int64_t dueMs = 0;
    for (size_t attempt = 2; attempt <= c.attempts; ++attempt) {
      EXPECT_EQ(engine.Deliveries().at(0)["status"], "retrying");
      // Attempt 2 waits for entry 0 of the delays and attempt 7 for entry 5.
      const std::int64_t delayMs = kRetryDelaysMs[attempt - 2];
      // One millisecond short of the delay nothing may be sent, and the next millisecond must
      // bring the attempt. Each attempt is thus made exactly when due, which lets `dueMs` add up
      // the delays.
      engine.Advance(delayMs - 1);
      EXPECT_EQ(engine.Deliver(), 0u) << "attempt " << attempt << " came early";
      engine.Advance(1);
      EXPECT_EQ(engine.Deliver(), 1u) << "attempt " << attempt << " did not come";
      dueMs += delayMs;
    }
    // A week on, neither a delivery given up nor one that succeeded may be tried again.
    engine.Advance(7 * 24 * kHourMs);
    EXPECT_EQ(engine.Deliver(), 0u);
    const json delivery = engine.Deliveries().at(0);
    EXPECT_EQ(delivery["status"], c.status);
    ASSERT_EQ(delivery["attempts"].size(), c.attempts);
    EXPECT_EQ(engine.calls.size(), c.attempts);
    const json& last = delivery["attempts"].back();
    EXPECT_EQ(last["at"], IsoTime(kStartMs + dueMs));
    // The same choice the transport makes: a receiver with one answer gives it seven times, index
    // min(7, 1) - 1 = 0, and the one that recovers ends at index 2, the 204.
    const WebhookAnswer& answered = c.answers[std::min(c.attempts, c.answers.size()) - 1];
    // Status 0 stands for no HTTP answer at all; the attempt then records the error text in place
    // of a status code.
    if (answered.status)
      EXPECT_EQ(last["status_code"], answered.status);
    else
      EXPECT_EQ(last["error"], answered.error);
  }
}

// The webhook is set up and changed before the e-mail is sent, so what counts is its state when
// the event happens.
TEST(SandboxEngine, OnlyEnabledWebhooksSubscribedToTheEventAreCalled) {
  struct Case {
    std::string name;
    json webhook;
    std::vector<std::string> changes;  // /_sandbox/webhooks/:id/<change>, in order
    size_t calls;
  } cases[] = {
      {"enabled and subscribed", {{"events", {"email.sent"}}}, {}, 1},
      {"subscribed by a single type", {{"events", "email.sent"}}, {}, 1},
      {"created disabled", {{"events", {"email.sent"}}, {"status", "disabled"}}, {}, 0},
      {"disabled from the inbox", {{"events", {"email.sent"}}}, {"disable"}, 0},
      {"disabled and enabled again", {{"events", {"email.sent"}}}, {"disable", "enable"}, 1},
      {"subscribed to other events", {{"events", {"email.bounced", "email.opened"}}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    json webhook = c.webhook;
    webhook["endpoint"] = kEndpoint;
    const std::string id = engine.Json("POST", "/webhooks", webhook)["id"];
    // Made in the order listed, so "disable" followed by "enable" leaves the webhook enabled.
    for (const std::string& change : c.changes)
      engine.Json("POST", "/_sandbox/webhooks/" + id + "/" + change);
    engine.Send({});
    EXPECT_EQ(engine.Deliver(), c.calls);
    EXPECT_EQ(engine.calls.size(), c.calls);
    // A webhook passed over gets no delivery on record either, rather than one that is never sent.
    EXPECT_EQ(engine.Deliveries().size(), c.calls);
  }
}

}  // namespace
}  // namespace kestro::sandbox::engine_test
