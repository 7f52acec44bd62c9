// The e-mail commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

const std::vector<std::string> kSend = {"emails", "send",          "--from",    "a@example.com",
                                        "--to",   "b@example.com", "--subject", "Hi"};

std::vector<std::string> Send(std::vector<std::string> more) {
  std::vector<std::string> args = kSend;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const char* kMinimal = R"({"from":"a@example.com","subject":"Hi","to":["b@example.com"]})";

std::vector<RequestRow> Rows() {
  return {
      {"send minimal", Send({}), "POST", "/emails", "", kMinimal},
      {"send ignores positional words", Send({"extra", "words"}), "POST", "/emails", "", kMinimal},
      {"send everything",
       Send({"--cc",
             "c@example.com",
             "--bcc",
             "d@example.com",
             "--reply-to",
             "r@example.com",
             "--html",
             "<p>x</p>",
             "--text",
             "plain",
             "--scheduled-at",
             "in 1 hour",
             "--topic-id",
             "t1",
             "--template-id",
             "tpl",
             "--template-vars",
             R"({"n": 1.50, "a": [true, null]})",
             "--tag",
             "k=v"}),
       "POST", "/emails", "",
       R"({"bcc":["d@example.com"],"cc":["c@example.com"],"from":"a@example.com","html":"\u003cp\u003ex\u003c/p\u003e",)"
       R"("replyTo":["r@example.com"],"scheduledAt":"in 1 hour","subject":"Hi","tags":[{"name":"k","value":"v"}],)"
       R"("template":{"id":"tpl","variables":{"a":[true,null],"n":1.5}},"text":"plain","to":["b@example.com"],"topicId":"t1"})"},
      {"empty text is sent, empty html is not", Send({"--text", "", "--html", ""}), "POST", "/emails", "",
       R"({"from":"a@example.com","subject":"Hi","text":"","to":["b@example.com"]})"},
      {"recipients repeat and split at commas",
       {"emails", "send", "--from", "a", "--subject", "s", "--to", "x,y", "--to", "\"z,w\""},
       "POST",
       "/emails",
       "",
       R"({"from":"a","subject":"s","to":["x","y","z,w"]})"},
      {"required options given empty",
       {"emails", "send", "--from=", "--to=", "--subject="},
       "POST",
       "/emails",
       "",
       R"({"from":"","subject":"","to":[]})"},
      {"tags split at the first =", Send({"--tag", "a=b=c", "--tag", "=x,y=", "--tag", "p=1,q=2"}), "POST",
       "/emails", "",
       R"({"from":"a@example.com","subject":"Hi","tags":[{"name":"a","value":"b=c"},{"name":"","value":"x"},)"
       R"({"name":"y","value":""},{"name":"p","value":"1"},{"name":"q","value":"2"}],"to":["b@example.com"]})"},
      {"tag without =",
       Send({"--tag", "novalue"}),
       "",
       "",
       "",
       std::nullopt,
       {},
       "invalid --tag format \"novalue\", expected name=value"},
      {"template vars without template id are not read", Send({"--template-vars", "not json"}), "POST",
       "/emails", "", kMinimal},
      {"template id alone", Send({"--template-id", "tpl_123"}), "POST", "/emails", "",
       R"({"from":"a@example.com","subject":"Hi","template":{"id":"tpl_123"},"to":["b@example.com"]})"},
      {"template vars null", Send({"--template-id", "t", "--template-vars", " null "}), "POST", "/emails", "",
       R"({"from":"a@example.com","subject":"Hi","template":{"id":"t","variables":null},"to":["b@example.com"]})"},
      {"template vars array",
       Send({"--template-id", "t", "--template-vars", "[1]"}),
       "",
       "",
       "",
       std::nullopt,
       {},
       "invalid --template-vars JSON: expected an object, found an array"},
      {"template checked before tags",
       Send({"--template-id", "t", "--template-vars", "[", "--tag", "bad"}),
       "",
       "",
       "",
       std::nullopt,
       {},
       "invalid --template-vars JSON: unexpected end of input"},
      {"idempotency key header",
       Send({"--idempotency-key", "order-42"}),
       "POST",
       "/emails",
       "",
       kMinimal,
       {{"idempotency-key", "order-42"}}},
      {"list", {"emails", "list"}, "GET", "/emails", "", std::nullopt},
      {"list with paging",
       {"emails", "list", "--limit", "500", "--after", "a b", "--before", ""},
       "GET",
       "/emails",
       "after=a+b&limit=500",
       std::nullopt},
      {"list ignores words", {"emails", "list", "foo"}, "GET", "/emails", "", std::nullopt},
      {"get escapes the id", {"emails", "get", "a/b c"}, "GET", "/emails/a%2Fb%20c", "", std::nullopt},
      {"get without id", {"emails", "get"}, "", "", "", std::nullopt, {}, "accepts 1 arg(s), received 0"},
      {"update without time sends {}", {"emails", "update", "e1"}, "PATCH", "/emails/e1", "", "{}"},
      {"update",
       {"emails", "update", "e1", "--scheduled-at", "2024-08-05T11:52:01.858Z"},
       "PATCH",
       "/emails/e1",
       "",
       R"({"scheduledAt":"2024-08-05T11:52:01.858Z"})"},
      {"cancel has no body",
       {"emails", "cancel", "e1"},
       "POST",
       "/emails/e1/cancel",
       "",
       std::nullopt,
       {{"content-length", "0"}}},
      {"batch",
       {"emails", "batch", "--data", R"([{"to":["x"],"n":1e3}])"},
       "POST",
       "/emails/batch",
       "",
       R"({"emails":[{"n":1000,"to":["x"]}]})"},
      {"batch empty array",
       {"emails", "batch", "--data", "[]"},
       "POST",
       "/emails/batch",
       "",
       R"({"emails":[]})"},
      {"batch null",
       {"emails", "batch", "--data", "null"},
       "POST",
       "/emails/batch",
       "",
       R"({"emails":null})"},
      {"batch without data",
       {"emails", "batch"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "--data is required: JSON array of email objects"},
      {"batch with an object",
       {"emails", "batch", "--data", R"({"emails":[]})"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "invalid --data JSON: expected an array, found an object"},
      {"attachments list",
       {"emails", "attachments", "list", "e1", "--limit", "10"},
       "GET",
       "/emails/e1/attachments",
       "limit=10",
       std::nullopt},
      {"attachments list without id",
       {"emails", "attachments", "list"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 0"},
      {"attachments get",
       {"emails", "attachments", "get", "A", "B"},
       "GET",
       "/emails/A/attachments/B",
       "",
       std::nullopt},
      {"attachments get with one id",
       {"emails", "attachments", "get", "A"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 2 arg(s), received 1"},
      {"attachments get with three ids",
       {"emails", "attachments", "get", "A", "B", "C"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 2 arg(s), received 3"},
      {"receiving list",
       {"emails", "receiving", "list", "foo"},
       "GET",
       "/emails/receiving",
       "",
       std::nullopt},
      {"receiving get",
       {"emails", "receiving", "get", "r1"},
       "GET",
       "/emails/receiving/r1",
       "",
       std::nullopt},
      {"receiving attachments list",
       {"emails", "receiving", "attachments", "list", "r1"},
       "GET",
       "/emails/receiving/r1/attachments",
       "",
       std::nullopt},
      {"receiving attachments get",
       {"emails", "receiving", "attachments", "get", "A", "B"},
       "GET",
       "/emails/receiving/A/attachments/B",
       "",
       std::nullopt},
  };
}

TEST(EmailCommands, SendTheirRequest) {
  Sandbox sandbox;
  for (const RequestRow& row : Rows()) CheckRow(sandbox, row);
}

TEST(EmailCommands, CredentialsComeBeforeOptionChecks) {
  RunResult r = e2e::Run({"emails", "send", "--from", "a", "--to", "b", "--subject", "s", "--tag", "bad"},
                         {{"KESTRO_API_KEY", kUnset}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: API key not set", 0), 0u) << r.err;
}

TEST(EmailCommands, MissingRequiredOptionsAreNamedInOrder) {
  RunResult r = e2e::Run({"emails", "send", "--subject", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: required flag(s) \"from\", \"to\" not set\n");
}

TEST(EmailCommands, SendThenFetchAgainstTheSandbox) {
  Sandbox sandbox;
  std::vector<std::string> common = {"--api-key", "ks_test", "--base-url", sandbox.url()};
  std::vector<std::string> send = {"emails",        "send",      "--from", "a@example.com", "--to",
                                   "b@example.com", "--subject", "Hi",     "--json"};
  send.insert(send.end(), common.begin(), common.end());
  RunResult sent = e2e::Run(send);
  ASSERT_EQ(sent.status, 0) << sent.err;
  nlohmann::json answer = nlohmann::json::parse(sent.out);
  std::string id = answer.at("id");
  std::vector<std::string> get = {"emails", "get", id, "--json"};
  get.insert(get.end(), common.begin(), common.end());
  RunResult got = e2e::Run(get);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(nlohmann::json::parse(got.out).at("id"), id);
}

TEST(EmailCommands, ApiErrorIsReportedOnStandardError) {
  Sandbox sandbox;
  RunResult r = e2e::Run({"emails", "get", "no-such-id", "--api-key", "k", "--base-url", sandbox.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: HTTP 404\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Error: request failed with status 404\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestro::e2e
