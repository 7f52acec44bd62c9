// The template commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

std::vector<std::string> Create(std::vector<std::string> more) {
  std::vector<std::string> args = {"templates", "create", "--name", "Welcome", "--html", "<p>Hi</p>"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string WithMinimal(const std::string& members) {
  return R"({"html":"\u003cp\u003eHi\u003c/p\u003e","name":"Welcome")" + members + "}";
}

std::vector<RequestRow> Rows() {
  return {
      {"list", {"templates", "list", "extra"}, "GET", "/templates", "", std::nullopt},
      {"list with limit",
       {"templates", "list", "--limit", "100"},
       "GET",
       "/templates",
       "limit=100",
       std::nullopt},
      {"create minimal", Create({}), "POST", "/templates", "", WithMinimal("")},
      {"create with empty html",
       {"templates", "create", "--name", "N", "--html", ""},
       "POST",
       "/templates",
       "",
       R"({"html":"","name":"N"})"},
      {"create everything",
       Create(
           {"--alias", "welcome", "--from", "team@example.com", "--subject", "Hello", "--text", "Hi",
            "--reply-to", "a@example.com", "--reply-to", "b@example.com", "--variables",
            R"( [{"key":"PRICE","type":"number","fallbackValue":1.50}, {"key":"N","fallbackValue":1e3}] )"}),
       "POST", "/templates", "",
       R"({"alias":"welcome","from":"team@example.com","html":"\u003cp\u003eHi\u003c/p\u003e","name":"Welcome",)"
       R"("replyTo":["a@example.com","b@example.com"],"subject":"Hello","text":"Hi",)"
       R"("variables":[{"fallbackValue":1.5,"key":"PRICE","type":"number"},{"fallbackValue":1000,"key":"N"}]})"},
      {"empty text is sent, other empty values are not",
       Create({"--text", "", "--alias", "", "--from=", "--subject", "", "--variables", ""}), "POST",
       "/templates", "", WithMinimal(R"(,"text":"")")},
      {"reply-to split at commas", Create({"--reply-to", "a@example.com,b@example.com"}), "POST",
       "/templates", "", WithMinimal(R"(,"replyTo":["a@example.com","b@example.com"])")},
      {"variables null", Create({"--variables", "null"}), "POST", "/templates", "",
       WithMinimal(R"(,"variables":null)")},
      {"variables empty", Create({"--variables", "[]"}), "POST", "/templates", "",
       WithMinimal(R"(,"variables":[])")},
      {"variables object",
       Create({"--variables", R"({"key":"X"})"}),
       "",
       "",
       "",
       std::nullopt,
       {},
       "invalid --variables JSON: expected an array, found an object"},
      {"variables not JSON",
       Create({"--variables", "[{"}),
       "",
       "",
       "",
       std::nullopt,
       {},
       "invalid --variables JSON: unexpected end of input"},
      {"create without name and html",
       {"templates", "create", "--subject", "s"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "required flag(s) \"html\", \"name\" not set"},
      {"get by alias",
       {"templates", "get", "reset-password"},
       "GET",
       "/templates/reset-password",
       "",
       std::nullopt},
      {"get without id", {"templates", "get"}, "", "", "", std::nullopt, {}, "accepts 1 arg(s), received 0"},
      {"update without options sends {}", {"templates", "update", "t1"}, "PATCH", "/templates/t1", "", "{}"},
      {"update leaves out empty name and html",
       {"templates", "update", "t1", "--name", "", "--html="},
       "PATCH",
       "/templates/t1",
       "",
       "{}"},
      {"update",
       {"templates", "update", "t1", "--html", "x", "--name", "N", "--text=", "--reply-to", "r@example.com",
        "--variables", R"([{"x":1}])"},
       "PATCH",
       "/templates/t1",
       "",
       R"({"html":"x","name":"N","replyTo":["r@example.com"],"text":"","variables":[{"x":1}]})"},
      {"update checks variables",
       {"templates", "update", "t1", "--variables", "[] x"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "invalid --variables JSON: invalid character 'x' after top-level value at offset 3"},
      {"delete", {"templates", "delete", "t1"}, "DELETE", "/templates/t1", "", std::nullopt},
      {"duplicate has no body",
       {"templates", "duplicate", "t1"},
       "POST",
       "/templates/t1/duplicate",
       "",
       std::nullopt},
      {"duplicate without id",
       {"templates", "duplicate"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 0"},
      {"publish by alias",
       {"templates", "publish", "reset-password"},
       "POST",
       "/templates/reset-password/publish",
       "",
       std::nullopt},
  };
}

TEST(TemplateCommands, SendTheirRequest) {
  Sandbox sandbox;
  for (const RequestRow& row : Rows()) CheckRow(sandbox, row);
}

TEST(TemplateCommands, CredentialsComeBeforeVariables) {
  RunResult r = e2e::Run({"templates", "create", "--name", "N", "--html", "h", "--variables", "{"},
                         {{"KESTRO_API_KEY", kUnset}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: API key not set", 0), 0u) << r.err;
}

TEST(TemplateCommands, LifecycleAgainstTheSandbox) {
  Sandbox sandbox;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", sandbox.url()});
    return e2e::Run(args);
  };
  RunResult created = run(
      {"templates", "create", "--name", "Reset", "--html", "<p>{{{NAME}}}</p>", "--alias", "reset-password"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = nlohmann::json::parse(created.out).at("id");

  ASSERT_EQ(run({"templates", "update", "reset-password", "--subject", "New Subject"}).status, 0);
  ASSERT_EQ(run({"templates", "publish", "reset-password"}).status, 0);
  RunResult got = run({"templates", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json tpl = nlohmann::json::parse(got.out);
  EXPECT_EQ(tpl.at("subject"), "New Subject");
  EXPECT_EQ(tpl.at("status"), "published");

  RunResult copy = run({"templates", "duplicate", id});
  ASSERT_EQ(copy.status, 0) << copy.err;
  std::string copyId = nlohmann::json::parse(copy.out).at("id");
  EXPECT_NE(copyId, id);
  ASSERT_EQ(run({"templates", "delete", "reset-password"}).status, 0);
  EXPECT_EQ(run({"templates", "get", id}).status, 1);
  EXPECT_EQ(run({"templates", "get", copyId}).status, 0);
}

}  // namespace
}  // namespace kestro::e2e
