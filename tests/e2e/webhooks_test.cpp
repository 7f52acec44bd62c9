// The webhook commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::webhooks_test {
namespace {

// Tests the webhook commands from two sides. A table pairs each command line with the method,
// path, query and body it must produce, or with the error it must end in, and the first test
// passes each row to CheckRow. The second test runs create, update, get and delete in that order
// against one Sandbox, each step using the id that create returned. This body is shared by the row
// that repeats --event and the row that joins the names with a comma, so both spellings must give
// the same two-element array.
const char* kTwoEvents =
    R"({"endpoint":"https://example.com/hook","events":["email.sent","email.delivered"]})";

// A flag given but empty means different things to the two commands. For create it counts as set,
// so `--endpoint= --event ""` passes the required-flag check and sends "" and []. For update it is
// left out of the body, so the same two flags beside `--status disabled` send the status alone.
// Rows with .error expect a refusal and name no method or path.
std::vector<RequestRow> Rows() {
  return {
      {.name = "list", .args = {"webhooks", "list"}, .method = "GET", .path = "/webhooks"},
      {.name = "list with paging",
       .args = {"webhooks", "list", "--after", "w1", "--limit", "5"},
       .method = "GET",
       .path = "/webhooks",
       .query = "after=w1&limit=5"},
      {.name = "create",
       .args = {"webhooks", "create", "--endpoint", "https://example.com/hook", "--event", "email.sent",
                "--event", "email.delivered"},
       .method = "POST",
       .path = "/webhooks",
       .body = kTwoEvents},
      {.name = "create with comma-separated events",
       .args = {"webhooks", "create", "--endpoint", "https://example.com/hook", "--event",
                "email.sent,email.delivered"},
       .method = "POST",
       .path = "/webhooks",
       .body = kTwoEvents},
      {.name = "create with empty events and endpoint",
       .args = {"webhooks", "create", "--endpoint=", "--event", ""},
       .method = "POST",
       .path = "/webhooks",
       .body = R"({"endpoint":"","events":[]})"},
      {.name = "endpoint sent as typed",
       .args = {"webhooks", "create", "--endpoint", "http://x", "--event", "anything"},
       .method = "POST",
       .path = "/webhooks",
       .body = R"({"endpoint":"http://x","events":["anything"]})"},
      {.name = "create without options",
       .args = {"webhooks", "create"},
       .error = "required flag(s) \"endpoint\", \"event\" not set"},
      {.name = "get", .args = {"webhooks", "get", "w1"}, .method = "GET", .path = "/webhooks/w1"},
      {.name = "get without id", .args = {"webhooks", "get"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "update without options sends {}",
       .args = {"webhooks", "update", "w1"},
       .method = "PATCH",
       .path = "/webhooks/w1",
       .body = "{}"},
      {.name = "update status alone",
       .args = {"webhooks", "update", "w1", "--status", "disabled", "--event", "", "--endpoint="},
       .method = "PATCH",
       .path = "/webhooks/w1",
       .body = R"({"status":"disabled"})"},
      {.name = "update everything",
       .args = {"webhooks", "update", "w1", "--endpoint", "https://example.com/new", "--event",
                "email.bounced", "--event", "email.opened", "--status", "enabled"},
       .method = "PATCH",
       .path = "/webhooks/w1",
       .body =
           R"({"endpoint":"https://example.com/new","events":["email.bounced","email.opened"],"status":"enabled"})"},
      {.name = "update with two ids",
       .args = {"webhooks", "update", "w1", "w2"},
       .error = "accepts 1 arg(s), received 2"},
      {.name = "delete", .args = {"webhooks", "delete", "w1"}, .method = "DELETE", .path = "/webhooks/w1"},
  };
}

TEST(WebhookCommands, SendTheirRequest) {
  for (const RequestRow& row : Rows()) CheckRow(row);
}

TEST(WebhookCommands, LifecycleAgainstTheSandbox) {
  Sandbox sandbox;
  RunResult created =
      sandbox.Run({"webhooks", "create", "--endpoint", "https://example.com/hook", "--event", "email.sent"});
  // Stops here on failure and shows standard error, since parsing output that is not JSON would
  // throw instead.
  ASSERT_EQ(created.status, 0) << created.err;
  nlohmann::json answer = nlohmann::json::parse(created.out);
  std::string id = answer.at("id");
  EXPECT_TRUE(answer.contains("signing_secret"));

  // Leaves out --endpoint, so the get below can show that a partial update keeps what it was not
  // given.
  ASSERT_EQ(
      sandbox.Run({"webhooks", "update", id, "--status", "disabled", "--event", "email.bounced,email.opened"})
          .status,
      0);
  RunResult got = sandbox.Run({"webhooks", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json hook = nlohmann::json::parse(got.out);
  EXPECT_EQ(hook.at("endpoint"), "https://example.com/hook");
  EXPECT_EQ(hook.at("status"), "disabled");
  // Arrays compare in order and in full: email.sent from the create must be gone, so an update
  // replaces the list rather than adding to it.
  EXPECT_EQ(hook.at("events"), nlohmann::json({"email.bounced", "email.opened"}));

  ASSERT_EQ(sandbox.Run({"webhooks", "delete", id}).status, 0);
  // The same get succeeded before the delete, so status 1 here shows that the webhook is gone.
  EXPECT_EQ(sandbox.Run({"webhooks", "get", id}).status, 1);
}

}  // namespace
}  // namespace kestro::e2e::webhooks_test
