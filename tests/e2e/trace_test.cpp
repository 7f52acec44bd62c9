// The debug trace of KESTRO_DEBUG: every attempt of a request on standard error, the key never
// in it, and nothing at all when it is not asked for.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kestro::e2e::trace_test {
namespace {

using nlohmann::json;

constexpr const char* kKey = "ks_trace_secret_0123456789";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool IsTraceLine(const std::string& line) {
  return line == ">" || line == "<" || line.rfind("* ", 0) == 0 || line.rfind("> ", 0) == 0 ||
         line.rfind("< ", 0) == 0;
}

// A send redirected once (307: the body goes again) and then rate limited once, with a server
// that echoes the key in a header and in the body, as a careless one could.
RunResult SendThroughRedirectAndRateLimit(Sandbox& sandbox, const std::map<std::string, std::string>& env) {
  sandbox.scriptFaults(json::array({
      {{"status", 307}, {"headers", {{"Location", sandbox.url() + "/emails"}}}},
      {{"status", 429},
       {"headers", {{"Retry-After", "0"}, {"X-Echo", std::string("Bearer ") + kKey}}},
       {"body", std::string("{\"message\":\"slow down\",\"key\":\"") + kKey + "\"}\n"}},
  }));
  return e2e::Run({"emails", "send", "--base-url", sandbox.url(), "--api-key", kKey, "--from",
                   "a@example.com", "--to", "b@example.com", "--subject", "Hi", "--text", "x"},
                  env);
}

TEST(TraceTest, EveryAttemptTracedWithoutTheKeyAndNothingWhenOff) {
  Sandbox sandbox;
  RunResult off = SendThroughRedirectAndRateLimit(sandbox, {});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err, "Rate limited. Retrying in 0s...\n");
  for (const char* notAsked : {"", "0", "false", "http"}) {
    RunResult r = SendThroughRedirectAndRateLimit(sandbox, {{"KESTRO_DEBUG", notAsked}});
    EXPECT_EQ(r.err, off.err) << notAsked;
  }

  RunResult on = SendThroughRedirectAndRateLimit(sandbox, {{"KESTRO_DEBUG", "api"}});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out.rfind("id  ", 0), 0u) << on.out;  // the answer is rendered as ever
  EXPECT_EQ(on.err.find(kKey), std::string::npos) << on.err;
  EXPECT_EQ(on.err.find("0123456789"), std::string::npos) << on.err;  // no part beyond the last four

  // Without its own lines, the trace leaves standard error as it was.
  std::string rest;
  std::vector<std::string> trace;
  for (const std::string& line : Lines(on.err)) {
    if (IsTraceLine(line)) {
      trace.push_back(line);
    } else {
      rest += line + "\n";
    }
  }
  EXPECT_EQ(rest, off.err);

  const std::string post = "* POST " + sandbox.url() + "/emails";
  const std::string masked =
      "> Authorization: Bearer " + std::string(std::string(kKey).size() - 4, '*') + "6789";
  const std::string body =
      "> {\"from\":\"a@example.com\",\"subject\":\"Hi\",\"text\":\"x\",\"to\":[\"b@example.com\"]}";
  // The facts in their order: three hops, the redirect between the first two, the wait before the third.
  const std::vector<std::string> expected = {
      post,
      masked,
      "> User-Agent: kestro-cli",
      "> Content-Type: application/json",
      ">",
      body,
      "< HTTP/1.1 307 Temporary Redirect",
      "* redirect (307) to " + sandbox.url() + "/emails",
      post,
      masked,
      body,
      "< HTTP/1.1 429 Too Many Requests",
      "< X-Echo: Bearer " + std::string(std::string(kKey).size() - 4, '*') + "6789",
      "< {\"message\":\"slow down\",\"key\":\"" + std::string(std::string(kKey).size() - 4, '*') + "6789\"}",
      "* rate limited (429): waiting 0s before attempt 2 of 4",
      post,
      masked,
      body,
      "< HTTP/1.1 200 OK",
      "< {"};
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < trace.size() && trace[at].rfind(want, 0) != 0) ++at;
    ASSERT_LT(at, trace.size()) << "missing, or out of order: " << want << "\n" << on.err;
    ++at;
  }
  size_t timings = 0;
  for (const std::string& line : trace) {
    if (line.rfind("* timings: ", 0) == 0 && line.find("total ") != std::string::npos) ++timings;
  }
  EXPECT_EQ(timings, 3u) << on.err;
  for (const char* also : {"1", "true", "TRUE", "API"}) {
    RunResult r = SendThroughRedirectAndRateLimit(sandbox, {{"KESTRO_DEBUG", also}});
    EXPECT_NE(r.err.find(post), std::string::npos) << also;
  }
}

}  // namespace
}  // namespace kestro::e2e::trace_test
