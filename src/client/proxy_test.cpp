/*
 * Checks which proxy EnvironmentProxy picks for a scheme and host under a given set of proxy
 * variables. One table holds the inputs and the expected answers, and a single loop clears the
 * variables, sets those of the case and compares. EXPECT_EQ does not end the test, so one run
 * reports each case that differs, with its URL and variables.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "client/transport_internal.h"
#include "platform/testing.h"

namespace kestro::client::transport_internal {
namespace {

// The one rule both transports follow. The variables are set for one case and removed again.
TEST(EnvironmentProxy, ByTheRulesOfLibcurl) {
  const char* const kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  const std::string p = "http://proxy:3128";
  struct Case {
    std::string url;  // scheme and host
    std::map<std::string, std::string> env;
    // An empty string is a different answer from nullopt: a proxy is named, but no_proxy sends
    // this host direct.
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
    // Clears the whole list first, so nothing left by the previous case or by the calling shell
    // can decide this one.
    for (const char* name : kNames) platform::testing::SetEnv(name, std::nullopt);
    for (const auto& [name, value] : c.env) platform::testing::SetEnv(name, value);
    // "https api.example.com" splits at the space into scheme and host; the port stays empty
    // because the choice of proxy does not look at it.
    const auto space = c.url.find(' ');
    const Origin to{c.url.substr(0, space), c.url.substr(space + 1), ""};
    EXPECT_EQ(EnvironmentProxy(to), c.want) << c.url << " " << testing::PrintToString(c.env);
  }
  for (const char* name : kNames) platform::testing::SetEnv(name, std::nullopt);
}

}  // namespace
}  // namespace kestro::client::transport_internal
