// What a hostile client or webhook receiver can make kestro-sandbox do: fill its memory with
// bodies and requests, hold its workers, its deliveries or its stop, or have its answers taken
// for another type than they name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "reply_server.h"

namespace kestro::e2e::sandbox_limits_test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Behaviour = client::testing::RawServer;  // a receiver that does what its case needs

constexpr size_t kMaxBody = size_t{40} << 20;

class SandboxLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KESTRO_E2E_WINDOWS
    // That run puts kestro.exe against the same Linux sandbox; these tests run no kestro.
    GTEST_SKIP() << "the Linux run tests the sandbox";
#endif
  }
};

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  return fd;
}

// Sends the request while reading what comes back, until the sandbox closes the connection (30 s
// at most): an answer that comes before the whole body was taken is kept.
std::string Exchange(int port, const std::string& request) {
  int fd = ConnectTo(port);
  std::string got;
  size_t sent = 0;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    } else if (p.revents & POLLOUT) {
      ssize_t n = send(fd, request.data() + sent, std::min<size_t>(request.size() - sent, 1 << 20),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      sent = n > 0 ? sent + static_cast<size_t>(n) : request.size();  // refused: only read now
    }
  }
  close(fd);
  return got;
}

int StatusOf(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

json BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? json() : json::parse(answer.substr(end + 4), nullptr, false);
}

// The bytes compressed as gzip (windowBits 31) or as a zlib stream, "deflate" (15).
std::string Compressed(const std::string& bytes, int windowBits) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string Post(const Sandbox& sandbox, const std::string& extraHeaders, const std::string& body) {
  return "POST /domains HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sandbox.port()) +
         "\r\nAuthorization: Bearer ks_test\r\nContent-Type: application/json\r\n" + extraHeaders + "\r\n" +
         body;
}

TEST_F(SandboxLimitsTest, BodiesPastFortyMegabytesAreRefusedHoweverTheyCome) {
  Sandbox sandbox;
  const std::string tooMany = std::to_string(kMaxBody + 1);
  std::string chunked;
  for (size_t sent = 0; sent <= kMaxBody; sent += 1 << 20)
    chunked += "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string zeros(kMaxBody + 1, '\0');
  const std::string gzipped = Compressed(zeros, 31), deflated = Compressed(zeros, 15);
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      // Refused from its Content-Length alone: the body is never sent.
      {"declared", Post(sandbox, "Content-Length: " + tooMany + "\r\n", "")},
      {"chunked", Post(sandbox, "Transfer-Encoding: chunked\r\n", chunked)},
      {"gzip",
       Post(sandbox, "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped.size()) + "\r\n",
            gzipped)},
      {"deflate",
       Post(sandbox,
            "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(deflated.size()) + "\r\n",
            deflated)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Exchange(sandbox.port(), c.request);
    EXPECT_EQ(StatusOf(answer), 413) << answer.substr(0, 300);
    EXPECT_EQ(BodyOf(answer)["name"], "payload_too_large") << answer.substr(0, 300);
    EXPECT_EQ(BodyOf(answer)["statusCode"], 413);
  }
  // An inflated body within the limit reaches the API.
  const std::string small = json{{"name", "example.com"}}.dump(), packed = Compressed(small, 31);
  std::string created =
      Exchange(sandbox.port(), Post(sandbox,
                                    "Connection: close\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                        std::to_string(packed.size()) + "\r\n",
                                    packed));
  EXPECT_EQ(StatusOf(created), 200) << created;
  EXPECT_EQ(BodyOf(created)["name"], "example.com");
  EXPECT_EQ(sandbox.journal().back()["body"], small);
  // A request that declares no body has none, rather than one read until the client goes.
  std::string bare = Exchange(
      sandbox.port(),
      "POST /_sandbox/deliveries/nope/retry HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(bare), 404) << bare;
}

TEST_F(SandboxLimitsTest, JournalKeepsTheNewestRequestsAndTheStartOfEachBody) {
  Sandbox sandbox;
  // "é" is two bytes, and the cut falls between them: it is left out whole.
  const std::string start(64 * 1024 - 1, 'a');
  const std::string body = start + "\xc3\xa9" + std::string(200 * 1024, 'b');
  EXPECT_EQ(sandbox.call("POST", "/domains", body).status, 401);
  EXPECT_EQ(sandbox.call("POST", "/domains", "{}").status, 401);
  json journal = sandbox.journal();
  ASSERT_EQ(journal.size(), 2u);
  const std::string kept = journal[0]["body"];
  EXPECT_EQ(kept.size(), start.size());
  EXPECT_TRUE(kept == start);
  EXPECT_EQ(journal[0]["body_truncated"], true);
  EXPECT_EQ(journal[1]["body"], "{}");
  EXPECT_FALSE(journal[1].contains("body_truncated"));

  // Ten thousand more requests, from a few clients at once: the first two are gone.
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 2500; ++i) {
        try {
          sandbox.call("GET", "/domains?n=" + std::to_string(t * 2500 + i));
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failed, 0);
  journal = sandbox.journal();
  EXPECT_EQ(journal.size(), 10000u);
  for (const json& entry : journal) {
    ASSERT_EQ(entry["method"], "GET");
    EXPECT_FALSE(entry.contains("body_truncated"));
  }
}

// A client that sends `opening` at once, then `drip` every `gap`, `count` times, and stops as
// soon as the sandbox answers or closes the connection.
class Dripper {
 public:
  Dripper(int port, std::string opening, std::string drip, int count, std::chrono::milliseconds gap) {
    thread_ = std::thread([=, this] {
      int fd = -1;
      try {
        fd = ConnectTo(port);
      } catch (const std::exception&) {
      }
      bool open = fd >= 0 && send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) > 0;
      started_ = true;
      for (int i = 0; open && i < count; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(gap.count())) > 0 ||
            send(fd, drip.data(), drip.size(), MSG_NOSIGNAL) <= 0) {
          // The sandbox answered or closed: read what it said until it closes.
          char buffer[4096];
          ssize_t n;
          for (int reads = 0; reads < 1000 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0; ++reads)
            answer_.append(buffer, static_cast<size_t>(n));
          cut_ = true;
          open = false;
        }
      }
      if (fd >= 0) close(fd);
      running_ = false;
    });
  }
  ~Dripper() { thread_.join(); }

  bool started() const { return started_; }
  bool running() const { return running_; }
  // Whether the sandbox ended the exchange before the last drip, and what it answered: only
  // when it no longer runs.
  bool cut() const { return cut_; }
  const std::string& answer() const { return answer_; }

 private:
  std::atomic<bool> started_{false}, running_{true}, cut_{false};
  std::string answer_;
  std::thread thread_;
};

std::string SlowHead(int port) {
  return "GET /_sandbox/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

std::string SlowBody(int port) {
  return "POST /domains HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer ks_test\r\nContent-Length: 1000\r\n\r\n{";
}

template <typename F>
bool Eventually(F done, std::chrono::seconds bound = std::chrono::seconds(5)) {
  for (Clock::time_point end = Clock::now() + bound; Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(SandboxLimitsTest, SlowClientsNeitherTakeTheWorkersNorOutlastTheirDeadlines) {
  Sandbox sandbox;
  // Twice as many headers sent a line at a time as httplib has workers by default, and a body a
  // byte at a time: each would take 20 s.
  std::vector<std::unique_ptr<Dripper>> drippers;
  for (int i = 0; i < 16; ++i)
    drippers.push_back(std::make_unique<Dripper>(sandbox.port(), SlowHead(sandbox.port()), "X-Slow: 1\r\n",
                                                 40, std::chrono::milliseconds(500)));
  drippers.push_back(std::make_unique<Dripper>(sandbox.port(), SlowBody(sandbox.port()), " ", 40,
                                               std::chrono::milliseconds(500)));
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(drippers.begin(), drippers.end(), [](const auto& d) { return d->started(); });
  }));
  HttpReply state;
  EXPECT_NO_THROW(state = sandbox.call("GET", "/_sandbox/state"));
  EXPECT_EQ(state.status, 200);
  for (const auto& d : drippers) EXPECT_TRUE(d->running()) << "answered while the slow clients still send";

  for (const auto& d : drippers) {
    ASSERT_TRUE(Eventually([&] { return !d->running(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(d->cut()) << "the slow client sent its whole request";
    EXPECT_EQ(StatusOf(d->answer()), 408) << d->answer();
    EXPECT_EQ(BodyOf(d->answer())["name"], "request_timeout") << d->answer();
  }
  EXPECT_EQ(sandbox.call("GET", "/_sandbox/state").status, 200);
}

TEST_F(SandboxLimitsTest, SigtermStopsItWhileClientsAreStillSending) {
  Sandbox sandbox;
  // Each sends for 5 s, within every deadline.
  std::vector<std::unique_ptr<Dripper>> drippers;
  for (int i = 0; i < 8; ++i)
    drippers.push_back(std::make_unique<Dripper>(sandbox.port(), SlowHead(sandbox.port()), "X-Slow: 1\r\n",
                                                 20, std::chrono::milliseconds(250)));
  drippers.push_back(std::make_unique<Dripper>(sandbox.port(), SlowBody(sandbox.port()), " ", 20,
                                               std::chrono::milliseconds(250)));
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(drippers.begin(), drippers.end(), [](const auto& d) { return d->started(); });
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // each is inside its request
  EXPECT_EQ(sandbox.Terminate(), 0);
  for (const auto& d : drippers) {
    ASSERT_TRUE(Eventually([&] { return !d->running(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(d->cut()) << "the sandbox waited for a whole request before it stopped";
  }
}

TEST_F(SandboxLimitsTest, HeadAnswersAsGetAndEveryAnswerForbidsSniffing) {
  Sandbox sandbox;
  for (const char* target :
       {"/_sandbox/state", "/_sandbox/requests", "/_sandbox/clock", "/_sandbox/deliveries",
        "/_sandbox/webhooks", "/_sandbox/emails", "/_sandbox/", "/_sandbox/events/stream"}) {
    SCOPED_TRACE(target);
    HttpReply head = sandbox.call("HEAD", target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    if (std::string(target) != "/_sandbox/events/stream") {
      HttpReply get = sandbox.call("GET", target);
      EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
      EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));
    }
    EXPECT_EQ(head.headers["x-content-type-options"], "nosniff");
  }
  // The API's answers, the journal's, and those to requests that never reached a route.
  EXPECT_EQ(sandbox.call("GET", "/domains").headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(sandbox.call("GET", "/_sandbox/requests").headers["x-content-type-options"], "nosniff");
  std::string refused = Exchange(sandbox.port(), "BREW /pot HTTP/1.1\r\n");
  EXPECT_EQ(StatusOf(refused), 400) << refused;
  EXPECT_NE(refused.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << refused;
  EXPECT_EQ(BodyOf(refused)["name"], "bad_request") << refused;
}

json Api(const Sandbox& sandbox, const std::string& method, const std::string& target, const json& body) {
  HttpReply reply = sandbox.call(method, target, body.dump(), {{"Authorization", "Bearer ks_test"}});
  EXPECT_EQ(reply.status, 200) << method << " " << target << ": " << reply.body;
  return json::parse(reply.body, nullptr, false);
}

std::string Webhook(const Sandbox& sandbox, const std::string& url) {
  return Api(sandbox, "POST", "/webhooks", {{"endpoint", url + "/hook"}, {"events", {"email.sent"}}})["id"];
}

void SendOne(const Sandbox& sandbox) {
  Api(sandbox, "POST", "/emails",
      {{"from", "app@example.com"},
       {"to", "deliver@simulator.kestro.test"},
       {"subject", "Hi"},
       {"text", "Hi"}});
}

json DeliveryOf(const Sandbox& sandbox, const std::string& webhook) {
  json list = json::parse(sandbox.call("GET", "/_sandbox/deliveries?webhook_id=" + webhook).body);
  return list["data"].empty() ? json::object() : list["data"][0];
}

// A receiver that answers "200" and then a byte of its headers a second, for 40 s.
struct Dripping {
  std::atomic<int> dripped{0};
  std::atomic<bool> cut{false};
  Behaviour server{[this](int fd, const std::atomic<bool>& stopping) {
    if (!Behaviour::ReadHead(fd)) return;
    Behaviour::WriteAll(fd, "HTTP/1.1 200 OK\r\nX-Slow: ");
    for (int i = 0; i < 40 && !stopping; ++i) {
      pollfd p{fd, POLLIN, 0};
      char buffer[4096];
      if (poll(&p, 1, 1000) > 0 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) break;  // closed
      if (send(fd, "x", 1, MSG_NOSIGNAL) <= 0) break;
      ++dripped;
    }
    cut = dripped < 40;
  }};
};

// A receiver that reads the request and never answers, until the sandbox closes the connection.
struct Silent {
  std::atomic<bool> holding{false};
  Behaviour server{[this](int fd, const std::atomic<bool>& stopping) {
    if (!Behaviour::ReadHead(fd)) return;
    holding = true;
    char buffer[4096];
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    holding = false;
  }};
};

TEST_F(SandboxLimitsTest, SlowReceiversDelayOnlyTheirOwnDeliveries) {
  Sandbox sandbox;
  Silent silent;
  Dripping dripping;
  RawServer healthy([] { return Answer(200, "{}", "Connection: close\r\n"); });
  const std::string silentHook = Webhook(sandbox, silent.server.url());
  const std::string drippingHook = Webhook(sandbox, dripping.server.url());
  const std::string healthyHook = Webhook(sandbox, healthy.url());
  SendOne(sandbox);

  // Each attempt is recorded when it ends: the healthy receiver's ends first, while the slow ones
  // still hold their workers, and theirs end at their deadline however much the dripping one sends.
  auto attemptOf = [&](const std::string& hook) { return DeliveryOf(sandbox, hook)["attempts"][0]; };
  for (const std::string& hook : {healthyHook, drippingHook, silentHook})
    ASSERT_TRUE(
        Eventually([&] { return !DeliveryOf(sandbox, hook)["attempts"].empty(); }, std::chrono::seconds(40)));
  EXPECT_EQ(DeliveryOf(sandbox, healthyHook).value("status", ""), "succeeded");
  for (const std::string& hook : {drippingHook, silentHook}) {
    EXPECT_EQ(attemptOf(hook)["error"], "no answer within 15 s");
    EXPECT_LT(attemptOf(healthyHook)["at"].get<std::string>(), attemptOf(hook)["at"].get<std::string>());
  }
  ASSERT_TRUE(Eventually([&] { return dripping.cut.load(); }));
  EXPECT_LT(dripping.dripped, 40);
}

TEST_F(SandboxLimitsTest, OnlyTheStartOfAReceiversAnswerIsRead) {
  constexpr size_t kAnswer = size_t{64} << 20;
  std::atomic<size_t> sent{0};
  std::atomic<bool> done{false};
  Behaviour flooding([&](int fd, const std::atomic<bool>&) {
    if (Behaviour::ReadHead(fd)) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswer) + "\r\n\r\n";
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string chunk(64 * 1024, 'x');
      ssize_t n;
      while (sent < kAnswer && (n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0)
        sent += static_cast<size_t>(n);
    }
    done = true;
  });
  Sandbox sandbox;
  const std::string hook = Webhook(sandbox, flooding.url());
  SendOne(sandbox);
  ASSERT_TRUE(Eventually([&] { return done.load(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(Eventually([&] { return !DeliveryOf(sandbox, hook)["attempts"].empty(); }));
  json delivery = DeliveryOf(sandbox, hook);
  EXPECT_EQ(delivery["status"], "succeeded") << delivery;
  EXPECT_EQ(delivery["attempts"][0]["status_code"], 200) << delivery;
  EXPECT_LT(sent, kAnswer) << "the sandbox read the whole answer";
}

}  // namespace
}  // namespace kestro::e2e::sandbox_limits_test
