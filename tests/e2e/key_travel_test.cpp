// The key travels only where the user meant it to: to a base URL that names its scheme and host,
// never down from https to http, and never back to the screen from what the server says.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "reply_server.h"

#ifndef KESTRO_E2E_WINDOWS
#include <httplib.h>
#endif

namespace kestro::e2e::key_travel_test {
namespace {

using nlohmann::json;

const std::string kKey = "ks_live_0123456789abcdef";
const std::string kMasked = std::string(20, '*') + "cdef";  // as `configure --show` shows it

std::string BadBaseURL(const std::string& url) {
  return "Error: invalid base URL \"" + url +
         "\": it must begin with https:// or http:// and name a host, such as https://api.kestro.dev\n";
}

TEST(KeyTravelTest, BaseURLNeedsASchemeAndAHost) {
  Sandbox sandbox;
  const std::string hostPort = sandbox.url().substr(std::string("http://").size());
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {hostPort, false},  // a transport would guess plain http and send the key in the clear
      {"api.example.com", false}, {"ftp://" + hostPort, false}, {"https://", false},
      {"http://:8080/v1", false}, {"HTTP://" + hostPort, true}, {sandbox.url() + "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    sandbox.clearJournal();
    RunResult used = e2e::Run({"domains", "list", "--api-key", kKey, "--base-url", c.url});
    EXPECT_EQ(used.status, c.valid ? 0 : 1) << used.err;
    if (c.valid) continue;
    EXPECT_EQ(used.out, "");
    EXPECT_EQ(used.err, BadBaseURL(c.url));
    EXPECT_EQ(sandbox.journal().size(), 0u);

    // Stored by hand in the file: refused at use just the same.
    TestHome().Write("kestro/config.json", json{{"base_url", c.url}}.dump());
    RunResult stored = e2e::Run({"domains", "list"}, {{"KESTRO_API_KEY", kKey}});
    EXPECT_EQ(stored.status, 1);
    EXPECT_EQ(stored.err, BadBaseURL(c.url));
    EXPECT_EQ(sandbox.journal().size(), 0u);

    // `configure` stores nothing of a command that would fail.
    TestHome().Write("kestro/config.json", "{\"api_key\":\"k1\"}");
    RunResult configured = e2e::Run({"configure", "--api-key", "k2", "--base-url", c.url});
    EXPECT_EQ(configured.status, 1);
    EXPECT_EQ(configured.err, BadBaseURL(c.url));
    EXPECT_EQ(TestHome().Read("kestro/config.json"), "{\"api_key\":\"k1\"}");
  }
}

// A server that quotes the key it was sent shows it only masked: in its error body, in a table,
// in JSON and in the trace. Raw mode writes the bytes as received.
TEST(KeyTravelTest, KeyQuotedByTheServerIsMasked) {
  const std::string quoted = "API key " + kKey + " is invalid";
  RawServer failing([&] { return Answer(401, "{\"message\":\"" + quoted + "\"}"); });
  RunResult refused = e2e::Run({"domains", "list", "--api-key", kKey, "--base-url", failing.url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: HTTP 401\n{\"message\":\"API key " + kMasked +
                             " is invalid\"}\nError: request failed with status 401\n");

  const std::string body = json{{"id", kKey}, {"note", quoted}}.dump();
  RawServer echoing([&] { return Answer(200, body); });
  struct Case {
    std::string mode, out;
  } cases[] = {
      {"--output=table", "id    " + kMasked + "\nnote  API key " + kMasked + " is invalid\n"},
      {"--json",
       "{\n  \"id\": \"" + kMasked + "\",\n  \"note\": \"API key " + kMasked + " is invalid\"\n}\n"},
      {"--raw", body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RunResult r = e2e::Run({"domains", "get", "d_1", c.mode, "--api-key", kKey, "--base-url", echoing.url()},
                           {{"KESTRO_DEBUG", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kMasked), std::string::npos) << r.err;  // the trace shows where it was
  }
}

#ifndef KESTRO_E2E_WINDOWS
// Over TLS, so that the redirect leads down to cleartext: the program trusts the test's own
// authority (tests/e2e/testdata/tls: a certificate for 127.0.0.1 valid until 2126, the
// authority's own key thrown away) through SSL_CERT_FILE.
TEST(KeyTravelTest, RedirectFromHttpsToHttpIsRefused) {
  Sandbox plain;
  const std::string tls = std::string(KESTRO_SOURCE_DIR) + "/tests/e2e/testdata/tls/";
  httplib::SSLServer server((tls + "server.pem").c_str(), (tls + "server.key").c_str());
  int hits = 0;
  server.Post("/emails", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 307;
    res.set_header("Location", plain.url() + "/emails");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  for (int i = 0; i < 1000 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string url = "https://127.0.0.1:" + std::to_string(port);

  RunResult r = e2e::Run({"emails", "send", "--from", "a@example.com", "--to", "b@example.com", "--subject",
                          "s", "--text", "the private text", "--api-key", kKey, "--base-url", url},
                         {{"SSL_CERT_FILE", tls + "ca.pem"}});
  server.stop();
  thread.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: request failed: Post \"" + url +
                       "/emails\": refused a redirect from https to http (" + plain.url() + "/emails)\n");
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(plain.journal().size(), 0u) << plain.journal().dump();
}
#endif

}  // namespace
}  // namespace kestro::e2e::key_travel_test
