// The e-mail commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::emails_test {
namespace {

// The shortest send that passes the required-option check: --from, --to and --subject. Send()
// extends a copy of it.
const std::vector<std::string> kSend = {"emails", "send",          "--from",    "a@example.com",
                                        "--to",   "b@example.com", "--subject", "Hi"};

std::vector<std::string> Send(std::vector<std::string> more) {
  // Works on a copy, so one row's extra words do not leak into the next.
  std::vector<std::string> args = kSend;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// One recipient still makes an array. Rows whose extra input must leave the body alone share this
// text: stray words, template variables without a template id, and the idempotency key, which
// travels as a header.
const char* kMinimal = R"({"from":"a@example.com","subject":"Hi","to":["b@example.com"]})";

// List options split at commas first, and quotes protect a comma: --to x,y with --to "z,w" gives
// x, y and "z,w". A tag is then cut at its first "=", so a=b=c is name a with value b=c, and =x,y=
// makes two tags, one with an empty name and one with an empty value. A tag without "=" is an
// error. Empty --text is sent but empty --html is not, and three required options given empty
// still count as given.
std::vector<RequestRow> Rows() {
  return {
      {.name = "send minimal", .args = Send({}), .method = "POST", .path = "/emails", .body = kMinimal},
      {.name = "send ignores positional words",
       .args = Send({"extra", "words"}),
       .method = "POST",
       .path = "/emails",
       .body = kMinimal},
      {.name = "send everything",
       .args = Send({"--cc",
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
       .method = "POST",
       .path = "/emails",
       .body =
           R"({"bcc":["d@example.com"],"cc":["c@example.com"],"from":"a@example.com","html":"\u003cp\u003ex\u003c/p\u003e",)"
           R"("replyTo":["r@example.com"],"scheduledAt":"in 1 hour","subject":"Hi","tags":[{"name":"k","value":"v"}],)"
           R"("template":{"id":"tpl","variables":{"a":[true,null],"n":1.5}},"text":"plain","to":["b@example.com"],"topicId":"t1"})"},
      {.name = "empty text is sent, empty html is not",
       .args = Send({"--text", "", "--html", ""}),
       .method = "POST",
       .path = "/emails",
       .body = R"({"from":"a@example.com","subject":"Hi","text":"","to":["b@example.com"]})"},
      {.name = "recipients repeat and split at commas",
       .args = {"emails", "send", "--from", "a", "--subject", "s", "--to", "x,y", "--to", "\"z,w\""},
       .method = "POST",
       .path = "/emails",
       .body = R"({"from":"a","subject":"s","to":["x","y","z,w"]})"},
      {.name = "required options given empty",
       .args = {"emails", "send", "--from=", "--to=", "--subject="},
       .method = "POST",
       .path = "/emails",
       .body = R"({"from":"","subject":"","to":[]})"},
      {.name = "tags split at the first =",
       .args = Send({"--tag", "a=b=c", "--tag", "=x,y=", "--tag", "p=1,q=2"}),
       .method = "POST",
       .path = "/emails",
       .body =
           R"({"from":"a@example.com","subject":"Hi","tags":[{"name":"a","value":"b=c"},{"name":"","value":"x"},)"
           R"({"name":"y","value":""},{"name":"p","value":"1"},{"name":"q","value":"2"}],"to":["b@example.com"]})"},
      {.name = "tag without =",
       .args = Send({"--tag", "novalue"}),
       .error = "invalid --tag format \"novalue\", expected name=value"},
      {.name = "template vars without template id are not read",
       .args = Send({"--template-vars", "not json"}),
       .method = "POST",
       .path = "/emails",
       .body = kMinimal},
      {.name = "template vars integer beyond a double",
       .args = Send({"--template-id", "t", "--template-vars", R"({"n":9007199254740993})"}),
       .error = "invalid --template-vars JSON: the integer 9007199254740993 at offset 5 cannot be sent "
                "exactly (it "
                "would go out as 9007199254740992); send it as a string: \"9007199254740993\""},
      {.name = "template id alone",
       .args = Send({"--template-id", "tpl_123"}),
       .method = "POST",
       .path = "/emails",
       .body =
           R"({"from":"a@example.com","subject":"Hi","template":{"id":"tpl_123"},"to":["b@example.com"]})"},
      {.name = "template vars null",
       .args = Send({"--template-id", "t", "--template-vars", " null "}),
       .method = "POST",
       .path = "/emails",
       .body =
           R"({"from":"a@example.com","subject":"Hi","template":{"id":"t","variables":null},"to":["b@example.com"]})"},
      {.name = "template vars array",
       .args = Send({"--template-id", "t", "--template-vars", "[1]"}),
       .error = "invalid --template-vars JSON: expected an object, found an array"},
      {.name = "template checked before tags",
       .args = Send({"--template-id", "t", "--template-vars", "[", "--tag", "bad"}),
       .error = "invalid --template-vars JSON: unexpected end of input"},
      {.name = "idempotency key header",
       .args = Send({"--idempotency-key", "order-42"}),
       .method = "POST",
       .path = "/emails",
       .body = kMinimal,
       .headers = {{"idempotency-key", "order-42"}}},
      {.name = "list", .args = {"emails", "list"}, .method = "GET", .path = "/emails"},
      {.name = "list with paging",
       .args = {"emails", "list", "--limit", "500", "--after", "a b", "--before", ""},
       .method = "GET",
       .path = "/emails",
       .query = "after=a+b&limit=500"},
      {.name = "list ignores words", .args = {"emails", "list", "foo"}, .method = "GET", .path = "/emails"},
      {.name = "get escapes the id",
       .args = {"emails", "get", "a/b c"},
       .method = "GET",
       .path = "/emails/a%2Fb%20c"},
      {.name = "get without id", .args = {"emails", "get"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "update without time sends {}",
       .args = {"emails", "update", "e1"},
       .method = "PATCH",
       .path = "/emails/e1",
       .body = "{}"},
      {.name = "update",
       .args = {"emails", "update", "e1", "--scheduled-at", "2024-08-05T11:52:01.858Z"},
       .method = "PATCH",
       .path = "/emails/e1",
       .body = R"({"scheduledAt":"2024-08-05T11:52:01.858Z"})"},
      {.name = "cancel has no body",
       .args = {"emails", "cancel", "e1"},
       .method = "POST",
       .path = "/emails/e1/cancel"},
      {.name = "batch",
       .args = {"emails", "batch", "--data", R"([{"to":["x"],"n":1e3}])"},
       .method = "POST",
       .path = "/emails/batch",
       .body = R"({"emails":[{"n":1000,"to":["x"]}]})"},
      {.name = "batch empty array",
       .args = {"emails", "batch", "--data", "[]"},
       .method = "POST",
       .path = "/emails/batch",
       .body = R"({"emails":[]})"},
      {.name = "batch null",
       .args = {"emails", "batch", "--data", "null"},
       .method = "POST",
       .path = "/emails/batch",
       .body = R"({"emails":null})"},
      {.name = "batch without data",
       .args = {"emails", "batch"},
       .error = "--data is required: JSON array of email objects"},
      {.name = "batch with an object",
       .args = {"emails", "batch", "--data", R"({"emails":[]})"},
       .error = "invalid --data JSON: expected an array, found an object"},
      {.name = "attachments list",
       .args = {"emails", "attachments", "list", "e1", "--limit", "10"},
       .method = "GET",
       .path = "/emails/e1/attachments",
       .query = "limit=10"},
      {.name = "attachments list without id",
       .args = {"emails", "attachments", "list"},
       .error = "accepts 1 arg(s), received 0"},
      {.name = "attachments get",
       .args = {"emails", "attachments", "get", "A", "B"},
       .method = "GET",
       .path = "/emails/A/attachments/B"},
      {.name = "attachments get with one id",
       .args = {"emails", "attachments", "get", "A"},
       .error = "accepts 2 arg(s), received 1"},
      {.name = "attachments get with three ids",
       .args = {"emails", "attachments", "get", "A", "B", "C"},
       .error = "accepts 2 arg(s), received 3"},
      {.name = "receiving list",
       .args = {"emails", "receiving", "list", "foo"},
       .method = "GET",
       .path = "/emails/receiving"},
      {.name = "receiving get",
       .args = {"emails", "receiving", "get", "r1"},
       .method = "GET",
       .path = "/emails/receiving/r1"},
      {.name = "receiving attachments list",
       .args = {"emails", "receiving", "attachments", "list", "r1"},
       .method = "GET",
       .path = "/emails/receiving/r1/attachments"},
      {.name = "receiving attachments get",
       .args = {"emails", "receiving", "attachments", "get", "A", "B"},
       .method = "GET",
       .path = "/emails/receiving/A/attachments/B"},
  };
}

TEST(EmailCommands, SendTheirRequest) {
  // The row goes to the check whole, so a new case needs an entry in the table and no code here.
  for (const RequestRow& row : Rows()) CheckRow(row);
}

// The command is wrong twice: it has no API key, and the tag "bad" lacks its "=". The key's
// message must win, which pins the order of the two checks.
TEST(EmailCommands, CredentialsComeBeforeOptionChecks) {
  RunResult r = e2e::Run({"emails", "send", "--from", "a", "--to", "b", "--subject", "s", "--tag", "bad"},
                         {{"KESTRO_API_KEY", kUnset}});
  EXPECT_EQ(r.status, 1);
  // Failures leave standard output empty, so a script that reads it does not take an error for an
  // answer.
  EXPECT_EQ(r.out, "");
  // rfind with position 0 matches at the very start or not at all. It serves as a starts-with test
  // and leaves the rest of the message open.
  EXPECT_EQ(r.err.rfind("Error: API key not set", 0), 0u) << r.err;
}

// --subject is given, so the message must list just the other two. The text is compared in full,
// down to the order of the names and the final newline.
TEST(EmailCommands, MissingRequiredOptionsAreNamedInOrder) {
  RunResult r = e2e::Run({"emails", "send", "--subject", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: required flag(s) \"from\", \"to\" not set\n");
}

// Joins two commands through a live sandbox: the id printed by send must be one that get can look
// up.
TEST(EmailCommands, SendThenFetchAgainstTheSandbox) {
  Sandbox sandbox;
  // Both commands end with these words, so they reach the same sandbox with the same key. A
  // different address for the second would make its lookup fail.
  std::vector<std::string> common = {"--api-key", "ks_test", "--base-url", sandbox.url()};
  // --json is asked for because the test parses standard output.
  std::vector<std::string> send = {"emails",        "send",      "--from", "a@example.com", "--to",
                                   "b@example.com", "--subject", "Hi",     "--json"};
  send.insert(send.end(), common.begin(), common.end());
  RunResult sent = e2e::Run(send);
  // Checked before the parse, which would throw on output that is not JSON; the command's standard
  // error is then shown as the reason.
  ASSERT_EQ(sent.status, 0) << sent.err;
  nlohmann::json answer = nlohmann::json::parse(sent.out);
  // at() throws when the key is missing, and the conversion throws when the value is not a string,
  // so a malformed answer ends the test here.
  std::string id = answer.at("id");
  std::vector<std::string> get = {"emails", "get", id, "--json"};
  get.insert(get.end(), common.begin(), common.end());
  RunResult got = e2e::Run(get);
  ASSERT_EQ(got.status, 0) << got.err;
  // Comparing the id shows that the get returned the message just sent and not merely some
  // well-formed answer.
  EXPECT_EQ(nlohmann::json::parse(got.out).at("id"), id);
}

// Asks a fresh sandbox for an unknown id and follows the 404 to the user: exit status 1, nothing
// on standard output, and both error lines on standard error.
TEST(EmailCommands, ApiErrorIsReportedOnStandardError) {
  Sandbox sandbox;
  RunResult r = e2e::Run({"emails", "get", "no-such-id", "--api-key", "k", "--base-url", sandbox.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Anchored at the start and closed by the newline, so the first line must be exactly this one.
  EXPECT_EQ(r.err.rfind("Error: HTTP 404\n", 0), 0u) << r.err;
  // Searched for anywhere, since details of the answer may stand between the two lines.
  EXPECT_NE(r.err.find("Error: request failed with status 404\n"), std::string::npos) << r.err;
}

// A POST without a body still says so on the wire: some servers refuse one without a length.
TEST(EmailCommands, CancelSendsAnEmptyBodyWithItsLength) {
  Sandbox sandbox;
  // No e-mail was sent beforehand, so the command's status is not checked. What counts is the
  // request as the sandbox received it.
  RunResult r = e2e::Run({"emails", "cancel", "e1", "--api-key", "k", "--base-url", sandbox.url()});
  // Read after the command has ended, when its request has already been recorded.
  nlohmann::json journal = sandbox.journal();
  // Guards the index 0 used below. A size of one also shows that the cancel was sent once and that
  // fetching the journal adds no entry of its own. On failure, the journal and the command's
  // standard error are both printed.
  ASSERT_EQ(journal.size(), 1u) << journal.dump() << r.err;
  EXPECT_EQ(journal[0]["method"], "POST");
  EXPECT_EQ(journal[0]["body"], "");
  // Stays empty when the header is missing, so the last check then fails instead of passing by
  // default.
  std::string length;
  // Uses iterators because a range-for over a JSON object yields the values without their keys.
  for (auto it = journal[0]["headers"].begin(); it != journal[0]["headers"].end(); ++it) {
    std::string key = it.key();
    // HTTP header names are case-insensitive, so Content-Length and content-length must both
    // match. The cast to unsigned char is needed because std::tolower is undefined for negative
    // values other than EOF.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "content-length") length = it.value().get<std::string>();
  }
  // Compared as text, because header values are strings in the journal.
  EXPECT_EQ(length, "0");
}

}  // namespace
}  // namespace kestro::e2e::emails_test
