// What the program does when the network or the API misbehaves: every fault ends in one error
// line and status 1 with nothing on standard output, or, for an answer that is odd but whole,
// in the rendered body; never a crash, a hang or half a body on standard output.
//
// The sandbox scripts the faults an HTTP server can make (a dropped connection, a late answer, a
// strange body); the rest come from a bare socket server that writes whatever bytes a case needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "harness.h"

namespace kestro::e2e {
namespace {

using nlohmann::json;

// Accepts connections on 127.0.0.1 one at a time; for each, reads the request head and writes
// the bytes `reply` gives, then closes the connection.
class RawServer {
 public:
  explicit RawServer(std::function<std::string()> reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0) continue;
        if (ReadHead(conn)) WriteAll(conn, reply_());
        close(conn);
      }
    });
  }
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  static bool ReadHead(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < (1 << 20)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  static void WriteAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client gave up: nothing more to do
      done += static_cast<size_t>(n);
    }
  }

  std::function<std::string()> reply_;
  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string Ok(const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

RunResult List(const std::string& baseURL, const std::vector<std::string>& extra = {},
               const RunOptions& options = {}) {
  std::vector<std::string> args = {"domains", "list", "--api-key", "ks_test_key", "--base-url", baseURL};
  args.insert(args.end(), extra.begin(), extra.end());
  return e2e::Run(args, {}, options);
}

// The whole error output: one line, "Error: " + the context + the method and URL of the request.
void ExpectOneErrorLine(const RunResult& r, const std::string& prefix, const std::string& name) {
  EXPECT_EQ(r.status, 1) << name;
  EXPECT_EQ(r.out, "") << name;
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << name << ": " << r.err;
  ASSERT_FALSE(r.err.empty()) << name;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << name << ": " << r.err;
  EXPECT_EQ(r.err.find("ks_test_key"), std::string::npos) << name;
}

TEST(FaultsTest, BrokenExchangesFailWithOneLineAndNoOutput) {
  struct Case {
    const char* name;
    std::string reply;
    std::string context;  // what the message says went wrong, before the request
    std::string ending;   // the end of the message, when the text is ours
  } cases[] = {
      {"connection closed in the middle of the body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"object\":\"list\",\"data\":[{\"id\":",
       "reading response", ""},
      {"body shorter than its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":\"d\"}",
       "reading response", ""},
      {"status line that is not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "request failed", ""},
      {"redirect loop", "HTTP/1.1 302 Found\r\nLocation: /domains\r\nContent-Length: 0\r\n\r\n",
       "request failed", ": stopped after 10 redirects\n"},
  };
  for (const auto& c : cases) {
    RawServer server([&] { return c.reply; });
    RunResult r = List(server.url());
    ExpectOneErrorLine(r, "Error: " + c.context + ": Get \"" + server.url() + "/domains\": ", c.name);
    if (!c.ending.empty()) {
      EXPECT_TRUE(r.err.ends_with(c.ending)) << c.name << ": " << r.err;
    }
  }
}

TEST(FaultsTest, ConnectionDroppedBeforeTheAnswer) {
  Sandbox sandbox;
  sandbox.scriptFaults(json::array({{{"drop", true}}}));
  RunResult r = List(sandbox.url());
  ExpectOneErrorLine(r, "Error: request failed: Get \"" + sandbox.url() + "/domains\": ", "drop");
  EXPECT_EQ(sandbox.journal().size(), 1u);  // no second attempt: only 429 is retried
}

// The real 30-second limit, once; the client's unit tests cover the same path with a short one.
TEST(FaultsTest, AnswerThatNeverComesTimesOutAfterThirtySeconds) {
  Sandbox sandbox;
  sandbox.scriptFaults(json::array({{{"delay_ms", 120000}}}));
  RunResult r = List(sandbox.url(), {}, {.timeout = std::chrono::seconds(90)});
  ExpectOneErrorLine(r, "Error: request failed: Get \"" + sandbox.url() + "/domains\": ", "timeout");
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
}

TEST(FaultsTest, GzipEncodedAnswerIsDecoded) {
  // gzip of {"id":"dom_1","name":"example.com"}
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4c\x51\xb2\x52\x4a\xc9\xcf\x8d\x37\x54\xd2\x51"
      "\xca"
      "\x4b\xcc\x4d\x05\x72\x53\x2b\x12\x73\x0b\x72\x52\xf5\x92\xf3\x73\x95\x6a\x01\x0b\xbc\xce\x65\x23\x00"
      "\x00"
      "\x00",
      53);
  RawServer server([&] { return Ok(gz, "Content-Encoding: gzip\r\n"); });
  RunResult raw = List(server.url(), {"--raw"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, "{\"id\":\"dom_1\",\"name\":\"example.com\"}");
  RunResult table = List(server.url());
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, "id    dom_1\nname  example.com\n");
  EXPECT_EQ(table.err, "");
}

TEST(FaultsTest, InvalidUtf8InAnAnswer) {
  const std::string body =
      "{\"name\":\"a\xff"
      "b\xc3\"}";
  RawServer server([&] { return Ok(body); });
  RunResult raw = List(server.url(), {"--raw"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, body);  // as received
  // Read as JSON, each byte that is not UTF-8 becomes U+FFFD.
  RunResult asJson = List(server.url(), {"--json"});
  EXPECT_EQ(asJson.status, 0) << asJson.err;
  EXPECT_EQ(asJson.out, "{\n  \"name\": \"a\uFFFDb\uFFFD\"\n}\n");
  RunResult table = List(server.url());
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, "name  a\uFFFDb\uFFFD\n");
}

TEST(FaultsTest, DeeplyNestedJsonInAnAnswer) {
  Sandbox sandbox;
  // Past the reader's depth limit the body is not JSON, so every mode shows it unchanged.
  const std::string tooDeep = std::string(200000, '[') + std::string(200000, ']');
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"a\":";
    return s + "1" + std::string(static_cast<size_t>(depth), '}');
  };
  // At the limit it is rendered, which takes the renderer as deep as it goes. Indented, the
  // limit's depth would be 200 MB of spaces, so the JSON mode goes a tenth as deep.
  struct Case {
    const char* mode;
    int depth;
  } cases[] = {{"--raw", 10000}, {"--output=table", 10000}, {"--json", 1000}};
  for (const auto& c : cases) {
    const std::string deepest = nested(c.depth);
    sandbox.scriptFaults(
        json::array({{{"status", 200}, {"body", tooDeep}}, {{"status", 200}, {"body", deepest}}}));
    RunResult r = List(sandbox.url(), {c.mode});
    EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err.substr(0, 500);
    EXPECT_EQ(r.err, "") << c.mode;
    EXPECT_TRUE(r.out == tooDeep) << c.mode;

    RunResult d = List(sandbox.url(), {c.mode});
    EXPECT_EQ(d.status, 0) << c.mode << ": " << d.err.substr(0, 500);
    EXPECT_EQ(d.err, "") << c.mode;
    if (std::string(c.mode) == "--raw") {
      EXPECT_TRUE(d.out == deepest);
    } else {
      EXPECT_TRUE(d.out.ends_with("}\n")) << c.mode;
    }
  }
}

TEST(FaultsTest, HundredMegabyteAnswerIsShownWhole) {
  std::string body = "{\"id\":\"big\",\"html\":\"";
  body += std::string(100 * 1024 * 1024 - body.size() - 2, 'x');
  body += "\"}";
  RawServer server([&] { return Ok(body); });
  RunResult r = List(server.url(), {"--raw"}, {.timeout = std::chrono::seconds(120)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), body.size());
  EXPECT_TRUE(r.out == body);
}

}  // namespace
}  // namespace kestro::e2e
