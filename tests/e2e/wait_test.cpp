// GET /_sandbox/wait: a test holds one request until what it waits for happens, instead of
// sleeping and polling; the Sandbox-Change header on every answer makes it race-free.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "harness.h"
#include "reply_server.h"

namespace kestro::e2e::wait_test {
namespace {

using json = nlohmann::json;

const std::map<std::string, std::string> kAuth = {{"Authorization", "Bearer ks_test"}};

std::uint64_t ChangeOf(const HttpReply& reply) {
  auto it = reply.headers.find("sandbox-change");
  if (it == reply.headers.end()) {
    ADD_FAILURE() << "no Sandbox-Change header; status " << reply.status << ": " << reply.body;
    return 0;
  }
  return std::stoull(it->second);
}

// Sends one e-mail; its id, and the change counter its answer carries.
std::pair<std::string, std::uint64_t> Send(const Sandbox& sandbox, const json& email) {
  json full = {{"from", "App <app@example.com>"}, {"subject", "Hi"}, {"html", "<p>Hi</p>"}};
  full.update(email);
  HttpReply reply = sandbox.call("POST", "/emails", full.dump(), kAuth);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return {json::parse(reply.body)["id"], ChangeOf(reply)};
}

// The wait's answer; bounded by HttpCall's ten seconds, so every wait here asks for less.
HttpReply Wait(const Sandbox& sandbox, const std::string& query) {
  return sandbox.call("GET", "/_sandbox/wait?" + query);
}

json Body(const HttpReply& reply) { return json::parse(reply.body); }

// Until the sandbox holds `count` waits, so that what a test does next happens after they began.
void UntilWaiting(const Sandbox& sandbox, int count) {
  for (int i = 0; i < 1000; ++i) {
    if (Body(sandbox.call("GET", "/_sandbox/state"))["waits"] == count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the sandbox never held " << count << " waits";
}

// A wait started on a thread of its own, answered once `start` has been made to happen.
std::future<HttpReply> WaitLater(const Sandbox& sandbox, const std::string& query, int waiting = 1) {
  auto future = std::async(std::launch::async, [&sandbox, query] { return Wait(sandbox, query); });
  UntilWaiting(sandbox, waiting);
  return future;
}

// A webhook endpoint that reads each whole request and answers 200.
class Receiver {
 public:
  Receiver()
      : server_([](int fd, const std::atomic<bool>&) {
          timeval limit{5, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          std::string data;
          char buffer[4096];
          size_t head;
          while ((head = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            data.append(buffer, static_cast<size_t>(n));
          }
          size_t at = data.find("Content-Length: ");
          size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
          while (data.size() < head + 4 + length) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            data.append(buffer, static_cast<size_t>(n));
          }
          client::testing::RawServer::WriteAll(fd, Answer(200, "{}", "Connection: close\r\n"));
        }) {}
  std::string url() const { return server_.url() + "/hooks"; }

 private:
  client::testing::RawServer server_;
};

TEST(WaitTest, AnEmailMatchesAtOnceOrWhenItIsSent) {
  Sandbox sandbox;
  auto [id, change] =
      Send(sandbox, {{"to", "Ada <ada@example.com>"},
                     {"subject", "Confirm your account"},
                     {"html", R"(<p>Code <b>482913</b></p><a href="https://app.example/c?t=1&amp;u=2">)"},
                     {"text", "Your code: 482913. Open https://app.example/c?t=1&u=2."},
                     {"tags", {{{"name", "flow"}, {"value", "signup"}}}}});
  // Already sent: each filter finds it at once, and the answer carries what a test digs out.
  for (const char* query : {"to=ADA%40example.com", "from=app%40example.com", "subject=Confirm",
                            "tag=flow:signup", "box=sent&to=ada%40example.com&subject=account"}) {
    HttpReply reply = Wait(sandbox, query);
    ASSERT_EQ(reply.status, 200) << query << ": " << reply.body;
    json answer = Body(reply);
    EXPECT_EQ(answer["object"], "wait");
    EXPECT_EQ(answer["email"]["id"], id) << query;
    EXPECT_EQ(answer["email"]["links"], json({"https://app.example/c?t=1&u=2"}));
    EXPECT_EQ(answer["email"]["codes"], json({"482913"}));
    EXPECT_LE(answer["change"].get<std::uint64_t>(), change);
  }

  // Not yet sent: the wait holds until another request sends it.
  auto later = WaitLater(sandbox, "to=bo%40example.com&timeout=8");
  auto [second, secondChange] = Send(sandbox, {{"to", "bo@example.com"}, {"text", "PIN 7311"}});
  HttpReply reply = later.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Body(reply)["email"]["id"], second);
  EXPECT_EQ(Body(reply)["email"]["codes"], json({"7311"}));
  EXPECT_GT(Body(reply)["change"].get<std::uint64_t>(), change);
  EXPECT_LE(Body(reply)["change"].get<std::uint64_t>(), secondChange);

  // Received mail, at once and later.
  auto inbound = WaitLater(sandbox, "box=received&from=zoe%40example.com&timeout=8");
  ASSERT_EQ(sandbox
                .call("POST", "/_sandbox/inbound",
                      json({{"from", "Zoe <zoe@example.com>"},
                            {"to", "app@example.com"},
                            {"subject", "Re"},
                            {"html", "<p>See <a href='https://zoe.example/'>this</a>, code 9090</p>"}})
                          .dump())
                .status,
            200);
  reply = inbound.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Body(reply)["email"]["subject"], "Re");
  EXPECT_EQ(Body(reply)["email"]["links"], json({"https://zoe.example/"}));
  EXPECT_EQ(Body(reply)["email"]["codes"], json({"9090"}));
  EXPECT_EQ(Body(Wait(sandbox, "box=received&subject=Welcome"))["email"]["subject"],
            "Welcome to the sandbox");
}

TEST(WaitTest, EventsMatchAsTheClockAndTheTimersMakeThem) {
  Sandbox sandbox;
  auto [at_once, change] = Send(sandbox, {{"to", "deliver@simulator.kestro.test"}});
  HttpReply reply = Wait(sandbox, "event=email.delivered&email_id=" + at_once);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Body(reply)["event"]["type"], "email.delivered");
  EXPECT_EQ(Body(reply)["event"]["data"]["email_id"], at_once);

  // An ordinary address is delivered a second of sandbox time later: when the clock is moved.
  auto [later_id, sent] = Send(sandbox, {{"to", "ada@example.com"}});
  auto delivered = WaitLater(sandbox, "event=email.delivered&to=ada%40example.com&timeout=8");
  ASSERT_EQ(sandbox.call("POST", "/_sandbox/clock", R"({"advance_seconds": 1})").status, 200);
  reply = delivered.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Body(reply)["event"]["data"]["email_id"], later_id);
  EXPECT_GT(Body(reply)["change"].get<std::uint64_t>(), sent);
}

TEST(WaitTest, TheTimerThreadWakesAWait) {
  // Delivered a second later, by the timer thread: no request comes between to run the timer.
  Sandbox sandbox;
  auto [id, change] = Send(sandbox, {{"to", "ada@example.com"}});
  auto waiting = WaitLater(
      sandbox, "event=email.delivered&email_id=" + id + "&after=" + std::to_string(change) + "&timeout=8");
  HttpReply reply = waiting.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Body(reply)["event"]["data"]["email_id"], id);
}

TEST(WaitTest, DeliveriesMatchByOutcomeWebhookAndEvent) {
  Sandbox sandbox;
  Receiver receiver;
  auto hook = [&](const std::string& endpoint) {
    HttpReply created = sandbox.call(
        "POST", "/webhooks", json({{"endpoint", endpoint}, {"events", {"email.sent"}}}).dump(), kAuth);
    EXPECT_EQ(created.status, 200) << created.body;
    return Body(created)["id"].get<std::string>();
  };
  const std::string good = hook(receiver.url());
  const std::string dead = hook("http://127.0.0.1:" + std::to_string(client::testing::ClosedPort()) + "/x");
  // The attempts run on the delivery thread after the send's answer: the waits began before.
  auto succeeded = WaitLater(sandbox, "delivery=succeeded&webhook_id=" + good + "&timeout=8");
  auto failed = WaitLater(sandbox, "delivery=failed&event=email.sent&timeout=8", 2);
  auto [id, change] = Send(sandbox, {{"to", "ada@example.com"}});
  HttpReply ok = succeeded.get(), bad = failed.get();
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["delivery"]["webhook_id"], good);
  EXPECT_EQ(Body(ok)["delivery"]["email_id"], id);
  EXPECT_EQ(Body(ok)["attempt"]["status_code"], 200);
  ASSERT_EQ(bad.status, 200) << bad.body;
  EXPECT_EQ(Body(bad)["delivery"]["webhook_id"], dead);
  EXPECT_TRUE(Body(bad)["attempt"].contains("error")) << bad.body;
  EXPECT_EQ(Body(Wait(sandbox, "delivery=any&webhook_id=" + dead))["delivery"]["webhook_id"], dead);
}

TEST(WaitTest, AfterMatchesOnlyWhatCameLaterAndTimesOutWith408) {
  Sandbox sandbox;
  auto [first, change] = Send(sandbox, {{"to", "ada@example.com"}});
  // What came before (or with) change N never matches a wait after N.
  HttpReply timedOut = Wait(sandbox, "to=ada%40example.com&timeout=1&after=" + std::to_string(change));
  EXPECT_EQ(timedOut.status, 408) << timedOut.body;
  EXPECT_EQ(Body(timedOut)["name"], "timeout");
  EXPECT_EQ(Body(timedOut)["statusCode"], 408);
  EXPECT_GE(ChangeOf(timedOut), change);

  auto [second, secondChange] = Send(sandbox, {{"to", "ada@example.com"}});
  json answer = Body(Wait(sandbox, "to=ada%40example.com&after=" + std::to_string(change)));
  EXPECT_EQ(answer["email"]["id"], second);
  // Without `after`, the first that matches; the change it names waits for the next one.
  answer = Body(Wait(sandbox, "to=ada%40example.com"));
  EXPECT_EQ(answer["email"]["id"], first);
  answer = Body(Wait(sandbox, "to=ada%40example.com&after=" + answer["change"].dump()));
  EXPECT_EQ(answer["email"]["id"], second);
  // Changes made by other things (the clock) come between and move nothing.
  sandbox.call("POST", "/_sandbox/clock", R"({"advance_seconds": 5})");
  EXPECT_EQ(Wait(sandbox, "to=ada%40example.com&timeout=1&after=" + std::to_string(secondChange)).status,
            408);
}

TEST(WaitTest, EveryAnswerCarriesTheChangeCounter) {
  Sandbox sandbox;
  const std::uint64_t start = ChangeOf(sandbox.call("GET", "/_sandbox/state"));
  auto [id, change] = Send(sandbox, {{"to", "ada@example.com"}});
  EXPECT_GT(change, start);
  const std::pair<std::string, HttpReply> answers[] = {
      {"API", sandbox.call("GET", "/emails/" + id, "", kAuth)},
      {"API error", sandbox.call("GET", "/emails/nope", "", kAuth)},
      {"no key", sandbox.call("GET", "/emails")},
      {"no route", sandbox.call("GET", "/nowhere", "", kAuth)},
      {"journal", sandbox.call("GET", "/_sandbox/requests")},
      {"control", sandbox.call("GET", "/_sandbox/clock")},
      {"control error", sandbox.call("GET", "/_sandbox/nowhere")},
      {"refused wait", Wait(sandbox, "colour=red")},
  };
  for (const auto& [what, reply] : answers) EXPECT_GE(ChangeOf(reply), change) << what;
  EXPECT_EQ(answers[7].second.status, 422);
  EXPECT_NE(Body(answers[7].second)["message"].get<std::string>().find("`colour`"), std::string::npos);
}

TEST(WaitTest, AtMost64WaitAndOrdinaryRequestsStillPass) {
  Sandbox sandbox;
  std::vector<std::future<HttpReply>> waits;
  // One at a time: sixty-four connections at once would overflow the listening socket's backlog
  // and wait for the client's next SYN.
  for (int i = 0; i < 64; ++i) {
    waits.push_back(
        std::async(std::launch::async, [&] { return Wait(sandbox, "to=last%40example.com&timeout=8"); }));
    UntilWaiting(sandbox, i + 1);
  }
  HttpReply refused = Wait(sandbox, "to=last%40example.com&timeout=8");
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(Body(refused)["name"], "too_many_waits");
  // The sixty-four hold workers; the API still answers, and the send answers all of them.
  Send(sandbox, {{"to", "last@example.com"}});
  for (auto& wait : waits) {
    HttpReply reply = wait.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
}

TEST(WaitTest, SigtermAnswersWaitsAtOnce) {
  Sandbox sandbox;
  auto waiting = WaitLater(sandbox, "to=never%40example.com&timeout=8");
  EXPECT_EQ(sandbox.Terminate(), 0);
  HttpReply reply = waiting.get();
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_EQ(Body(reply)["name"], "sandbox_stopping");
}

}  // namespace
}  // namespace kestro::e2e::wait_test
