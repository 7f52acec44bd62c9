// kestro-sandbox as the platform applications test against: the e-mail lifecycle, the clock,
// signed webhook deliveries, inbound mail, validation, persistence and its safety rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "harness.h"
#include "reply_server.h"

namespace kestro::e2e::platform_test {
namespace {

using json = nlohmann::json;

// Sent with the calls that Api makes. Control passes no headers at all, so the tests reach the
// control routes without a key.
const std::map<std::string, std::string> kAuth = {{"Authorization", "Bearer ks_test"}};

// Calls the public API with the test key and hands back the parsed answer. A null `body` sends an
// empty request body. A status other than `status` is noted as a failure but does not stop the
// test, so error answers come back too and a caller can look at their `name` and `message`.
json Api(const Sandbox& sandbox, const std::string& method, const std::string& target,
         const json& body = nullptr, int status = 200) {
  HttpReply reply = sandbox.call(method, target, body.is_null() ? "" : body.dump(), kAuth);
  EXPECT_EQ(reply.status, status) << method << " " << target << ": " << reply.body;
  // An empty body, or one that does not start with an object, comes back as a null json. A caller
  // that then turns `["id"]` into a string gets a json exception, which gtest reports as a
  // failure.
  return reply.body.empty() || reply.body[0] != '{' ? json() : json::parse(reply.body);
}

json Control(const Sandbox& sandbox, const std::string& method, const std::string& target,
             const json& body = nullptr) {
  HttpReply reply = sandbox.call(method, "/_sandbox" + target, body.is_null() ? "" : body.dump());
  EXPECT_EQ(reply.status / 100, 2) << method << " " << target << ": " << reply.body;
  return json::parse(reply.body);
}

// Moves the sandbox's clock forward, not the test's. Calls add up. The tests read e-mail events
// straight after this with no polling, so what became due must be recorded before the clock call
// answers; webhook attempts are still waited for with Eventually.
void Advance(const Sandbox& sandbox, double seconds) {
  Control(sandbox, "POST", "/clock", {{"advance_seconds", seconds}});
}

// Sends a small valid e-mail and returns its id. `extra` is merged at the top level, so a member
// given there replaces the default of the same name whole, and a new one such as `scheduledAt` is
// added.
std::string Send(const Sandbox& sandbox, const std::string& to, const json& extra = json::object()) {
  json email = {{"from", "App <app@example.com>"}, {"to", to}, {"subject", "Hi"}, {"html", "<p>Hi</p>"}};
  email.update(extra);
  return Api(sandbox, "POST", "/emails", email)["id"];
}

// The event types of one e-mail in the order the sandbox lists them, which is what the tests
// compare against.
std::vector<std::string> EventTypes(const Sandbox& sandbox, const std::string& id) {
  std::vector<std::string> types;
  // Held in a named variable because the loop walks a reference into it: looping over
  // `Control(...)["data"]` directly would leave that reference pointing into a destroyed
  // temporary.
  const json events = Control(sandbox, "GET", "/emails/" + id + "/events");
  for (const json& event : events["data"]) types.push_back(event["type"]);
  return types;
}

// Polls until `done` holds, for at most five seconds: deliveries run on a thread of their own.
template <typename F>
bool Eventually(F done) {
  // 500 rounds of 10 ms make the five seconds, not counting the time `done` itself takes.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop ends on a sleep, so one last look catches what happened during it.
  return done();
}

// The sandbox's own record of its webhook deliveries, as a copy. `query` brings its own question
// mark, as in "?status=succeeded".
json Deliveries(const Sandbox& sandbox, const std::string& query = "") {
  return Control(sandbox, "GET", "/deliveries" + query)["data"];
}

// A webhook endpoint on 127.0.0.1 that keeps every request and answers with the queued statuses,
// then 200.
class Receiver {
 public:
  // The body is kept byte for byte, because the signature is checked over exactly what was sent.
  // Of a header that comes twice, the last value stays.
  struct Request {
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // `statuses` is used up one per complete request: {500, 503} answers 500, then 503, then 200
  // from there on.
  explicit Receiver(std::deque<int> statuses = {})
      : statuses_(std::move(statuses)), server_([this](int fd, const std::atomic<bool>&) { Serve(fd); }) {}

  std::string url() const { return server_.url() + "/hooks/kestro"; }
  // Returns a copy made under the lock, so a test can go on reading it while Serve appends further
  // requests.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Reads one request from the connection, records it and answers. A request that breaks off in
  // its head or body is dropped: it is not recorded, gets no answer and uses up no queued status.
  void Serve(int fd) {
    timeval limit{5, 0};  // the sandbox sends whole requests; never wait on one for long
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char buffer[4096];
    size_t head_end;
    // A read can end anywhere, even inside the blank line that closes the head, so the search runs
    // over the whole of the data after each read. What came after the blank line stays in `data`
    // as the start of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
    }
    Request request;
    size_t length = 0;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);  // request line
    while (std::getline(head, line)) {
      // getline cuts at the line feed and leaves the carriage return. The last header has none,
      // since `head` stops just before the closing blank line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names do not depend on case, so they are stored in one spelling: "Webhook-Id" is
      // found as "webhook-id". The cast to unsigned char is needed because tolower is undefined
      // for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      if (name == "content-length") length = std::stoul(request.headers[name]);
    }
    // Skips the four bytes of the blank line. The body may already be here in part or in full, so
    // the loop below asks the socket just for what Content-Length says is still to come; without
    // that header the length is 0 and nothing more is read.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.body.append(buffer, static_cast<size_t>(n));
    }
    int status = 200;
    {
      // Recording and taking the status happen under one lock, so the nth recorded request gets
      // the nth queued status. The request is visible before its answer is sent, so a test that
      // needs the sandbox's view of the outcome has to poll Deliveries too, as the replay test
      // does.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!statuses_.empty()) {
        status = statuses_.front();
        statuses_.pop_front();
      }
    }
    // Serve handles one request per connection, so the sender is told not to reuse it.
    std::string answer = Answer(status, "{}", "Connection: close\r\n");
    // If the sandbox has already hung up, MSG_NOSIGNAL makes send fail quietly instead of raising
    // SIGPIPE, which would end the whole test program.
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  std::mutex mu_;
  std::deque<int> statuses_;
  std::vector<Request> requests_;
  // Declared last on purpose of order: the lock, the queue and the list exist before its handler
  // can run, and on destruction it goes first, while they are still there.
  client::testing::RawServer server_;
};

// Registers a webhook for the given event types and returns its id. The signing secret is taken
// from the creation answer, and a test that verifies signatures passes `secret` to get it.
std::string CreateWebhook(const Sandbox& sandbox, const std::string& endpoint, const json& events,
                          std::string* secret = nullptr) {
  json created = Api(sandbox, "POST", "/webhooks", {{"endpoint", endpoint}, {"events", events}});
  if (secret) *secret = created["signing_secret"];
  return created["id"];
}

// Sends to each address, checks the events that exist before the clock moves, then moves it and
// checks that the later ones were appended without disturbing the earlier ones.
TEST(PlatformTest, EachSimulatorAddressGivesItsEventsInOrder) {
  Sandbox sandbox;
  struct Case {
    std::string to;
    std::vector<std::string> at_once, after_an_hour;
  } cases[] = {
      {"deliver@simulator.kestro.test", {"email.sent", "email.delivered"}, {}},
      {"Bounce <bounce@simulator.kestro.test>", {"email.sent", "email.bounced"}, {}},
      {"complain@simulator.kestro.test", {"email.sent", "email.delivered", "email.complained"}, {}},
      {"delay@simulator.kestro.test", {"email.sent", "email.delivery_delayed"}, {"email.delivered"}},
      {"suppress@simulator.kestro.test", {"email.sent", "email.bounced"}, {}},
      {"someone@example.com", {"email.sent"}, {"email.delivered"}},
  };
  std::vector<std::string> ids;
  // ids[i] belongs to cases[i]; the checks below, and the fixed indexes 0, 1 and 5, depend on that
  // order.
  for (const Case& c : cases) ids.push_back(Send(sandbox, c.to));
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(EventTypes(sandbox, ids[i]), cases[i].at_once) << cases[i].to;

  Advance(sandbox, 0.5);  // ordinary addresses are delivered one second after sending
  EXPECT_EQ(EventTypes(sandbox, ids[5]), std::vector<std::string>{"email.sent"});
  Advance(sandbox, 3600);
  for (size_t i = 0; i < ids.size(); ++i) {
    // For the delay address this builds sent, delivery_delayed, delivered. For rows with nothing
    // in `after_an_hour` it checks that the hour added no event.
    std::vector<std::string> all = cases[i].at_once;
    all.insert(all.end(), cases[i].after_an_hour.begin(), cases[i].after_an_hour.end());
    EXPECT_EQ(EventTypes(sandbox, ids[i]), all) << cases[i].to;
    // The API names the last event without its prefix: "email.bounced" in the event list is
    // "bounced" in `last_event`.
    std::string last = all.back().substr(std::string("email.").size());
    EXPECT_EQ(Api(sandbox, "GET", "/emails/" + ids[i])["last_event"], last) << cases[i].to;
  }
  // ids[1] is the bounce address, and its second event, at index 1, is the bounce; index 0 is
  // email.sent.
  json bounced = Control(sandbox, "GET", "/emails/" + ids[1] + "/events")["data"][1]["data"];
  EXPECT_EQ(bounced["bounce"]["type"], "Permanent");
  EXPECT_FALSE(bounced["bounce"]["message"].get<std::string>().empty());
  EXPECT_EQ(bounced["email_id"], ids[1]);

  // Events by hand, as a test of an application's open and click handling needs them.
  Control(sandbox, "POST", "/emails/" + ids[0] + "/events", {{"type", "email.opened"}});
  // Events added by hand join the same list and move `last_event` on, just as those of the
  // simulator do.
  Control(sandbox, "POST", "/emails/" + ids[0] + "/events",
          {{"type", "email.clicked"}, {"link", "https://example.com/a"}});
  EXPECT_EQ(EventTypes(sandbox, ids[0]).back(), "email.clicked");
  EXPECT_EQ(Api(sandbox, "GET", "/emails/" + ids[0])["last_event"], "clicked");
  // An unknown type on a known e-mail is 422, a known type on an unknown e-mail is 404. Both go
  // through sandbox.call because Control would count them as failures.
  EXPECT_EQ(sandbox.call("POST", "/_sandbox/emails/" + ids[0] + "/events", R"({"type":"email.nope"})").status,
            422);
  EXPECT_EQ(sandbox.call("POST", "/_sandbox/emails/nope/events", R"({"type":"email.opened"})").status, 404);
}

// The npm packages the tests check the sandbox with, installed into the build by
// scripts/install-deps; node itself comes from Debian.
constexpr const char* kNoNode = "node is not installed: scripts/install-deps sandbox-test installs it";
bool HasNode() { return std::filesystem::exists("/usr/bin/node"); }
// The packages lie beside the sandbox binary: for build/kestro-sandbox this gives
// build/node/node_modules. It is passed as NODE_PATH, since the scripts themselves live in the
// source tree.
std::string NodeModules() {
  return std::filesystem::path(KESTRO_SANDBOX_BIN).parent_path().string() + "/node/node_modules";
}
// Empty when the package is there, or what to run to install it.
std::string NpmPackageMissing(const std::string& package) {
  if (std::filesystem::exists(NodeModules() + "/" + package)) return "";
  return "the npm package " + package + " is missing: run BUILD=" +
         std::filesystem::path(KESTRO_SANDBOX_BIN).parent_path().string() + " scripts/install-deps sandbox-test";
}

// The signatures must satisfy an implementation written elsewhere: the standardwebhooks package.
std::string VerifyWithStandardWebhooks(const std::string& secret, const Receiver::Request& request) {
  // The script reads the secret, the headers and the raw body as one JSON object from its standard
  // input.
  json input = {{"secret", secret}, {"headers", request.headers}, {"body", request.body}};
  RunResult r = e2e::Run({std::string(KESTRO_SOURCE_DIR) + "/tests/e2e/verify_webhook.js"},
                         {{"NODE_PATH", NodeModules()}},
                         {.binary = "/usr/bin/node", .stdin_text = input.dump()});
  // A refused signature is told by the printed text and not by the exit status: the altered
  // requests below must exit with 0 as well. A non-zero status means that the script itself
  // failed.
  EXPECT_EQ(r.status, 0) << r.err;
  // The first line is the verdict, "ok" or the reason for refusal. Without a line feed, find gives
  // npos and the whole output is returned.
  return r.out.substr(0, r.out.find('\n'));
}

// Checks real deliveries with the outside verifier, then changes the body, the timestamp and the
// secret one at a time and expects a refusal for each, so that an "ok" is known to mean something.
TEST(PlatformTest, DeliveriesAreSignedAsStandardWebhooksVerifiesThem) {
  if (!HasNode()) GTEST_SKIP() << kNoNode;
  // A machine without node skips the test, but node without the package fails it, with the install
  // command in the failure message.
  ASSERT_EQ(NpmPackageMissing("standardwebhooks"), "");
  Sandbox sandbox;
  Receiver receiver;
  std::string secret;
  std::string webhook = CreateWebhook(sandbox, receiver.url(), {"email.sent", "email.delivered"}, &secret);
  // The extra braces around the tag make `tags` an array of one object; with one pair fewer it
  // would be the object itself.
  std::string id =
      Send(sandbox, "deliver@simulator.kestro.test", {{"tags", {{{"name", "k"}, {"value", "v"}}}}});
  ASSERT_TRUE(Eventually([&] { return receiver.requests().size() == 2; }));

  // A snapshot, which the checks below may index and copy freely. The order matters: email.sent
  // must have arrived before email.delivered.
  std::vector<Receiver::Request> got = receiver.requests();
  for (size_t i = 0; i < got.size(); ++i) {
    json body = json::parse(got[i].body);
    EXPECT_EQ(body["type"], i == 0 ? "email.sent" : "email.delivered");
    EXPECT_EQ(body["data"]["email_id"], id);
    EXPECT_EQ(body["data"]["to"], json::array({"deliver@simulator.kestro.test"}));
    EXPECT_EQ(body["data"]["subject"], "Hi");
    EXPECT_TRUE(got[i].headers.count("webhook-id"));
    EXPECT_EQ(VerifyWithStandardWebhooks(secret, got[i]), "ok");
  }
  Receiver::Request tampered = got[0];
  // The replacement has the same length as what it replaces, so the content changes but the size
  // does not.
  tampered.body.replace(tampered.body.find("Hi"), 2, "Yo");
  EXPECT_NE(VerifyWithStandardWebhooks(secret, tampered), "ok");
  Receiver::Request old = got[0];
  // An hour back. The timestamp is part of what is signed, so the signature no longer matches
  // either; looking for the word "timestamp" makes sure that the request is refused for its age.
  old.headers["webhook-timestamp"] = std::to_string(std::stoll(old.headers["webhook-timestamp"]) - 3600);
  EXPECT_NE(VerifyWithStandardWebhooks(secret, old).find("timestamp"), std::string::npos);
  Receiver::Request other_key = got[0];
  // The request is untouched here and the secret is another one.
  EXPECT_NE(VerifyWithStandardWebhooks("whsec_" + std::string(32, 'A'), other_key), "ok");

  json deliveries = Deliveries(sandbox, "?webhook_id=" + webhook);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0]["status"], "succeeded");
  EXPECT_EQ(deliveries[0]["attempts"][0]["status_code"], 200);
}

// A replay is a delivery of its own: a new webhook-id, a fresh timestamp, and a signature that a
// receiver's library accepts over the changed body.
TEST(PlatformTest, AReplayedDeliveryIsNewAndSignedAgain) {
  if (!HasNode()) GTEST_SKIP() << kNoNode;
  ASSERT_EQ(NpmPackageMissing("standardwebhooks"), "");
  Sandbox sandbox;
  Receiver receiver;
  std::string secret;
  std::string webhook = CreateWebhook(sandbox, receiver.url(), {"email.bounced"}, &secret);
  Send(sandbox, "bounce@simulator.kestro.test");
  ASSERT_TRUE(Eventually([&] { return receiver.requests().size() == 1; }));
  std::string first = Deliveries(sandbox)[0]["id"];
  // The body is a patch that is merged into the original payload: just `data.bounce.message`
  // changes, while the bounce type and the e-mail id stay, as the checks below confirm.
  json replay = Control(sandbox, "POST", "/deliveries/" + first + "/replay",
                        {{"data", {{"bounce", {{"message", "Replayed"}}}}}});
  EXPECT_EQ(replay["replay_of"], first);
  ASSERT_TRUE(Eventually([&] { return receiver.requests().size() == 2; }));

  std::vector<Receiver::Request> got = receiver.requests();
  // A receiver that drops repeated ids would take this as a new message, unlike a retry, which
  // keeps its webhook-id.
  EXPECT_NE(got[1].headers["webhook-id"], got[0].headers["webhook-id"]);
  json original = json::parse(got[0].body), again = json::parse(got[1].body);
  EXPECT_EQ(again["type"], "email.bounced");
  EXPECT_EQ(again["data"]["bounce"]["message"], "Replayed");
  EXPECT_EQ(again["data"]["bounce"]["type"], original["data"]["bounce"]["type"]);
  EXPECT_EQ(again["data"]["email_id"], original["data"]["email_id"]);
  EXPECT_EQ(VerifyWithStandardWebhooks(secret, got[1]), "ok");
  // The receiver records a request before answering it, so the sandbox may not yet have marked the
  // replay as succeeded when the second request shows up.
  ASSERT_TRUE(Eventually([&] { return Deliveries(sandbox, "?status=succeeded").size() == 2; }));
  // Deliveries are listed oldest first: the original at 0, the replay at 1.
  EXPECT_EQ(Deliveries(sandbox, "?webhook_id=" + webhook)[1]["replay_of"], first);

  HttpReply unknown = sandbox.call("POST", "/_sandbox/deliveries/nope/replay");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body)["message"], "Delivery not found");
}

// Waits for an attempt to be on record before moving the clock on, so that each Advance makes a
// known retry due. The first half ends in success at the third attempt, the second half runs out
// of attempts.
TEST(PlatformTest, FailedDeliveriesRetryAsTheClockPassesTheirTimes) {
  Sandbox sandbox;
  Receiver flaky({500, 503});
  CreateWebhook(sandbox, flaky.url(), {"email.sent"});
  Send(sandbox, "deliver@simulator.kestro.test");
  // Gives 0 unless there is exactly one delivery, so Eventually goes on polling while the delivery
  // does not exist yet. This is why the state is cleared before the second half: a leftover
  // delivery would keep the count at 0.
  auto attempts = [&] {
    json d = Deliveries(sandbox);
    return d.size() == 1 ? d[0]["attempts"].size() : 0u;
  };
  ASSERT_TRUE(Eventually([&] { return attempts() == 1; }));
  EXPECT_EQ(Deliveries(sandbox)[0]["status"], "retrying");
  Advance(sandbox, 5);
  ASSERT_TRUE(Eventually([&] { return attempts() == 2; }));
  Advance(sandbox, 300);
  ASSERT_TRUE(Eventually([&] { return Deliveries(sandbox)[0]["status"] == "succeeded"; }));
  // The attempts carry the receiver's answers in order: the two queued statuses, then its default
  // 200.
  json tries = Deliveries(sandbox)[0]["attempts"];
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0]["status_code"], 500);
  EXPECT_EQ(tries[1]["status_code"], 503);
  EXPECT_EQ(tries[2]["status_code"], 200);
  std::vector<Receiver::Request> got = flaky.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].headers["webhook-id"], got[2].headers["webhook-id"]);  // one message, tried again

  // A dead endpoint: seven attempts across a day of sandbox time, then failed; a retry by hand
  // is one more attempt.
  Control(sandbox, "DELETE", "/state");
  int dead_port;
  {
    Receiver gone;
    dead_port = std::stoi(gone.url().substr(std::string("http://127.0.0.1:").size()));
  }
  CreateWebhook(sandbox, "http://127.0.0.1:" + std::to_string(dead_port) + "/hook", {"email.sent"});
  Send(sandbox, "deliver@simulator.kestro.test");
  ASSERT_TRUE(Eventually([&] { return attempts() == 1; }));
  // One jump covers the whole retry schedule. The first attempt was made before it, so six more
  // must follow to make the seven.
  Advance(sandbox, 24 * 3600);
  ASSERT_TRUE(Eventually([&] { return Deliveries(sandbox)[0]["status"] == "failed"; }));
  json failed = Deliveries(sandbox)[0];
  EXPECT_EQ(failed["attempts"].size(), 7u);
  // The last attempt, at index 6, has an `error`, as no HTTP answer ever came.
  EXPECT_TRUE(failed["attempts"][6].contains("error"));
  Control(sandbox, "POST", "/deliveries/" + failed["id"].get<std::string>() + "/retry");
  // Seven attempts and the one by hand make eight, even though the delivery had already failed for
  // good.
  ASSERT_TRUE(Eventually([&] { return attempts() == 8; }));
  EXPECT_EQ(sandbox.call("POST", "/_sandbox/deliveries/nope/retry").status, 404);
}

// Covers single e-mails first, then broadcasts, with one clock that runs on through both.
TEST(PlatformTest, ScheduledSendsWaitForTheClockAndCancelStopsThem) {
  Sandbox sandbox;
  std::string later = Send(sandbox, "deliver@simulator.kestro.test", {{"scheduledAt", "in 1 hour"}});
  std::string canceled = Send(sandbox, "deliver@simulator.kestro.test", {{"scheduledAt", "in 2 hours"}});
  std::string iso =
      Send(sandbox, "deliver@simulator.kestro.test", {{"scheduledAt", "2100-01-01T00:00:00.000Z"}});
  // Words that name no time, a number that is none, and a date with month 13 are refused when the
  // e-mail is sent, not when it would be due.
  for (const char* unreadable : {"next blursday", "in many hours", "2024-13-01T00:00:00Z"})
    Api(sandbox, "POST", "/emails",
        {{"from", "a@example.com"}, {"to", "b@example.com"}, {"subject", "s"}, {"scheduledAt", unreadable}},
        422);
  EXPECT_EQ(Api(sandbox, "GET", "/emails/" + later)["last_event"], "scheduled");
  Api(sandbox, "POST", "/emails/" + canceled + "/cancel");
  Api(sandbox, "POST", "/emails/" + canceled + "/cancel", nullptr, 422);  // only once, only when scheduled

  // One second short of the hour. A scheduled e-mail has no events yet, though its `last_event`
  // reads "scheduled".
  Advance(sandbox, 3599);
  EXPECT_EQ(EventTypes(sandbox, later), std::vector<std::string>{});
  // Now 3599 + 7200 = 10799 seconds have passed, beyond both the one-hour and the two-hour time,
  // so the canceled e-mail would have gone out by now if canceling had not held. The one for the
  // year 2100 still waits.
  Advance(sandbox, 2 * 3600);
  EXPECT_EQ(EventTypes(sandbox, later), (std::vector<std::string>{"email.sent", "email.delivered"}));
  EXPECT_EQ(EventTypes(sandbox, canceled), std::vector<std::string>{"email.canceled"});
  EXPECT_EQ(Api(sandbox, "GET", "/emails/" + iso)["last_event"], "scheduled");

  // A broadcast goes to each subscribed contact of its segment when its time comes.
  std::string segment = Api(sandbox, "POST", "/segments", {{"name", "News"}})["id"];
  // The first element fixes the pair type for the list, so the second needs just braces. Ann is
  // subscribed and Bob is not, and both are put into the segment.
  for (auto [address, unsubscribed] : {std::pair{"ann@example.com", false}, {"bob@example.com", true}}) {
    std::string contact =
        Api(sandbox, "POST", "/contacts", {{"email", address}, {"unsubscribed", unsubscribed}})["id"];
    Api(sandbox, "POST", "/contacts/" + contact + "/segments/" + segment);
  }
  json draft = {{"segmentId", segment}, {"from", "a@example.com"}, {"subject", "News"}, {"html", "<p>n</p>"}};
  // Two broadcasts from one draft, scheduled for the same minute. The second is deleted while it
  // waits, so a copy of it in the sent mail would show that deletion did not stop it.
  std::string broadcast = Api(sandbox, "POST", "/broadcasts", draft)["id"];
  std::string dropped = Api(sandbox, "POST", "/broadcasts", draft)["id"];
  Api(sandbox, "POST", "/broadcasts/" + broadcast + "/send", {{"scheduledAt", "in 1 min"}});
  Api(sandbox, "POST", "/broadcasts/" + dropped + "/send", {{"scheduledAt", "in 1 min"}});
  Api(sandbox, "DELETE", "/broadcasts/" + dropped);
  // Finds the mail made by broadcasts among the e-mails listed, which also include the single ones
  // sent above. `emails` is named so that the loop does not walk into a destroyed temporary.
  auto broadcast_emails = [&] {
    std::vector<json> found;
    const json emails = Api(sandbox, "GET", "/emails?limit=100");
    for (const json& e : emails["data"])
      if (e.contains("broadcast_id")) found.push_back(e);
    return found;
  };
  EXPECT_EQ(Api(sandbox, "GET", "/broadcasts/" + broadcast)["status"], "scheduled");
  EXPECT_TRUE(broadcast_emails().empty());
  Advance(sandbox, 60);
  EXPECT_EQ(Api(sandbox, "GET", "/broadcasts/" + broadcast)["status"], "sent");
  std::vector<json> sent = broadcast_emails();
  // One e-mail is left of four possible ones: Bob is unsubscribed and the other broadcast was
  // deleted. The checks below index it, hence ASSERT.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["to"], json::array({"ann@example.com"}));
  EXPECT_EQ(sent[0]["broadcast_id"], broadcast);
}

TEST(PlatformTest, InboundMailIsSeenThroughTheReceivingCommands) {
  Sandbox sandbox;
  Receiver receiver;
  CreateWebhook(sandbox, receiver.url(), {"email.received"});
  // The attachment's content is base64 for "receipt 17" and a line feed, 11 bytes in all; the size
  // and the download are checked against that below.
  json inbound = {
      {"from", "Customer <c@example.org>"},
      {"to", "support@example.com"},
      {"subject", "Order 17"},
      {"text", "Where is it?"},
      {"headers", {{"X-Order", "17"}}},
      {"attachments",
       {{{"filename", "receipt.txt"}, {"content_type", "text/plain"}, {"content", "cmVjZWlwdCAxNwo="}}}}};
  std::string id = Control(sandbox, "POST", "/inbound", inbound)["id"];
  // A body with nothing but `from` is refused.
  EXPECT_EQ(sandbox.call("POST", "/_sandbox/inbound", R"({"from":"x"})").status, 422);

  std::vector<std::string> common = {"--api-key", "ks_test", "--base-url", sandbox.url(), "--json"};
  // Runs the real command-line program against the sandbox. The common options go after the
  // command words, and --json among them is what makes the output parseable here.
  auto kestro = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    RunResult r = e2e::Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  };
  EXPECT_EQ(kestro({"emails", "receiving", "list"})["data"][0]["subject"], "Order 17");
  json got = kestro({"emails", "receiving", "get", id});
  EXPECT_EQ(got["text"], "Where is it?");
  EXPECT_EQ(got["headers"]["X-Order"], "17");
  json attachments = kestro({"emails", "receiving", "attachments", "list", id});
  ASSERT_EQ(attachments["data"].size(), 1u);
  std::string attachment = attachments["data"][0]["id"];
  json one = kestro({"emails", "receiving", "attachments", "get", id, attachment});
  EXPECT_EQ(one["filename"], "receipt.txt");
  EXPECT_EQ(one["size"], 11);
  std::string url = one["download_url"];
  // The link must begin with the sandbox's own address, since the next step cuts that many
  // characters off to get the target. ASSERT keeps a foreign link from being cut at a meaningless
  // place.
  ASSERT_EQ(url.rfind(sandbox.url(), 0), 0u) << url;
  // No key is passed: the link has to work by itself.
  HttpReply download = sandbox.call("GET", url.substr(sandbox.url().size()));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "receipt 17\n");

  EXPECT_EQ(EventTypes(sandbox, id), std::vector<std::string>{"email.received"});
  ASSERT_TRUE(Eventually([&] { return receiver.requests().size() == 1; }));
  // The webhook body describes the attachment as well, so a receiver learns of it without asking
  // the API.
  EXPECT_EQ(json::parse(receiver.requests()[0].body)["data"]["attachments"][0]["filename"], "receipt.txt");
}

TEST(PlatformTest, RefusesWhatThePlatformWouldRefuse) {
  // With --strict the sender's domain must be verified. The other tests run without it and send
  // from example.com with no domain set up.
  Sandbox sandbox({"--strict"});
  const json good = {{"from", "a@example.com"}, {"to", "b@example.com"}, {"subject", "s"}, {"text", "t"}};
  // Starts from a valid e-mail, merges `change`, then removes the members in `drop`, so each case
  // differs from a valid one by what it names. The template cases drop `text` to leave the
  // template, with or without `html`, as the content.
  auto with = [&](const json& change, const std::vector<std::string>& drop = {}) {
    json email = good;
    email.update(change);
    for (const std::string& member : drop) email.erase(member);
    return email;
  };
  json many = json::array();
  for (int i = 0; i < 51; ++i) many.push_back("r" + std::to_string(i) + "@example.com");
  struct Case {
    const char* name;
    json email;
    int status;
    const char* error;
  } cases[] = {
      {"no from", with(json::object(), {"from"}), 422, "missing_required_field"},
      {"no to", with(json::object(), {"to"}), 422, "missing_required_field"},
      {"no subject", with(json::object(), {"subject"}), 422, "missing_required_field"},
      {"malformed to", with({{"to", "not an address"}}), 422, "validation_error"},
      {"malformed cc", with({{"cc", {"b@example.com", "x@"}}}), 422, "validation_error"},
      {"51 recipients", with({{"to", many}}), 422, "validation_error"},
      {"template and html", with({{"template", {{"id", "t"}}}, {"html", "h"}}, {"text"}), 422,
       "validation_error"},
      {"unknown template", with({{"template", {{"id", "nope"}}}}, {"text"}), 404, "not_found"},
      {"unverified sender", good, 403, "validation_error"},
  };
  for (const Case& c : cases) {
    // Api compares the HTTP status; the body must repeat it in `statusCode` and name the error.
    // The last case is a faultless e-mail, refused just for its sender.
    json answer = Api(sandbox, "POST", "/emails", c.email, c.status);
    EXPECT_EQ(answer["name"], c.error) << c.name;
    EXPECT_EQ(answer["statusCode"], c.status) << c.name;
    EXPECT_FALSE(answer["message"].get<std::string>().empty()) << c.name;
  }
  json batch = json::array();
  for (int i = 0; i < 101; ++i) batch.push_back(good);
  Api(sandbox, "POST", "/emails/batch", {{"emails", batch}}, 422);
  for (const char* path : {"/emails/nope", "/domains/nope", "/webhooks/nope", "/emails/nope/attachments"})
    Api(sandbox, "GET", path, nullptr, 404);

  // The same e-mail three times: refused with no domain (in the table above), refused with the
  // domain added, accepted once a control call marks it verified.
  std::string domain = Api(sandbox, "POST", "/domains", {{"name", "example.com"}})["id"];
  Api(sandbox, "POST", "/emails", good, 403);  // added is not enough
  Control(sandbox, "POST", "/domains/" + domain + "/verify");
  Api(sandbox, "POST", "/emails", good);
}

TEST(PlatformTest, RateLimitAnswers429WithRetryAfter) {
  Sandbox sandbox({"--rate-limit", "2"});
  HttpReply last;
  // Stops at the first 429. Five calls leave some room above the allowance of two.
  for (int i = 0; i < 5 && last.status != 429; ++i) last = sandbox.call("GET", "/domains", "", kAuth);
  ASSERT_EQ(last.status, 429) << last.body;
  EXPECT_EQ(json::parse(last.body)["name"], "rate_limit_exceeded");
  // Looking up a header that is not there gives an empty string, so this also fails when the
  // header is missing.
  EXPECT_FALSE(last.headers["retry-after"].empty());
  EXPECT_EQ(last.headers["ratelimit-limit"], "2");
  EXPECT_EQ(last.headers["ratelimit-remaining"], "0");
  // Another key has its own allowance.
  EXPECT_EQ(sandbox.call("GET", "/domains", "", {{"Authorization", "Bearer other"}}).status, 200);
}

// Writes state, kills the sandbox, and starts another on the same directory. No step waits for a
// write between the last call and the crash, so what was answered must already be on disk.
TEST(PlatformTest, StateSurvivesKillNineAndResetForgetsIt) {
  // Declared before both sandboxes, so the directory outlives them.
  TempDir data;
  std::string email;
  {
    Sandbox first({"--data-dir", data.path()});
    Api(first, "POST", "/domains", {{"name", "kept.example"}});
    email = Send(first, "someone@example.com");
    Advance(first, 7200);
    first.Crash();
  }
  Sandbox second({"--data-dir", data.path()});
  EXPECT_EQ(Api(second, "GET", "/domains")["data"][0]["name"], "kept.example");
  // The e-mail goes to an ordinary address and was delivered by the clock move, so this shows that
  // the event survived as well as the e-mail.
  EXPECT_EQ(Api(second, "GET", "/emails/" + email)["last_event"], "delivered");
  EXPECT_GE(Control(second, "GET", "/clock")["offset_seconds"], 7200);

  // Reset puts the clock back to 0 along with the data.
  Control(second, "DELETE", "/state");
  EXPECT_EQ(Api(second, "GET", "/domains")["data"], json::array());
  EXPECT_EQ(Control(second, "GET", "/clock")["offset_seconds"], 0);
  EXPECT_EQ(Api(second, "GET", "/emails/receiving")["data"].size(), 1u);  // the welcome message is back
}

TEST(PlatformTest, SeedFileLoadsResourcesOrIsRefusedWithItsPosition) {
  TempDir dir;
  // The contact refers to its segment by name, as ids do not exist until the file is loaded. The
  // signing secret is given, so a test can know it beforehand.
  dir.Write("seed.json", R"({
  "domains": [{"name": "example.com"}],
  "segments": [{"name": "Customers"}],
  "contacts": [{"email": "ann@example.com", "segments": ["Customers"]}],
  "webhooks": [{"endpoint": "http://127.0.0.1:9/hook", "events": ["email.sent"],
                "signingSecret": "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo"}]
})");
  Sandbox sandbox({"--seed", dir.Path("seed.json")});
  EXPECT_EQ(Api(sandbox, "GET", "/domains")["data"][0]["name"], "example.com");
  std::string segment = Api(sandbox, "GET", "/segments")["data"][0]["id"];
  // This route takes the segment's id after /contacts/ and lists the contacts in it.
  EXPECT_EQ(Api(sandbox, "GET", "/contacts/" + segment)["data"][0]["email"], "ann@example.com");
  EXPECT_EQ(Api(sandbox, "GET", "/webhooks")["data"][0]["signing_secret"],
            "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo");
  Api(sandbox, "POST", "/domains", {{"name", "other.example"}});
  Control(sandbox, "DELETE", "/state");  // back to the seed
  // other.example is gone and example.com is back: with a seed, reset returns to the file's
  // content and not to an empty state.
  EXPECT_EQ(Api(sandbox, "GET", "/domains")["data"].size(), 1u);

  // The first error points at the closing brace after the stray comma: in the third line, four
  // spaces, then `{"name": "a.example",` up to column 25, which puts the brace at 26. The other
  // two are valid JSON with content the sandbox does not accept.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\n  \"domains\": [\n    {\"name\": \"a.example\",}\n  ]\n}",
       "seed.json: line 3, column 26: invalid JSON"},
      {R"({"domains": [{}]})", "seed.json: domains[0]: Missing `name` field."},
      {R"({"planets": []})", "seed.json: unknown member \"planets\""},
  };
  for (const Case& c : cases) {
    dir.Write("seed.json", c.text);
    // Run directly and not through Sandbox, because the program is expected to end by itself with
    // status 1 before it announces an address.
    RunResult r =
        e2e::Run({"--seed", dir.Path("seed.json"), "--port", "0"}, {}, {.binary = KESTRO_SANDBOX_BIN});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, "");
    // Searched for and not compared whole, since the message may have the temporary directory's
    // path in front of the file name.
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST(PlatformTest, HostHeaderMustNameLoopbackAndNoCorsIsSent) {
  Sandbox sandbox;
  const std::string port = ":" + std::to_string(sandbox.port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1" + port, 200},
      {"localhost" + port, 200},
      {"[::1]" + port, 200},
      {"localhost", 200},
      {"evil.example" + port, 403},
      {"127.0.0.1.evil.example", 403},
      {"", 403},
      {"10.0.0.1" + port, 403},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/_sandbox/state", "/latest-version", "/domains"}) {
      // The key goes along in every case, so a 403 can come from the host alone.
      std::map<std::string, std::string> headers = kAuth;
      headers["Host"] = c.host;
      headers["Origin"] = "http://evil.example";
      HttpReply reply = sandbox.call("GET", target, "", headers);
      // For an accepted host this route's status depends on whether a version was given, so the
      // pair is left out. Refused hosts must still get their 403 here.
      if (std::string(target) == "/latest-version" && c.status == 200) continue;  // 404 without a version
      EXPECT_EQ(reply.status, c.status) << c.host << " " << target;
      // Even with an Origin header in the request, no header of the answer may begin with
      // "access-control-", so a browser does not let a foreign page read it.
      for (const auto& [name, value] : reply.headers)
        EXPECT_EQ(name.rfind("access-control-", 0), std::string::npos);
    }
  }
}

// The key is put in four places: the query, the body, the bearer token and a header of its own.
// None may show it in the journal.
TEST(PlatformTest, JournalMasksEveryKey) {
  Sandbox sandbox({"--api-key", "ks_live_0123456789"});
  sandbox.call("POST", "/domains?key=ks_live_0123456789", R"({"name":"ks_live_0123456789"})",
               {{"Authorization", "Bearer ks_live_0123456789"}, {"X-Api-Key", "ks_live_0123456789"}});
  std::string journal = sandbox.journal().dump();
  EXPECT_EQ(journal.find("ks_live_0123456789"), std::string::npos) << journal;
  // The key has 18 characters: 14 become asterisks and the last four stay, so a reader can still
  // tell keys apart.
  EXPECT_NE(journal.find("Bearer **************6789"), std::string::npos) << journal;
}

// Runs kestro-sandbox and sends SIGTERM once `after` bytes of its output arrived (0: at once).
int StatusAfterTerm(size_t after) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the read end is closed in
  // the child because it belongs to the test.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string bin = KESTRO_SANDBOX_BIN;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  // The test's own copy of the write end must go before reading: as long as it is open, read would
  // wait forever for a child that had already ended.
  close(out[1]);
  char c;
  // Reads byte by byte to stop at exactly `after` bytes, or earlier if the output ends. With 0
  // nothing is read, and the signal goes out while the program may still be starting.
  for (size_t got = 0; got < after && read(out[0], &c, 1) == 1; ++got) {
  }
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // waitpid with WNOHANG gives 0 while the child runs, so this polls for up to 500 times 10 ms and
  // leaves as soon as there is a status.
  for (int i = 0; i < 500 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The read end stays open until the wait is over. Closed sooner, it could kill a child that is
  // still writing its output with SIGPIPE and falsify the status.
  close(out[0]);
  if (done == 0) {
    // SIGKILL cannot be caught, so the blocking waitpid returns soon and leaves no zombie behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;  // still running five seconds after SIGTERM
  }
  return status;
}

TEST(PlatformTest, SigtermStopsItAtAnyMomentOfItsStart) {
  const size_t url_line = std::string("http://127.0.0.1:12345\n").size() - 5;  // part of the URL line
  // Repeated because the outcome depends on timing. Right after the start, dying of the signal is
  // fine as long as the program does not hang; once the address is being printed, it must exit in
  // order with 0.
  for (int round = 0; round < 20; ++round) {
    int early = StatusAfterTerm(0);
    EXPECT_NE(early, -2) << "round " << round;
    int announced = StatusAfterTerm(url_line);
    EXPECT_TRUE(WIFEXITED(announced) && WEXITSTATUS(announced) == 0)
        << "round " << round << ": " << announced;
  }
}

// The sandbox's description of itself: valid OpenAPI by a validator written elsewhere, and each
// /_sandbox/ route it lists is one the sandbox answers and the man page names.
TEST(PlatformTest, OpenApiDescriptionIsValidAndNamesRoutesThatAnswer) {
  if (!HasNode()) GTEST_SKIP() << kNoNode;
  ASSERT_EQ(NpmPackageMissing("@apidevtools/swagger-parser"), "");
  Sandbox sandbox;
  HttpReply served = sandbox.call("GET", "/_sandbox/openapi.json");
  ASSERT_EQ(served.status, 200);
  const json document = json::parse(served.body);
  // The description is made for the running sandbox: it names the address with the port actually
  // in use.
  EXPECT_EQ(document["servers"][0]["url"], sandbox.url());
  RunResult checked = e2e::Run({std::string(KESTRO_SOURCE_DIR) + "/tests/e2e/validate_openapi.js"},
                               {{"NODE_PATH", NodeModules()}}, {.binary = "/usr/bin/node", .stdin_text = served.body});
  EXPECT_EQ(checked.out, "ok\n") << checked.err;

  // The source of the man page, read whole and searched as text.
  std::ifstream page(std::string(KESTRO_SOURCE_DIR) + "/sandbox/kestro-sandbox.1.in");
  std::string man((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  size_t control = 0;
  for (const auto& [path, operations] : document["paths"].items()) {
    if (!path.starts_with("/_sandbox/")) continue;
    // The man page's spelling: "/_sandbox/deliveries/ID/retry", parameters in capitals.
    std::string target, spelled;
    // Takes the path apart at its slashes, each part keeping the one in front.
    // "/_sandbox/deliveries/{id}/retry" becomes the target "/_sandbox/deliveries/x/retry" and the
    // spelling "/_sandbox/deliveries/ID/retry". At the last part find gives npos, which min turns
    // into the end of the path.
    for (size_t at = 0; at < path.size();) {
      size_t end = std::min(path.find('/', at + 1), path.size());
      std::string part = path.substr(at, end - at);
      if (part.starts_with("/{")) {
        // Leaves out "/{" in front and "}" behind: "/{id}" has 5 characters, so 2 are taken from
        // position 2.
        std::string name = part.substr(2, part.size() - 3);
        target += "/x";
        spelled += name == "id" ? "/ID" : name == "emailId" ? "/EMAIL" : name == "family" ? "/FAMILY" : "/" + name;
      } else {
        target += part;
        spelled += part;
      }
      at = end;
    }
    EXPECT_NE(man.find(spelled), std::string::npos) << spelled << " is missing from the man page";
    if (path == "/_sandbox/events/stream" || path == "/_sandbox/wait") continue;  // they hold the request
    for (const auto& [method, operation] : operations.items()) {
      ++control;
      std::string upper;
      for (char c : method) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The call is really carried out, so nothing further down may count on this sandbox's state.
      // An error about the made-up id "x" or the empty body is fine; just the message for an
      // unknown route shows that the description lists something that is not there.
      HttpReply answer = sandbox.call(upper, target, upper == "GET" || upper == "DELETE" ? "" : "{}",
                                      {{"Content-Type", "application/json"}});
      EXPECT_EQ(answer.body.find("Unknown sandbox control endpoint"), std::string::npos) << upper << " " << target;
    }
  }
  // Guards against a pass with nothing checked, should the description come back with few or no
  // control routes.
  EXPECT_GT(control, 20u);
}

TEST(PlatformTest, HelpAndManPageNameEveryOption) {
  RunResult help = e2e::Run({"--help"}, {}, {.binary = KESTRO_SANDBOX_BIN});
  ASSERT_EQ(help.status, 0);
  std::ifstream page(std::string(KESTRO_SOURCE_DIR) + "/sandbox/kestro-sandbox.1.in");
  std::string man((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  std::istringstream lines(help.out);
  std::string line;
  int options = 0;
  while (std::getline(lines, line)) {
    // Takes the lines that begin with two spaces and a double hyphen as the ones that introduce an
    // option.
    if (!line.starts_with("  --")) continue;
    ++options;
    // From "  --port N" this takes "--port", from the third character up to the next space.
    std::string name = line.substr(2, line.find(' ', 2) - 2);
    std::string escaped;
    // The man page source writes a hyphen as a backslash and a hyphen, so "--smtp-port" is looked
    // for as "\-\-smtp\-port".
    for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find(escaped), std::string::npos) << name << " is missing from the man page";
  }
  // If the layout of the help changed, the loop might find no options and check nothing; this
  // count would then fail.
  EXPECT_GE(options, 14);
  // These routes contain no hyphen, so they can be searched for as they stand.
  for (const char* route : {"/_sandbox/clock", "/_sandbox/deliveries", "/_sandbox/inbound", "/_sandbox/state",
                            "/_sandbox/seed", "/_sandbox/requests", "/_sandbox/faults", "/_sandbox/emails",
                            "/_sandbox/webhooks", "/_sandbox/webhooks/ID/retry", "/_sandbox/webhooks/ID/disable",
                            "/_sandbox/events/stream"})
    EXPECT_NE(man.find(route), std::string::npos) << route;
}

// A message that came over SMTP calls the webhooks as one sent through the API does.
TEST(PlatformTest, SmtpMailIsSignedAsStandardWebhooksVerifiesIt) {
  if (!HasNode()) GTEST_SKIP() << kNoNode;
  if (!std::filesystem::exists("/usr/bin/python3"))
    GTEST_SKIP() << "scripts/install-deps sandbox-test installs python3";
  ASSERT_EQ(NpmPackageMissing("standardwebhooks"), "");
  // Port 0 lets the system choose a free port, which smtpPort() then gives to the client.
  Sandbox sandbox({"--smtp-port", "0"});
  Receiver receiver;
  std::string secret;
  CreateWebhook(sandbox, receiver.url(), {"email.sent", "email.delivered"}, &secret);
  // The sender and recipients of the SMTP dialogue are given apart from the From and To headers of
  // the message, as the protocol keeps them apart.
  json plan = {{"sender", "app@example.com"},
               {"recipients", {"deliver@simulator.kestro.test"}},
               {"message",
                {{"headers",
                  {{"From", "App <app@example.com>"},
                   {"To", "deliver@simulator.kestro.test"},
                   {"Subject", "Over SMTP"}}},
                 {"text", "hi"}}}};
  RunResult sent = e2e::Run({std::string(KESTRO_SOURCE_DIR) + "/tests/e2e/smtp_client.py", "smtplib"},
                            {{"KESTRO_SANDBOX_SMTP", "127.0.0.1:" + std::to_string(sandbox.smtpPort())}},
                            {.binary = "/usr/bin/python3", .stdin_text = plan.dump()});
  // Two separate checks: that the client script ran through, and that the server accepted the
  // message, for which SMTP's reply code is 250.
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(json::parse(sent.out)["code"], 250) << sent.out;
  ASSERT_TRUE(Eventually([&] { return receiver.requests().size() == 2; }));
  // The loop may walk the returned vector directly, because it holds the vector itself and not a
  // reference into it.
  for (const Receiver::Request& request : receiver.requests()) {
    json body = json::parse(request.body);
    EXPECT_EQ(body["data"]["subject"], "Over SMTP");
    EXPECT_EQ(body["data"]["to"], json::array({"deliver@simulator.kestro.test"}));
    EXPECT_EQ(VerifyWithStandardWebhooks(secret, request), "ok");
  }
}

}  // namespace
}  // namespace kestro::e2e::platform_test
