// The webhook commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

const char* kTwoEvents =
    R"({"endpoint":"https://example.com/hook","events":["email.sent","email.delivered"]})";

std::vector<RequestRow> Rows() {
  return {
      {"list", {"webhooks", "list"}, "GET", "/webhooks", "", std::nullopt},
      {"list with paging",
       {"webhooks", "list", "--after", "w1", "--limit", "5"},
       "GET",
       "/webhooks",
       "after=w1&limit=5",
       std::nullopt},
      {"create",
       {"webhooks", "create", "--endpoint", "https://example.com/hook", "--event", "email.sent", "--event",
        "email.delivered"},
       "POST",
       "/webhooks",
       "",
       kTwoEvents},
      {"create with comma-separated events",
       {"webhooks", "create", "--endpoint", "https://example.com/hook", "--event",
        "email.sent,email.delivered"},
       "POST",
       "/webhooks",
       "",
       kTwoEvents},
      {"create with empty events and endpoint",
       {"webhooks", "create", "--endpoint=", "--event", ""},
       "POST",
       "/webhooks",
       "",
       R"({"endpoint":"","events":[]})"},
      {"endpoint sent as typed",
       {"webhooks", "create", "--endpoint", "http://x", "--event", "anything"},
       "POST",
       "/webhooks",
       "",
       R"({"endpoint":"http://x","events":["anything"]})"},
      {"create without options",
       {"webhooks", "create"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "required flag(s) \"endpoint\", \"event\" not set"},
      {"get", {"webhooks", "get", "w1"}, "GET", "/webhooks/w1", "", std::nullopt},
      {"get without id", {"webhooks", "get"}, "", "", "", std::nullopt, {}, "accepts 1 arg(s), received 0"},
      {"update without options sends {}", {"webhooks", "update", "w1"}, "PATCH", "/webhooks/w1", "", "{}"},
      {"update status alone",
       {"webhooks", "update", "w1", "--status", "disabled", "--event", "", "--endpoint="},
       "PATCH",
       "/webhooks/w1",
       "",
       R"({"status":"disabled"})"},
      {"update everything",
       {"webhooks", "update", "w1", "--endpoint", "https://example.com/new", "--event", "email.bounced",
        "--event", "email.opened", "--status", "enabled"},
       "PATCH",
       "/webhooks/w1",
       "",
       R"({"endpoint":"https://example.com/new","events":["email.bounced","email.opened"],"status":"enabled"})"},
      {"update with two ids",
       {"webhooks", "update", "w1", "w2"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 2"},
      {"delete", {"webhooks", "delete", "w1"}, "DELETE", "/webhooks/w1", "", std::nullopt},
  };
}

TEST(WebhookCommands, SendTheirRequest) {
  Sandbox sandbox;
  for (const RequestRow& row : Rows()) CheckRow(sandbox, row);
}

TEST(WebhookCommands, LifecycleAgainstTheSandbox) {
  Sandbox sandbox;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", sandbox.url()});
    return e2e::Run(args);
  };
  RunResult created =
      run({"webhooks", "create", "--endpoint", "https://example.com/hook", "--event", "email.sent"});
  ASSERT_EQ(created.status, 0) << created.err;
  nlohmann::json answer = nlohmann::json::parse(created.out);
  std::string id = answer.at("id");
  EXPECT_TRUE(answer.contains("signing_secret"));

  ASSERT_EQ(
      run({"webhooks", "update", id, "--status", "disabled", "--event", "email.bounced,email.opened"}).status,
      0);
  RunResult got = run({"webhooks", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json hook = nlohmann::json::parse(got.out);
  EXPECT_EQ(hook.at("endpoint"), "https://example.com/hook");
  EXPECT_EQ(hook.at("status"), "disabled");
  EXPECT_EQ(hook.at("events"), nlohmann::json({"email.bounced", "email.opened"}));

  ASSERT_EQ(run({"webhooks", "delete", id}).status, 0);
  EXPECT_EQ(run({"webhooks", "get", id}).status, 1);
}

}  // namespace
}  // namespace kestro::e2e
