// The topic commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::topics_test {
namespace {

// Rows with an error carry no method or path, since those commands are expected to stop with that
// message. The others give the request in full, with body keys in alphabetical order.
std::vector<RequestRow> Rows() {
  // A required flag counts as set even when its value is empty: create with --name= sends
  // "name":"", whereas leaving the flag out is an error. Empty optional values are dropped, and
  // update, where name is optional, drops an empty name too. The subscription value is passed on
  // unchecked, as "maybe" shows, and the id is escaped for the path, so "t 1" becomes t%201.
  return {
      {.name = "list", .args = {"topics", "list", "extra"}, .method = "GET", .path = "/topics"},
      {.name = "list with limit",
       .args = {"topics", "list", "--limit", "100"},
       .method = "GET",
       .path = "/topics",
       .query = "limit=100"},
      {.name = "create minimal",
       .args = {"topics", "create", "--name", "N", "--default-subscription", "opt_in"},
       .method = "POST",
       .path = "/topics",
       .body = R"({"defaultSubscription":"opt_in","name":"N"})"},
      {.name = "create sends any default subscription",
       .args = {"topics", "create", "--name", "N", "--default-subscription", "maybe"},
       .method = "POST",
       .path = "/topics",
       .body = R"({"defaultSubscription":"maybe","name":"N"})"},
      {.name = "create everything",
       .args = {"topics", "create", "--name", "Product Updates", "--default-subscription", "opt_out",
                "--visibility", "public", "--description", "New <features>"},
       .method = "POST",
       .path = "/topics",
       .body =
           R"({"defaultSubscription":"opt_out","description":"New \u003cfeatures\u003e","name":"Product Updates",)"
           R"("visibility":"public"})"},
      {.name = "create with empty options",
       .args = {"topics", "create", "--name=", "--default-subscription=", "--description=", "--visibility",
                ""},
       .method = "POST",
       .path = "/topics",
       .body = R"({"defaultSubscription":"","name":""})"},
      {.name = "create without required options",
       .args = {"topics", "create", "--visibility", "public"},
       .error = "required flag(s) \"default-subscription\", \"name\" not set"},
      {.name = "get", .args = {"topics", "get", "t 1"}, .method = "GET", .path = "/topics/t%201"},
      {.name = "get without id", .args = {"topics", "get"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "update without options sends {}",
       .args = {"topics", "update", "t1"},
       .method = "PATCH",
       .path = "/topics/t1",
       .body = "{}"},
      {.name = "update empty name is not sent",
       .args = {"topics", "update", "t1", "--name", "", "--visibility", "public"},
       .method = "PATCH",
       .path = "/topics/t1",
       .body = R"({"visibility":"public"})"},
      {.name = "update everything",
       .args = {"topics", "update", "t1", "--name", "Monthly", "--description", "d", "--visibility",
                "private"},
       .method = "PATCH",
       .path = "/topics/t1",
       .body = R"({"description":"d","name":"Monthly","visibility":"private"})"},
      {.name = "update has no default subscription",
       .args = {"topics", "update", "t1", "--default-subscription", "opt_in"},
       .error = "unknown flag: --default-subscription"},
      {.name = "update without id", .args = {"topics", "update"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "delete", .args = {"topics", "delete", "t1"}, .method = "DELETE", .path = "/topics/t1"},
  };
}

// Rows run in table order, each through the shared checker.
TEST(TopicCommands, SendTheirRequest) {
  for (const RequestRow& row : Rows()) CheckRow(row);
}

// Follows one topic from create to delete in a single sandbox. Each step relies on the state left
// by the one before, so a failed step ends the test through ASSERT.
TEST(TopicCommands, LifecycleAgainstTheSandbox) {
  Sandbox sandbox;
  RunResult created =
      sandbox.Run({"topics", "create", "--name", "Weekly", "--default-subscription", "opt_in"});
  ASSERT_EQ(created.status, 0) << created.err;
  // The id comes from the create reply and addresses the topic in the steps that follow; at()
  // throws if it is missing.
  std::string id = nlohmann::json::parse(created.out).at("id");

  // Only visibility and description are changed, so the name and subscription checked below must
  // still hold the values given at creation.
  ASSERT_EQ(sandbox.Run({"topics", "update", id, "--visibility", "public", "--description", "News"}).status,
            0);
  RunResult got = sandbox.Run({"topics", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json topic = nlohmann::json::parse(got.out);
  EXPECT_EQ(topic.at("name"), "Weekly");
  // The reply spells this key default_subscription, while the request bodies in the table use
  // defaultSubscription.
  EXPECT_EQ(topic.at("default_subscription"), "opt_in");
  EXPECT_EQ(topic.at("visibility"), "public");
  EXPECT_EQ(topic.at("description"), "News");

  ASSERT_EQ(sandbox.Run({"topics", "delete", id}).status, 0);
  // The same get succeeded before the delete, so status 1 here comes from the removal and not from
  // a wrong id.
  EXPECT_EQ(sandbox.Run({"topics", "get", id}).status, 1);
}

}  // namespace
}  // namespace kestro::e2e::topics_test
