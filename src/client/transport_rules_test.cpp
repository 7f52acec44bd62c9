// The rules both transports share, run on every system (the Windows build runs them under Wine).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/transport_internal.h"
#include "platform/testing.h"

namespace kestro::client::transport_internal::transport_rules_test {
namespace {

// The one rule both transports follow, from the variables as the environment holds them.
TEST(EnvironmentProxy, ByTheRulesOfLibcurl) {
  const std::string p = "http://proxy:3128";
  struct Case {
    std::string url;  // scheme and host
    std::map<std::string, std::string> env;
    std::optional<std::string> want;  // nullopt: the system's settings
  } cases[] = {
      {"https api.example.com", {}, std::nullopt},
      {"https api.example.com", {{"HTTPS_PROXY", p}}, p},
      {"https api.example.com", {{"https_proxy", p}, {"HTTPS_PROXY", "http://other:1"}}, p},
      {"https api.example.com", {{"http_proxy", p}}, std::nullopt},
      {"http api.example.com", {{"http_proxy", p}}, p},
      // Set by a CGI server from a request's Proxy header: never a proxy.
      {"http api.example.com", {{"HTTP_PROXY", p}}, std::nullopt},
      {"http api.example.com", {{"ALL_PROXY", p}}, p},
      {"https api.example.com", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, ""},
      {"https api.example.com", {{"HTTPS_PROXY", p}, {"no_proxy", "other.org, .EXAMPLE.com"}}, ""},
      {"https api.example.com", {{"HTTPS_PROXY", p}, {"NO_PROXY", "api.example.com"}}, ""},
      {"https api.example.com", {{"HTTPS_PROXY", p}, {"NO_PROXY", "le.com,pi.example.com"}}, p},
      {"https api.example.com", {{"HTTPS_PROXY", p}, {"NO_PROXY", " * "}}, ""},
      {"https api.example.com", {{"NO_PROXY", "*"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Network network = NetworkFrom([&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    const auto space = c.url.find(' ');
    const Origin to{c.url.substr(0, space), c.url.substr(space + 1), ""};
    EXPECT_EQ(EnvironmentProxy(to, network), c.want) << c.url << " " << ::testing::PrintToString(c.env);
  }
}

HttpRequest Post(const std::string& url) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = "{}";
  return r;
}

// The loop both transports share, without a TLS server: every hop is answered by a table, and
// a hop from https to http is never sent, whatever the redirect's status.
TEST(Redirects, NeverFromHttpsToHttp) {
  auto originOf = [](const std::string& url) {
    size_t colon = url.find("://");
    return Origin{url.substr(0, colon), "h", url.rfind("https", 0) == 0 ? "443" : "80"};
  };
  struct Case {
    std::string first;
    std::vector<std::string> locations;  // the redirects the hops answer, in order
    size_t sent;                         // hops sent
    std::string error;                   // empty: the last hop's answer is the result
  } cases[] = {
      {"https://h/emails", {"http://h/emails"}, 1, "refused a redirect from https to http (http://h/emails)"},
      {"http://h/emails",
       {"https://h/a", "http://h/b"},
       2,
       "refused a redirect from https to http (http://h/b)"},
      {"http://h/emails", {"http://h/a"}, 2, ""},
      {"https://h/emails", {"https://h/a"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.locations.back());
    std::vector<std::string> sent;
    auto send = [&](const Hop& hop) -> Result<HopAnswer> {
      HopAnswer a;
      a.response.status = 200;
      if (sent.size() < c.locations.size()) {
        a.response.status = 307;
        a.next = c.locations[sent.size()];
      }
      sent.push_back(hop.url);
      return a;
    };
    auto got = FollowRedirects(Post(c.first), originOf(c.first), send, originOf);
    EXPECT_EQ(sent.size(), c.sent);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.message(), "Post \"" + sent.back() + "\": " + c.error);
    }
  }
}

}  // namespace
}  // namespace kestro::client::transport_internal::transport_rules_test
