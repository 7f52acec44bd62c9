/*
 * Checks the client at two levels: its text helpers are called directly with tables of input and
 * expected output, and whole requests go through PerformStaged to small servers on the local
 * machine. In the request tests a handler decides the answers, and the server's list of seen
 * requests then shows what arrived and how often. The fixture stands between the two: it builds a
 * client whose sleep only records, so the back-off runs through its steps without any time
 * passing. Failures are judged by message, kind and attached answer, which tell a request that
 * could not be built from a failed exchange and from a refusing status.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/test_servers.h"

namespace kestro::client::client_test {
namespace {

using testing::HttpServer;
using testing::RawServer;
using Map = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// "/", "?" and "#" would end the segment and "%" would begin an escape, so a value must not carry
// them raw. Text outside ASCII is escaped byte by byte: the two bytes C3 A9 become "%C3%A9". The
// last input is built with an explicit length of 2, because as a plain C string it would end at
// its leading NUL and be empty.
TEST(Escaping, PathSegment) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"?#;,%", "%3F%23%3B%2C%25"},
      {"AZaz09-_.~$&+:=@", "AZaz09-_.~$&+:=@"},
      {"user@example.com", "user@example.com"},
      {"\xC3\xA9", "%C3%A9"},
      {"\"<>\\^`{|}[]!'()*", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%21%27%28%29%2A"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscape(c.in), c.out) << c.in;
}

// A space becomes "+" here, so a real "+" has to become "%2B" or the two would read alike. "@",
// ":" and "$", which stay in a path segment, are escaped too.
TEST(Escaping, Query) {
  EXPECT_EQ(QueryEscape("x y"), "x+y");
  EXPECT_EQ(QueryEscape("a&b=c+d/e?@:$"), "a%26b%3Dc%2Bd%2Fe%3F%40%3A%24");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("\xC3\xA9"), "%C3%A9");

  // "after" is dropped for its empty value, and "before" comes first although "limit" is given
  // first, because the map sorts by name.
  EXPECT_EQ(QueryEncode({{"limit", "10"}, {"after", ""}, {"before", "x y"}}), "before=x+y&limit=10");
  EXPECT_EQ(QueryEncode({{"after", ""}, {"before", ""}}), "");
  EXPECT_EQ(QueryEncode({}), "");
  // "B" is 0x42, "a" 0x61 and "b" 0x62, so the capital leads. Sorting is by the raw names, before
  // escaping.
  EXPECT_EQ(QueryEncode({{"b", "1"}, {"B", "2"}, {"a b", "&"}}), "B=2&a+b=%26&b=1");  // byte order
}

TEST(Escaping, PathSubstitution) {
  // The slash in "s/1" is escaped, so a value cannot add a segment to the path.
  EXPECT_EQ(SubstitutePath("/contacts/:contactId/segments/:segmentId",
                           {{"contactId", "a b"}, {"segmentId", "s/1"}}),
            "/contacts/a%20b/segments/s%2F1");
  EXPECT_EQ(SubstitutePath("/emails/:id/x/:id", {{"id", "e?1"}}), "/emails/e%3F1/x/e%3F1");
  // With no matching parameter the colon is copied like any other character and the name follows
  // it unchanged.
  EXPECT_EQ(SubstitutePath("/domains/:domainId/verify", {}), "/domains/:domainId/verify");
  // "id" is also the tail of "email_id", but names are matched only right after a colon, so the
  // first placeholder is replaced as a whole by "e".
  EXPECT_EQ(SubstitutePath("/emails/:email_id/attachments/:id", {{"email_id", "e"}, {"id", "a"}}),
            "/emails/e/attachments/a");
  // A value that names another placeholder stays a value.
  EXPECT_EQ(SubstitutePath("/contacts/:contactId/segments/:segmentId",
                           {{"contactId", "x:segmentId"}, {"segmentId", "s1"}}),
            "/contacts/x:segmentId/segments/s1");
  // The colon survives PathEscape, so the result looks like the template although both
  // placeholders were replaced. A search that went over its own output would find ":id" again
  // without end.
  EXPECT_EQ(SubstitutePath("/t/:id/:id", {{"id", ":id"}}), "/t/:id/:id");
}

// A header counts only when all of it is an integer; nothing is trimmed, so " 3" falls back to 2^0
// = 1. The last three cases stand at the limits of 64 bits: 9223372036854775808 fits only with a
// minus sign, so without one the fallback applies.
TEST(RetryDelay, RetryAfterOrDoubling) {
  struct Case {
    const char* header;  // nullptr: no header
    // Counted from 0, so the fallback waits are 1, 2 and 4 seconds.
    int attempt;
    std::int64_t seconds;
  } cases[] = {
      {nullptr, 0, 1},
      {nullptr, 1, 2},
      {nullptr, 2, 4},
      {"3", 0, 3},
      {"0", 2, 0},
      {"+7", 0, 7},
      {"-5", 0, -5},
      {"120", 1, 120},
      {"", 1, 2},
      {" 3", 0, 1},
      {"3 ", 0, 1},
      {"1.5", 1, 2},
      {"soon", 2, 4},
      {"+", 0, 1},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1, 2},
      {"9223372036854775807", 0, 9223372036854775807},
      {"9223372036854775808", 0, 1},
      {"-9223372036854775808", 0, INT64_MIN},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = 429;
    // The name is stored in lower case while retryDelay asks for "Retry-After", so these cases
    // also need the lookup to ignore case.
    if (c.header) r.headers.emplace_back("retry-after", c.header);
    EXPECT_EQ(retryDelay(r, c.attempt), c.seconds) << (c.header ? c.header : "(none)") << " " << c.attempt;
  }
}

// Once a larger unit is written the smaller ones follow even at zero, as in "1h0m0s". 7509 is 2 *
// 3600 + 5 * 60 + 9. INT64_MIN has no positive counterpart in 64 signed bits, so it passes only
// because the magnitude is taken as an unsigned number.
TEST(RetryDelay, Format) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},
               {1, "1s"},
               {59, "59s"},
               {60, "1m0s"},
               {90, "1m30s"},
               {3599, "59m59s"},
               {3600, "1h0m0s"},
               {7509, "2h5m9s"},
               {-5, "-5s"},
               {-90, "-1m30s"},
               {INT64_MIN, "-2562047788015215h30m8s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatSeconds(c.seconds), c.text);
}

TEST(NewClient, DropsEveryTrailingSlashOfTheBaseURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://flag//", "http://flag"},
      {"http://file/v1///", "http://file/v1"},
      {"https://api.example", "https://api.example"},
      {"/", ""},
      {"", ""},
  };
  // New only stores the two functions, so the null sleep is not called here.
  for (const auto& [given, kept] : cases)
    EXPECT_EQ(New(given, "k", 30s, PerformStaged, nullptr).baseURL, kept) << given;
}

// A client whose back-off only records the waits, and the notices given before them.
struct Fixture : ::testing::Test {
  // One entry per call of sleep. A delay of zero or less leaves none, since the client then
  // returns before calling it.
  std::vector<std::chrono::milliseconds> waits;
  // One entry per announced retry, those with a zero delay included, so this list can be longer
  // than waits.
  std::vector<std::int64_t> notices;  // seconds
  // Both callbacks hold a pointer to the fixture, so a client made here must not be used after the
  // test ends.
  Client Make(const std::string& base, const std::string& key = "sk_test_secret") {
    Client c =
        New(base, key, 30s, PerformStaged, [this](std::chrono::milliseconds d) { waits.push_back(d); });
    c.rateLimited = [this](std::int64_t seconds) { notices.push_back(seconds); };
    return c;
  }
};

using RequestTest = Fixture;

TEST_F(RequestTest, UrlAndHeadersOfAGet) {
  HttpServer server(
      [](const auto&, int, auto& res) { res.set_content("{\"data\":[]}", "application/json"); });
  Client c = Make(server.url() + "/v1");
  // Designated initialisers have to follow the order in which ApiRequest declares its members:
  // method, path, params, query, body, headers.
  auto got = Request(c, {.path = "/contacts/:contactId/segments/:segmentId",
                         .params = {{"contactId", "a b/c?d"}, {"segmentId", "x:y@z"}},
                         .query = {{"limit", "10"}, {"after", ""}, {"before", "x y"}}});
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, "{\"data\":[]}");
  EXPECT_TRUE(notices.empty());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // "/" and "?" inside a value are escaped, while ":" and "@" may stand in a segment. The "/v1" of
  // the base URL is kept in front.
  EXPECT_EQ(seen[0].target, "/v1/contacts/a%20b%2Fc%3Fd/segments/x:y@z?before=x+y&limit=10");
  // The whole list of names is compared, so an extra header fails the test just as a missing one
  // does.
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.push_back(name);
  // Only ours and the transport's: no Accept, Expect, Content-Type or Content-Length.
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Authorization", "Host", "User-Agent"}));
  EXPECT_EQ(seen[0].Get("Authorization"), "Bearer sk_test_secret");
  EXPECT_EQ(seen[0].Get("User-Agent"), "kestro-cli");
}

// An empty key leaves the header out instead of sending "Bearer " with nothing after it. The only
// query value is empty, so the encoded query is empty and no "?" is appended.
TEST_F(RequestTest, NoKeyNoAuthorizationAndNoQueryMark) {
  HttpServer server([](const auto&, int, auto& res) { res.status = 204; });
  auto got = Request(
      Make(server.url(), ""),
      {.method = "DELETE", .path = "/emails/:id", .params = {{"id", "e1"}}, .query = {{"limit", ""}}});
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, "");  // 204: success with an empty body
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "/emails/e1");
  EXPECT_FALSE(seen[0].Has("Authorization"));
}

TEST_F(RequestTest, BodyIsSentWholeWithoutExpect) {
  HttpServer server([](const auto&, int, auto& res) { res.set_content("{}", "application/json"); });
  // Above 1 MiB, where a default client would ask for "100-continue".
  std::string body = "{\"html\":\"" + std::string(1200000, 'x') + "\"}";
  auto got = Request(
      Make(server.url()),
      {.method = "PATCH", .path = "/emails/1", .body = body, .headers = {{"Idempotency-Key", "key-1"}}});
  ASSERT_TRUE(got.ok()) << got.message();
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].Get("Content-Type"), "application/json");
  // The length is announced up front and counts the whole body, more than 1.2 million bytes.
  EXPECT_EQ(seen[0].Get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].Get("Idempotency-Key"), "key-1");
  EXPECT_FALSE(seen[0].Has("Expect"));
  EXPECT_FALSE(seen[0].Has("Accept"));
}

TEST_F(RequestTest, RateLimitedPostResendsTheSameBody) {
  // n is the number of the request, starting at 1, so only the first attempt is refused.
  HttpServer server([](const auto&, int n, auto& res) {
    if (n == 1) {
      res.status = 429;
      res.set_header("Retry-After", "0");
      return;
    }
    res.status = 201;
    res.set_content("{\"id\":\"e1\"}", "application/json");
  });
  const std::string body = "{\"to\":[\"a@example.com\"]}";
  auto got = Request(Make(server.url()), {.method = "POST", .path = "/emails", .body = body});
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, "{\"id\":\"e1\"}");
  // The notice is given before the wait is considered, so even a zero delay is announced.
  EXPECT_EQ(notices, std::vector<std::int64_t>{0});
  EXPECT_TRUE(waits.empty());  // zero means no wait
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body, body);
    EXPECT_EQ(s.Get("Content-Type"), "application/json");
  }
}

// 60 is the client's limit and still within it, as the comparison is "at most". A date is not an
// integer, so the first attempt falls back to 2^0 = 1 second.
TEST_F(RequestTest, RetryAfterValues) {
  struct Case {
    const char* retryAfter;
    std::int64_t notice;
    std::chrono::milliseconds wait;
  } cases[] = {
      {"1", 1, 1000ms},
      {"60", 60, 60000ms},  // the longest wait honoured
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1, 1000ms},
  };
  for (const auto& c : cases) {
    // The lists belong to the fixture and outlive one pass of the loop; uncleared, the second case
    // would also see the entries of the first.
    waits.clear();
    notices.clear();
    HttpServer server([&](const auto&, int n, auto& res) {
      if (n == 1) {
        res.status = 429;
        res.set_header("Retry-After", c.retryAfter);
      }
    });
    auto got = Request(Make(server.url()), {.path = "/domains"});
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(notices, std::vector<std::int64_t>{c.notice});
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{c.wait}) << c.retryAfter;
  }
}

// Attempts run from 0 to 3. The first three are followed by waits of 1, 2 and 4 seconds; the
// fourth 429 is returned at once, with no notice or wait for the 8 seconds that would come next.
TEST_F(RequestTest, FourRateLimitsFail) {
  HttpServer server([](const auto&, int n, auto& res) {
    res.status = 429;
    res.set_content("{\"attempt\":" + std::to_string(n) + "}", "application/json");
  });
  auto got = Request(Make(server.url()), {.path = "/emails"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "request failed with status 429");
  ASSERT_EQ(got.kind(), ErrorKind::kHttpStatus);
  EXPECT_EQ(got.status().answer()->status, 429);
  // The failure carries the body of the last answer, not of the first.
  EXPECT_EQ(got.status().answer()->body, "{\"attempt\":4}");
  EXPECT_EQ(notices, (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
  EXPECT_EQ(server.seen().size(), 4u);
}

TEST_F(RequestTest, FailedStatusCarriesTheBodyAsReceived) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {500, ""},
      {404, "{\"message\":\"not found\"}\n"},
      {302, ""},  // a redirect without Location is an answer
  };
  for (const auto& c : cases) {
    HttpServer server([&](const auto&, int, auto& res) {
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    auto got = Request(Make(server.url()), {.path = "/x"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.message(), "request failed with status " + std::to_string(c.status));
    ASSERT_NE(got.status().answer(), nullptr);
    EXPECT_EQ(got.status().answer()->status, c.status);
    EXPECT_EQ(got.status().answer()->body, c.body);
    // Only 429 is repeated; a 500 fails on the first attempt like the others.
    EXPECT_EQ(server.seen().size(), 1u);
  }
}

TEST_F(RequestTest, ExchangeFailuresNameMethodAndUrlButNotTheKey) {
  struct Case {
    const char* name;
    RawServer::Behaviour behaviour;
    std::string prefix;  // of the error, after the URL
  } cases[] = {
      {"dropped", [](int fd, const auto&) { RawServer::ReadHead(fd); }, "request failed: Post \""},
      {"timeout",
       [](int fd, const auto& stopping) {
         // The connection is then held open without a reply until the server is stopping, so it is
         // the client's own timeout that ends the exchange.
         RawServer::ReadHead(fd);
         while (!stopping) std::this_thread::sleep_for(5ms);
       },
       "request failed: Post \""},
      {"short body",
       [](int fd, const auto&) {
         // The head promises 100 bytes and 6 follow. Since a status line did arrive, the failure
         // belongs to the body stage and reads "reading response" instead of "request failed".
         RawServer::ReadHead(fd);
         std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":";
         (void)!write(fd, reply.data(), reply.size());
       },
       "reading response: Post \""},
  };
  for (const auto& c : cases) {
    RawServer server(c.behaviour);
    Client client = Make(server.url());
    // Replaces the 30 seconds given in Make, which the timeout case would otherwise wait out in
    // full.
    client.timeout = 300ms;
    auto got = Request(client, {.method = "POST", .path = "/emails", .body = "{}"});
    ASSERT_FALSE(got.ok()) << c.name;
    // rfind from position 0 can match only at the start, so this compares the prefix and leaves
    // the reason after the URL open.
    EXPECT_EQ(got.message().rfind(c.prefix + server.url() + "/emails\": ", 0), 0u) << got.message();
    EXPECT_EQ(got.message().find("sk_test_secret"), std::string::npos) << got.message();
    // No complete answer was received, so there is no status or body to attach, unlike a failure
    // of kind kHttpStatus.
    EXPECT_EQ(got.status().answer(), nullptr) << c.name;
    if (std::string(c.name) == "timeout") {
      EXPECT_NE(got.message().find("timed out"), std::string::npos) << got.message();
    }
  }
}

TEST_F(RequestTest, ConnectionRefused) {
  std::string base = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto got = Request(Make(base), {.path = "/domains", .query = {{"limit", "1"}}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message().rfind("request failed: Get \"" + base + "/domains?limit=1\": ", 0), 0u)
      << got.message();
}

TEST_F(RequestTest, RequestsThatCannotBeBuilt) {
  // None of these reaches the network: the base URL is refused before any exchange.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:1/%zz", "parse \"http://127.0.0.1:1/%zz/x\": invalid URL escape \"%zz\""},
      {"http://127.0.0.1:1\n", "parse \"http://127.0.0.1:1\\n/x\": invalid control character in URL"},
      {"http://[::1", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://[::1]x", "parse \"http://[::1]x/x\": invalid port \"x\" after host"},
      {"http://127.0.0.1:8o", "parse \"http://127.0.0.1:8o/x\": invalid port \":8o\" after host"},
      {"://127.0.0.1", "parse \"://127.0.0.1/x\": missing protocol scheme"},
  };
  for (const auto& [base, why] : cases) {
    // The path is appended before the check, so each message quotes the base with "/x" behind it.
    auto bad = Request(Make(base), {.path = "/x"});
    ASSERT_FALSE(bad.ok()) << base;
    EXPECT_EQ(bad.message(), "creating request: " + why);
  }
  // Well-formed but unusable: the exchange says why.
  auto scheme = Request(Make("ftp://127.0.0.1:1"), {.path = "/x"});
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.message().rfind("request failed: Get \"ftp://127.0.0.1:1/x\": ", 0), 0u)
      << scheme.message();
  // A user name and password before the host are no fault: the colon there is not a port's.
  auto userinfo = Request(Make("http://u:p@127.0.0.1:1"), {.path = "/x"});
  ASSERT_FALSE(userinfo.ok());
  // "request failed" instead of "creating request" shows that the URL passed the checks and the
  // exchange was tried.
  EXPECT_EQ(userinfo.message().rfind("request failed: ", 0), 0u) << userinfo.message();
}

// The line break in the key would end the Authorization header and begin a second one. The checks
// made while building cover only method and URL, so the refusal comes from the exchange, and its
// message names the header without its value.
TEST_F(RequestTest, KeyThatWouldSplitTheHeaderIsRefusedUnsent) {
  HttpServer server([](const auto&, int, auto&) {});
  auto got = Request(Make(server.url(), "sk_1\r\nX-Injected: 1"), {.path = "/x"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "request failed: Get \"" + server.url() +
                               "/x\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace kestro::client::client_test
