/*
 * Runs Perform against a local HttpServer and checks both the result and what the server received.
 * A handler picks its answer from the request's target or from its running number, which starts at
 * 1. Perform follows the redirects itself, so server.seen() holds one entry per hop, in order, and
 * the tests read the later entries to learn which method, headers and body were carried along.
 */
#include "client/transport.h"

#include <gtest/gtest.h>

#include "client/test_servers.h"
#include "client/transport_internal.h"

namespace kestro::client::transport_test {
namespace {

using testing::HttpServer;

HttpRequest Post(const std::string& url) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Authorization", "Bearer sk_secret"}, {"Content-Type", "application/json"}};
  r.body = "{\"a\":1}";
  return r;
}

TEST(Redirects, MethodAndBodyByStatus) {
  struct Case {
    std::string status;
    std::string method;  // of the followed request
    bool keepsBody;
  } cases[] = {{"301", "GET", false},
               {"302", "GET", false},
               {"303", "GET", false},
               {"307", "POST", true},
               {"308", "POST", true}};
  for (const auto& c : cases) {
    HttpServer server([](const testing::Seen& s, int n, httplib::Response& res) {
      if (n == 1) {
        // Skips the three characters of "/r/": the target "/r/307" is answered with status 307.
        res.status = std::stoi(s.target.substr(3));
        // From "/r/307" this merges to "/r/../done", which reduces to "/done"; the query must
        // survive the reduction.
        res.set_header("Location", "../done?x=1");  // relative to /r/<status>
        return;
      }
      res.set_content("ok", "text/plain");
    });
    auto got = Perform(Post(server.url() + "/r/" + c.status));
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "ok");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u) << c.status;
    const auto& followed = seen[1];
    EXPECT_EQ(followed.target, "/done?x=1");
    EXPECT_EQ(followed.method, c.method) << c.status;
    EXPECT_EQ(followed.body, c.keepsBody ? "{\"a\":1}" : "") << c.status;
    // Headers that describe the body must go when it does, or the GET would announce content that
    // never follows.
    EXPECT_EQ(followed.Has("Content-Type"), c.keepsBody) << c.status;
    EXPECT_EQ(followed.Has("Content-Length"), c.keepsBody) << c.status;
    EXPECT_EQ(followed.Get("Authorization"), "Bearer sk_secret");  // same host
  }
}

TEST(Redirects, AuthorizationStaysWithTheOriginalHost) {
  // 127.0.0.1 and localhost reach the same server under two host names.
  HttpServer server([](const testing::Seen& s, int, httplib::Response& res) {
    if (s.target == "/start") {
      res.status = 307;
      // The handler learns the port from the request's own Host header, so only the host name
      // differs between the two hops.
      res.set_header("Location",
                     "http://localhost:" + s.Get("Host").substr(s.Get("Host").find(':') + 1) + "/other");
      return;
    }
    res.set_content("ok", "text/plain");
  });
  auto got = Perform(Post(server.url() + "/start"));
  ASSERT_TRUE(got.ok()) << got.message();
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Get("Authorization"), "Bearer sk_secret");
  EXPECT_EQ(seen[1].target, "/other");
  EXPECT_FALSE(seen[1].Has("Authorization"));
  EXPECT_EQ(seen[1].body, "{\"a\":1}");
}

TEST(Redirects, StopsAfterTen) {
  HttpServer server([](const testing::Seen&, int n, httplib::Response& res) {
    res.status = 302;
    // Request n is sent on to /loop/n, so the eleventh request asks for /loop/10, and its redirect
    // to /loop/11 is the one not followed.
    res.set_header("Location", "/loop/" + std::to_string(n));
  });
  HttpRequest r;
  r.url = server.url() + "/loop/0";
  auto got = Perform(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "Get \"" + server.url() + "/loop/10\": stopped after 10 redirects");
  EXPECT_EQ(server.seen().size(), 11u);  // the request and ten redirects, no more
}

TEST(Redirects, OnlyToWebUrls) {
  HttpServer server([](const testing::Seen&, int, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  HttpRequest r;
  r.url = server.url() + "/x";
  auto got = Perform(r);
  ASSERT_FALSE(got.ok());
  // Only the start is compared: the error must name the refused target, not the URL that
  // redirected to it.
  EXPECT_EQ(got.message().rfind("Get \"file:///etc/passwd\": ", 0), 0u) << got.message();
}

TEST(Transport, HeadersAndProgress) {
  // Larger than the 65536-byte read buffer of the WinHTTP transport, so there the body takes at
  // least two reads and progress is reported more than once.
  std::string payload(100000, 'z');
  HttpServer server([&](const testing::Seen&, int, httplib::Response& res) {
    res.set_header("Retry-After", "  7 ");
    res.set_content(payload, "application/octet-stream");
  });
  HttpRequest r;
  r.url = server.url() + "/file";
  std::uint64_t last = 0;
  std::int64_t total = 0;
  r.progress = [&](std::uint64_t got, std::int64_t of) {
    EXPECT_GE(got, last);
    last = got;
    total = of;
  };
  auto got = Perform(r);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->body, payload);
  EXPECT_EQ(got->Header("retry-after"), "7");
  EXPECT_EQ(got->Header("X-Missing"), "");
  // Both values start at 0, so these checks also fail if progress is never called.
  EXPECT_EQ(last, payload.size());
  EXPECT_EQ(total, static_cast<std::int64_t>(payload.size()));
}

}  // namespace
}  // namespace kestro::client::transport_test
