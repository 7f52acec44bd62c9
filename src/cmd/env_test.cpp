// The command layer in its environment: what it takes from the outside world it takes from the
// Env it was given, waits included, so these run without waiting.
#include "cmd/env.h"

#include <gtest/gtest.h>

#include "cmd/recording.h"

namespace kestro::cmd::env_test {
namespace {

using namespace std::chrono_literals;

// A double-click start from the desktop shell opens a console window that closes with the
// program: the message must stay up long enough to be read.
TEST(EnvTest, StartedFromTheDesktopShellExplainsAndWaitsFiveSeconds) {
  Recording run;
  run.parentProcess = "explorer.exe";
  EXPECT_EQ(run.Run({"version"}), 1);
  EXPECT_EQ(run.out.str(), "");
  EXPECT_EQ(run.err.str(),
            "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  EXPECT_EQ(run.sleeps, std::vector<std::chrono::milliseconds>{5s});
  EXPECT_TRUE(run.requests.empty());
}

TEST(EnvTest, OtherParentsRunTheCommandWithoutWaiting) {
  for (const char* parent : {"", "bash", "cmd.exe", "explorer"}) {
    SCOPED_TRACE(parent);
    Recording run;
    run.parentProcess = parent;
    EXPECT_EQ(run.Run({"version"}), 0);
    EXPECT_FALSE(run.out.str().empty());
    EXPECT_TRUE(run.sleeps.empty());
  }
}

// The transport is asked to give up after 30 s; the transports' own tests show that a limit
// given is kept, with a short one.
TEST(EnvTest, ExchangeIsGivenThirtySecondsByDefault) {
  EXPECT_EQ(Env{}.timeout, 30s);
  Recording run;
  ASSERT_EQ(run.Run({"domains", "list", "--api-key", "ks_1", "--base-url", "http://127.0.0.1:9"}), 0)
      << run.err.str();
  ASSERT_EQ(run.requests.size(), 1u);
  EXPECT_EQ(run.requests[0].timeout, 30s);

  Recording shortRun;
  shortRun.timeout = 250ms;
  shortRun.answer = [](const client::HttpRequest& r, client::FailureStage*) {
    return Result<client::HttpResponse>::Fail("Get \"" + r.url + "\": timeout after " +
                                              std::to_string(r.timeout.count()) + " ms");
  };
  EXPECT_EQ(shortRun.Run({"domains", "list", "--api-key", "ks_1", "--base-url", "http://127.0.0.1:9"}), 1);
  EXPECT_EQ(shortRun.err.str(),
            "Error: request failed: Get \"http://127.0.0.1:9/domains\": timeout after 250 ms\n");
}

// A rate-limited request waits through the Env's sleep, for the time the answer asked.
TEST(EnvTest, RateLimitWaitsThroughTheEnvironment) {
  Recording run;
  run.answer = [&run](const client::HttpRequest&, client::FailureStage*) {
    client::HttpResponse r;
    r.status = run.requests.size() == 1 ? 429 : 200;
    r.headers = {{"Retry-After", "7"}};
    r.body = R"({"object":"test"})";
    return Result<client::HttpResponse>(std::move(r));
  };
  EXPECT_EQ(run.Run({"domains", "list", "--api-key", "ks_1", "--base-url", "http://127.0.0.1:9"}), 0);
  EXPECT_EQ(run.sleeps, std::vector<std::chrono::milliseconds>{7s});
  EXPECT_EQ(run.requests.size(), 2u);
  EXPECT_EQ(run.err.str(), "Rate limited. Retrying in 7s...\n");
}

// The key and the debug trace come from the environment the run was given, never the process's.
TEST(EnvTest, KeyAndTraceFromTheGivenEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string authorization;
    bool traced;
  };
  const Case cases[] = {
      {.environment = {{"KESTRO_API_KEY", "ks_env"}}, .authorization = "Bearer ks_env", .traced = false},
      {.environment = {{"KESTRO_API_KEY", "ks_env"}, {"KESTRO_DEBUG", "api"}},
       .authorization = "Bearer ks_env",
       .traced = true},
      {.environment = {{"KESTRO_API_KEY", "ks_env"}, {"KESTRO_DEBUG", "0"}},
       .authorization = "Bearer ks_env",
       .traced = false},
  };
  for (const Case& c : cases) {
    Recording run;
    run.environment = c.environment;
    run.environment["NO_UPDATE_CHECK"] = "true";
    EXPECT_EQ(run.Run({"domains", "list", "--base-url", "http://127.0.0.1:9"}), 0) << run.err.str();
    ASSERT_EQ(run.requests.size(), 1u);
    std::string authorization;
    for (const auto& [name, value] : run.requests[0].headers)
      if (name == "Authorization") authorization = value;
    EXPECT_EQ(authorization, c.authorization);
    EXPECT_EQ(static_cast<bool>(run.requests[0].trace), c.traced);
  }
}

}  // namespace
}  // namespace kestro::cmd::env_test
