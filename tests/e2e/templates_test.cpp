// The template commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::templates_test {
namespace {

// Starts from the two required flags, --name and --html, and appends the caller's arguments after
// them, so a row lists only what it adds. Create({}) is therefore the smallest create command the
// table expects to succeed.
std::vector<std::string> Create(std::vector<std::string> more) {
  std::vector<std::string> args = {"templates", "create", "--name", "Welcome", "--html", "<p>Hi</p>"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string WithMinimal(const std::string& members) {
  return R"({"html":"\u003cp\u003eHi\u003c/p\u003e","name":"Welcome")" + members + "}";
}

// A row expects either a request, given by method and path with a query or body where there is
// one, or an error text with no request fields. Keep the two kinds apart when adding rows.
std::vector<RequestRow> Rows() {
  // Empty values depend on command and flag. Create keeps an empty html and update drops it, while
  // an empty text is kept by both. Variables are expected re-serialized, not copied: 1.50 becomes
  // 1.5, 1e3 becomes 1000, and keys inside each object are sorted while the array keeps its order.
  // Error offsets count from zero, so in "[] x" the x is at offset 3.
  return {
      {.name = "list", .args = {"templates", "list", "extra"}, .method = "GET", .path = "/templates"},
      {.name = "list with limit",
       .args = {"templates", "list", "--limit", "100"},
       .method = "GET",
       .path = "/templates",
       .query = "limit=100"},
      {.name = "create minimal",
       .args = Create({}),
       .method = "POST",
       .path = "/templates",
       .body = WithMinimal("")},
      {.name = "create with empty html",
       .args = {"templates", "create", "--name", "N", "--html", ""},
       .method = "POST",
       .path = "/templates",
       .body = R"({"html":"","name":"N"})"},
      {.name = "create everything",
       .args = Create(
           {"--alias", "welcome", "--from", "team@example.com", "--subject", "Hello", "--text", "Hi",
            "--reply-to", "a@example.com", "--reply-to", "b@example.com", "--variables",
            R"( [{"key":"PRICE","type":"number","fallbackValue":1.50}, {"key":"N","fallbackValue":1e3}] )"}),
       .method = "POST",
       .path = "/templates",
       .body =
           R"({"alias":"welcome","from":"team@example.com","html":"\u003cp\u003eHi\u003c/p\u003e","name":"Welcome",)"
           R"("replyTo":["a@example.com","b@example.com"],"subject":"Hello","text":"Hi",)"
           R"("variables":[{"fallbackValue":1.5,"key":"PRICE","type":"number"},{"fallbackValue":1000,"key":"N"}]})"},
      {.name = "empty text is sent, other empty values are not",
       .args = Create({"--text", "", "--alias", "", "--from=", "--subject", "", "--variables", ""}),
       .method = "POST",
       .path = "/templates",
       .body = WithMinimal(R"(,"text":"")")},
      {.name = "reply-to split at commas",
       .args = Create({"--reply-to", "a@example.com,b@example.com"}),
       .method = "POST",
       .path = "/templates",
       .body = WithMinimal(R"(,"replyTo":["a@example.com","b@example.com"])")},
      {.name = "variables null",
       .args = Create({"--variables", "null"}),
       .method = "POST",
       .path = "/templates",
       .body = WithMinimal(R"(,"variables":null)")},
      {.name = "variables empty",
       .args = Create({"--variables", "[]"}),
       .method = "POST",
       .path = "/templates",
       .body = WithMinimal(R"(,"variables":[])")},
      {.name = "variables object",
       .args = Create({"--variables", R"({"key":"X"})"}),
       .error = "invalid --variables JSON: expected an array, found an object"},
      {.name = "variables not JSON",
       .args = Create({"--variables", "[{"}),
       .error = "invalid --variables JSON: unexpected end of input"},
      {.name = "create without name and html",
       .args = {"templates", "create", "--subject", "s"},
       .error = "required flag(s) \"html\", \"name\" not set"},
      {.name = "get by alias",
       .args = {"templates", "get", "reset-password"},
       .method = "GET",
       .path = "/templates/reset-password"},
      {.name = "get without id", .args = {"templates", "get"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "update without options sends {}",
       .args = {"templates", "update", "t1"},
       .method = "PATCH",
       .path = "/templates/t1",
       .body = "{}"},
      {.name = "update leaves out empty name and html",
       .args = {"templates", "update", "t1", "--name", "", "--html="},
       .method = "PATCH",
       .path = "/templates/t1",
       .body = "{}"},
      {.name = "update",
       .args = {"templates", "update", "t1", "--html", "x", "--name", "N", "--text=", "--reply-to",
                "r@example.com", "--variables", R"([{"x":1}])"},
       .method = "PATCH",
       .path = "/templates/t1",
       .body = R"({"html":"x","name":"N","replyTo":["r@example.com"],"text":"","variables":[{"x":1}]})"},
      {.name = "update checks variables",
       .args = {"templates", "update", "t1", "--variables", "[] x"},
       .error = "invalid --variables JSON: invalid character 'x' after top-level value at offset 3"},
      {.name = "delete", .args = {"templates", "delete", "t1"}, .method = "DELETE", .path = "/templates/t1"},
      {.name = "duplicate has no body",
       .args = {"templates", "duplicate", "t1"},
       .method = "POST",
       .path = "/templates/t1/duplicate"},
      {.name = "duplicate without id",
       .args = {"templates", "duplicate"},
       .error = "accepts 1 arg(s), received 0"},
      {.name = "publish by alias",
       .args = {"templates", "publish", "reset-password"},
       .method = "POST",
       .path = "/templates/reset-password/publish"},
  };
}

// The loop holds the vector returned by Rows() until it ends, so the row references stay valid.
TEST(TemplateCommands, SendTheirRequest) {
  for (const RequestRow& row : Rows()) CheckRow(row);
}

// The command has two faults at once, no API key and the broken JSON "{". Only the key error may
// show, which pins the order of the checks.
TEST(TemplateCommands, CredentialsComeBeforeVariables) {
  RunResult r = e2e::Run({"templates", "create", "--name", "N", "--html", "h", "--variables", "{"},
                         {{"KESTRO_API_KEY", kUnset}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // With a start position of 0, rfind can match only at the beginning and otherwise returns npos,
  // so this tests for a prefix and leaves the rest of the message free.
  EXPECT_EQ(r.err.rfind("Error: API key not set", 0), 0u) << r.err;
}

// The steps share one sandbox and build on each other, so their order matters. ASSERT is used
// where later steps would be meaningless after a failure.
TEST(TemplateCommands, LifecycleAgainstTheSandbox) {
  Sandbox sandbox;
  RunResult created = sandbox.Run(
      {"templates", "create", "--name", "Reset", "--html", "<p>{{{NAME}}}</p>", "--alias", "reset-password"});
  ASSERT_EQ(created.status, 0) << created.err;
  // at() throws when the key is absent, so a reply without an id fails the test here instead of
  // passing an empty id on.
  std::string id = nlohmann::json::parse(created.out).at("id");

  ASSERT_EQ(sandbox.Run({"templates", "update", "reset-password", "--subject", "New Subject"}).status, 0);
  ASSERT_EQ(sandbox.Run({"templates", "publish", "reset-password"}).status, 0);
  // The update and publish went by alias and this read goes by id, so the checks below also show
  // that both name the same template.
  RunResult got = sandbox.Run({"templates", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json tpl = nlohmann::json::parse(got.out);
  EXPECT_EQ(tpl.at("subject"), "New Subject");
  EXPECT_EQ(tpl.at("status"), "published");

  // The copy has to be made before the delete, because the last check needs it to outlive its
  // source.
  RunResult copy = sandbox.Run({"templates", "duplicate", id});
  ASSERT_EQ(copy.status, 0) << copy.err;
  std::string copyId = nlohmann::json::parse(copy.out).at("id");
  EXPECT_NE(copyId, id);
  ASSERT_EQ(sandbox.Run({"templates", "delete", "reset-password"}).status, 0);
  // Deleted by alias, looked up by id: status 1 shows the template itself is gone, not just its
  // alias.
  EXPECT_EQ(sandbox.Run({"templates", "get", id}).status, 1);
  EXPECT_EQ(sandbox.Run({"templates", "get", copyId}).status, 0);
}

}  // namespace
}  // namespace kestro::e2e::templates_test
