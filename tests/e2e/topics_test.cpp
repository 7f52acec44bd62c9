// The topic commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

std::vector<RequestRow> Rows() {
  return {
      {"list", {"topics", "list", "extra"}, "GET", "/topics", "", std::nullopt},
      {"list with limit", {"topics", "list", "--limit", "100"}, "GET", "/topics", "limit=100", std::nullopt},
      {"create minimal",
       {"topics", "create", "--name", "N", "--default-subscription", "opt_in"},
       "POST",
       "/topics",
       "",
       R"({"defaultSubscription":"opt_in","name":"N"})"},
      {"create sends any default subscription",
       {"topics", "create", "--name", "N", "--default-subscription", "maybe"},
       "POST",
       "/topics",
       "",
       R"({"defaultSubscription":"maybe","name":"N"})"},
      {"create everything",
       {"topics", "create", "--name", "Product Updates", "--default-subscription", "opt_out", "--visibility",
        "public", "--description", "New <features>"},
       "POST",
       "/topics",
       "",
       R"({"defaultSubscription":"opt_out","description":"New \u003cfeatures\u003e","name":"Product Updates",)"
       R"("visibility":"public"})"},
      {"create with empty options",
       {"topics", "create", "--name=", "--default-subscription=", "--description=", "--visibility", ""},
       "POST",
       "/topics",
       "",
       R"({"defaultSubscription":"","name":""})"},
      {"create without required options",
       {"topics", "create", "--visibility", "public"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "required flag(s) \"default-subscription\", \"name\" not set"},
      {"get", {"topics", "get", "t 1"}, "GET", "/topics/t%201", "", std::nullopt},
      {"get without id", {"topics", "get"}, "", "", "", std::nullopt, {}, "accepts 1 arg(s), received 0"},
      {"update without options sends {}", {"topics", "update", "t1"}, "PATCH", "/topics/t1", "", "{}"},
      {"update empty name is not sent",
       {"topics", "update", "t1", "--name", "", "--visibility", "public"},
       "PATCH",
       "/topics/t1",
       "",
       R"({"visibility":"public"})"},
      {"update everything",
       {"topics", "update", "t1", "--name", "Monthly", "--description", "d", "--visibility", "private"},
       "PATCH",
       "/topics/t1",
       "",
       R"({"description":"d","name":"Monthly","visibility":"private"})"},
      {"update has no default subscription",
       {"topics", "update", "t1", "--default-subscription", "opt_in"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "unknown flag: --default-subscription"},
      {"update without id",
       {"topics", "update"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 0"},
      {"delete", {"topics", "delete", "t1"}, "DELETE", "/topics/t1", "", std::nullopt},
  };
}

TEST(TopicCommands, SendTheirRequest) {
  Sandbox sandbox;
  for (const RequestRow& row : Rows()) CheckRow(sandbox, row);
}

TEST(TopicCommands, LifecycleAgainstTheSandbox) {
  Sandbox sandbox;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", sandbox.url()});
    return e2e::Run(args);
  };
  RunResult created = run({"topics", "create", "--name", "Weekly", "--default-subscription", "opt_in"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = nlohmann::json::parse(created.out).at("id");

  ASSERT_EQ(run({"topics", "update", id, "--visibility", "public", "--description", "News"}).status, 0);
  RunResult got = run({"topics", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json topic = nlohmann::json::parse(got.out);
  EXPECT_EQ(topic.at("name"), "Weekly");
  EXPECT_EQ(topic.at("default_subscription"), "opt_in");
  EXPECT_EQ(topic.at("visibility"), "public");
  EXPECT_EQ(topic.at("description"), "News");

  ASSERT_EQ(run({"topics", "delete", id}).status, 0);
  EXPECT_EQ(run({"topics", "get", id}).status, 1);
}

}  // namespace
}  // namespace kestro::e2e
