// The API key commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::api_keys_test {
namespace {

// Checks the api-keys commands in two ways. Rows pairs each command line with either the request
// it should send or the error it should end in, and the first test passes the rows to CheckRow one
// by one. The second test runs create, list and delete in turn against one sandbox, where the id
// that create returns feeds the later steps.
std::vector<RequestRow> Rows() {
  // The expected bodies have their keys in alphabetical order, whatever the order of the options:
  // --name, --permission, --domain-id gives domainId, name, permission.
  return {
      {.name = "list", .args = {"api-keys", "list"}, .method = "GET", .path = "/api-keys"},
      {.name = "list with before",
       .args = {"api-keys", "list", "--before", "k1"},
       .method = "GET",
       .path = "/api-keys",
       .query = "before=k1"},
      {.name = "create minimal",
       .args = {"api-keys", "create", "--name", "Production"},
       .method = "POST",
       .path = "/api-keys",
       .body = R"({"name":"Production"})"},
      {.name = "create with empty name",
       .args = {"api-keys", "create", "--name", ""},
       .method = "POST",
       .path = "/api-keys",
       .body = R"({"name":""})"},
      {.name = "domain without permission adds none",
       .args = {"api-keys", "create", "--name", "N", "--domain-id", "d1"},
       .method = "POST",
       .path = "/api-keys",
       .body = R"({"domainId":"d1","name":"N"})"},
      {.name = "create everything",
       .args = {"api-keys", "create", "--name", "Domain Key", "--permission", "sending_access", "--domain-id",
                "d1"},
       .method = "POST",
       .path = "/api-keys",
       .body = R"({"domainId":"d1","name":"Domain Key","permission":"sending_access"})"},
      {.name = "empty permission is not sent",
       .args = {"api-keys", "create", "--name", "N", "--permission="},
       .method = "POST",
       .path = "/api-keys",
       .body = R"({"name":"N"})"},
      {.name = "create without name",
       .args = {"api-keys", "create", "--permission", "full_access"},
       .error = "required flag(s) \"name\" not set"},
      {.name = "delete",
       .args = {"api-keys", "delete", "k 1"},
       .method = "DELETE",
       .path = "/api-keys/k%201"},
      {.name = "delete without id", .args = {"api-keys", "delete"}, .error = "accepts 1 arg(s), received 0"},
  };
}

TEST(APIKeyCommands, SendTheirRequest) {
  for (const RequestRow& row : Rows()) CheckRow(row);
}

TEST(APIKeyCommands, CreateListDeleteAgainstTheSandbox) {
  Sandbox sandbox;
  RunResult created =
      sandbox.Run({"api-keys", "create", "--name", "Send Only", "--permission", "sending_access"});
  // Stops the test here on failure, because the parse below would throw on output that is not
  // JSON.
  ASSERT_EQ(created.status, 0) << created.err;
  nlohmann::json answer = nlohmann::json::parse(created.out);
  // at() throws when the answer has no id, so the steps below never run without one.
  std::string id = answer.at("id");
  EXPECT_TRUE(answer.contains("token"));

  RunResult listed = sandbox.Run({"api-keys", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;

  ASSERT_EQ(sandbox.Run({"api-keys", "delete", id}).status, 0);
  // The same id a second time must fail, which shows that the first delete really removed the key.
  EXPECT_EQ(sandbox.Run({"api-keys", "delete", id}).status, 1);
}

}  // namespace
}  // namespace kestro::e2e::api_keys_test
