// The API key commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

std::vector<RequestRow> Rows() {
  return {
      {"list", {"api-keys", "list"}, "GET", "/api-keys", "", std::nullopt},
      {"list with before",
       {"api-keys", "list", "--before", "k1"},
       "GET",
       "/api-keys",
       "before=k1",
       std::nullopt},
      {"create minimal",
       {"api-keys", "create", "--name", "Production"},
       "POST",
       "/api-keys",
       "",
       R"({"name":"Production"})"},
      {"create with empty name",
       {"api-keys", "create", "--name", ""},
       "POST",
       "/api-keys",
       "",
       R"({"name":""})"},
      {"domain without permission adds none",
       {"api-keys", "create", "--name", "N", "--domain-id", "d1"},
       "POST",
       "/api-keys",
       "",
       R"({"domainId":"d1","name":"N"})"},
      {"create everything",
       {"api-keys", "create", "--name", "Domain Key", "--permission", "sending_access", "--domain-id", "d1"},
       "POST",
       "/api-keys",
       "",
       R"({"domainId":"d1","name":"Domain Key","permission":"sending_access"})"},
      {"empty permission is not sent",
       {"api-keys", "create", "--name", "N", "--permission="},
       "POST",
       "/api-keys",
       "",
       R"({"name":"N"})"},
      {"create without name",
       {"api-keys", "create", "--permission", "full_access"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "required flag(s) \"name\" not set"},
      {"delete", {"api-keys", "delete", "k 1"}, "DELETE", "/api-keys/k%201", "", std::nullopt},
      {"delete without id",
       {"api-keys", "delete"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 0"},
  };
}

TEST(APIKeyCommands, SendTheirRequest) {
  Sandbox sandbox;
  for (const RequestRow& row : Rows()) CheckRow(sandbox, row);
}

TEST(APIKeyCommands, CreateListDeleteAgainstTheSandbox) {
  Sandbox sandbox;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", sandbox.url()});
    return e2e::Run(args);
  };
  RunResult created = run({"api-keys", "create", "--name", "Send Only", "--permission", "sending_access"});
  ASSERT_EQ(created.status, 0) << created.err;
  nlohmann::json answer = nlohmann::json::parse(created.out);
  std::string id = answer.at("id");
  EXPECT_TRUE(answer.contains("token"));

  RunResult listed = run({"api-keys", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;

  ASSERT_EQ(run({"api-keys", "delete", id}).status, 0);
  EXPECT_EQ(run({"api-keys", "delete", id}).status, 1);
}

}  // namespace
}  // namespace kestro::e2e
