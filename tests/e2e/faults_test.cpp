// What the program does when the network or the API misbehaves: every fault ends in one error
// line and status 1 with nothing on standard output, or, for an answer that is odd but whole,
// in the rendered body; never a crash, a hang or half a body on standard output.
//
// The sandbox scripts the faults an HTTP server can make (a dropped connection, a late answer, a
// strange body); the rest come from a bare socket server that writes whatever bytes a case needs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "harness.h"
#include "reply_server.h"

namespace kestro::e2e::faults_test {
namespace {

using nlohmann::json;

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

TEST(FaultsTest, ChunkedBodyCutShort) {
#ifdef KESTRO_E2E_WINDOWS
  // Wine's WinHTTP ends a chunked body at the connection's close as if it were whole and gives
  // its caller no sign of the missing bytes, so the program has nothing to report there.
  GTEST_SKIP() << "Wine's WinHTTP does not report a chunked body cut short";
#endif
  RawServer server([] {
    return std::string(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"object\":\"list\",\"data\":[{\"id\":");
  });
  RunResult r = List(server.url());
  ExpectOneErrorLine(
      r, "Error: reading response: Get \"" + server.url() + "/domains\": ", "chunked body cut short");
}

TEST(FaultsTest, ConnectionDroppedBeforeTheAnswer) {
  Sandbox sandbox;
  sandbox.scriptFaults(json::array({{{"drop", true}}}));
  RunResult r = List(sandbox.url());
  ExpectOneErrorLine(r, "Error: request failed: Get \"" + sandbox.url() + "/domains\": ", "drop");
  EXPECT_EQ(sandbox.journal().size(), 1u);  // no second attempt: only 429 is retried
}

// Redirects are followed by the program's own code on every system: the method and body a
// status keeps, and the key kept from any other host.
TEST(FaultsTest, RedirectsKeepOrDropMethodBodyAndKey) {
  Sandbox sandbox;
  const std::string other = "http://localhost:" + std::to_string(sandbox.port());
  struct Case {
    int status;
    std::string location;
    std::string method, body, authorization;  // of the followed request
  } cases[] = {
      {301, "/domains", "GET", "", "Bearer *******_key"},
      {302, "/domains", "GET", "", "Bearer *******_key"},
      {303, sandbox.url() + "/domains", "GET", "", "Bearer *******_key"},
      {307, "/domains", "POST", R"({"name":"example.com"})", "Bearer *******_key"},
      {308, "/domains", "POST", R"({"name":"example.com"})", "Bearer *******_key"},
      {307, other + "/domains", "POST", R"({"name":"example.com"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    sandbox.clearJournal();
    sandbox.scriptFaults(json::array({{{"status", c.status}, {"headers", {{"Location", c.location}}}},
                                      {{"status", 200}, {"body", "{\"object\":\"test\"}"}}}));
    RunResult r = e2e::Run({"domains", "create", "--name", "example.com", "--api-key", "ks_test_key",
                            "--base-url", sandbox.url()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "object  test\n");
    json journal = sandbox.journal();
    ASSERT_EQ(journal.size(), 2u) << journal.dump();
    EXPECT_EQ(journal[1]["method"], c.method);
    EXPECT_EQ(journal[1]["path"], "/domains");
    EXPECT_EQ(journal[1]["body"], c.body);
    std::string authorization;
    for (auto& [name, value] : journal[1]["headers"].items())
      if (name == "Authorization" || name == "authorization") authorization = value.get<std::string>();
    EXPECT_EQ(authorization, c.authorization);
    bool typed =
        journal[1]["headers"].contains("Content-Type") || journal[1]["headers"].contains("content-type");
    EXPECT_EQ(typed, !c.body.empty());
  }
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
  RawServer server([&] { return Answer(200, gz, "Content-Encoding: gzip\r\n"); });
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
  RawServer server([&] { return Answer(200, body); });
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
  // limit's depth would be 200 MB of spaces, more than a rendering may grow (64 times the answer
  // plus 1 MiB): the JSON mode goes a twentieth as deep, about 0.5 MB indented.
  struct Case {
    const char* mode;
    int depth;
  } cases[] = {{"--raw", 10000}, {"--output=table", 10000}, {"--json", 500}};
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
  RawServer server([&] { return Answer(200, body); });
  RunResult r = List(server.url(), {"--raw"}, {.timeout = std::chrono::seconds(120)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), body.size());
  EXPECT_TRUE(r.out == body);
}

}  // namespace
}  // namespace kestro::e2e::faults_test
