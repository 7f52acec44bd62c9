// The broadcast commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::broadcasts_test {
namespace {

// Checks the broadcasts commands, first by table and then as one life cycle. Create builds a
// command line with the three required options and appends whatever a row adds, so that most
// create rows show only what they vary. SendTheirRequest hands each row to CheckRow.
// CreateUpdateScheduleDelete instead keeps state in the fixture's sandbox: each step works on the
// id that the first command returned, so the order of the steps matters.
std::vector<std::string> Create(std::vector<std::string> more) {
  std::vector<std::string> args = {"broadcasts", "create",        "--segment-id", "seg",
                                   "--from",     "a@example.com", "--subject",    "News"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The body that Create({}) leads to. Its keys are in alphabetical order, so from comes first
// although --segment-id is typed first.
const char* kMinimal = R"({"from":"a@example.com","segmentId":"seg","subject":"News"})";

// clang-format off
std::vector<RequestRow> Rows() {
  return {
      {.name = "list", .args = {"broadcasts", "list", "extra"}, .method = "GET", .path = "/broadcasts"},
      {.name = "list limit as typed", .args = {"broadcasts", "list", "--limit", "500", "--before", "b1"}, .method = "GET", .path = "/broadcasts", .query = "before=b1&limit=500"},
      {.name = "create minimal", .args = Create({}), .method = "POST", .path = "/broadcasts", .body = kMinimal},
      {.name = "create everything", .args = Create({"--html", "<p>Hi {{{FIRST_NAME}}}</p>", "--text", "Hi", "--name", "Weekly", "--topic-id", "t1",
               "--reply-to", "r1@example.com,r2@example.com", "--reply-to", "r3@example.com", "--send",
               "--scheduled-at", "in 1 hour"}), .method = "POST", .path = "/broadcasts", .body = R"({"from":"a@example.com","html":"\u003cp\u003eHi {{{FIRST_NAME}}}\u003c/p\u003e","name":"Weekly",)"
       R"("replyTo":["r1@example.com","r2@example.com","r3@example.com"],"scheduledAt":"in 1 hour",)"
       R"("segmentId":"seg","send":true,"subject":"News","text":"Hi","topicId":"t1"})"},
      {.name = "create --send=false sends false", .args = Create({"--send=false"}), .method = "POST", .path = "/broadcasts", .body = R"({"from":"a@example.com","segmentId":"seg","send":false,"subject":"News"})"},
      // A separate word is no value of a boolean option: create ignores it.
      {.name = "create --send false sends true", .args = Create({"--send", "false"}), .method = "POST", .path = "/broadcasts", .body = R"({"from":"a@example.com","segmentId":"seg","send":true,"subject":"News"})"},
      {.name = "create schedules without --send", .args = Create({"--scheduled-at", "2024-08-05T11:52:01.858Z"}), .method = "POST", .path = "/broadcasts", .body = R"({"from":"a@example.com","scheduledAt":"2024-08-05T11:52:01.858Z","segmentId":"seg","subject":"News"})"},
      {.name = "create empty text is sent, other empty values are not", .args = Create({"--text", "", "--html", "", "--name=", "--topic-id", "", "--scheduled-at", ""}), .method = "POST", .path = "/broadcasts", .body = R"({"from":"a@example.com","segmentId":"seg","subject":"News","text":""})"},
      {.name = "create required given empty", .args = {"broadcasts", "create", "--segment-id=", "--from=", "--subject="}, .method = "POST", .path = "/broadcasts", .body = R"({"from":"","segmentId":"","subject":""})"},
      {.name = "create missing required", .args = {"broadcasts", "create", "--from", "a"}, .error = "required flag(s) \"segment-id\", \"subject\" not set"},
      {.name = "get escapes the id", .args = {"broadcasts", "get", "a/b c"}, .method = "GET", .path = "/broadcasts/a%2Fb%20c"},
      {.name = "get without id", .args = {"broadcasts", "get"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "update without options sends {}", .args = {"broadcasts", "update", "b1"}, .method = "PATCH", .path = "/broadcasts/b1", .body = "{}"},
      {.name = "update everything", .args = {"broadcasts", "update", "b1", "--segment-id", "s2", "--from", "f@example.com", "--subject", "S", "--html",
        "h", "--text", "", "--name", "n", "--topic-id", "t", "--reply-to", "r@example.com"}, .method = "PATCH", .path = "/broadcasts/b1", .body = R"({"from":"f@example.com","html":"h","name":"n","replyTo":["r@example.com"],"segmentId":"s2",)"
       R"("subject":"S","text":"","topicId":"t"})"},
      {.name = "update empty values other than text send nothing", .args = {"broadcasts", "update", "b1", "--segment-id", "", "--from", "", "--subject", "", "--html", ""}, .method = "PATCH", .path = "/broadcasts/b1", .body = "{}"},
      {.name = "update with two ids", .args = {"broadcasts", "update", "b1", "b2"}, .error = "accepts 1 arg(s), received 2"},
      {.name = "delete", .args = {"broadcasts", "delete", "b1"}, .method = "DELETE", .path = "/broadcasts/b1"},
      {.name = "send now has no body", .args = {"broadcasts", "send", "b1"}, .method = "POST", .path = "/broadcasts/b1/send"},
      {.name = "send with an empty schedule has no body", .args = {"broadcasts", "send", "b1", "--scheduled-at="}, .method = "POST", .path = "/broadcasts/b1/send"},
      {.name = "send scheduled", .args = {"broadcasts", "send", "b1", "--scheduled-at", "in 1 min"}, .method = "POST", .path = "/broadcasts/b1/send", .body = R"({"scheduledAt":"in 1 min"})"},
      {.name = "send without id", .args = {"broadcasts", "send"}, .error = "accepts 1 arg(s), received 0"},
  };
}
// clang-format on

class BroadcastCommands : public E2ETest {
 protected:
  // GoogleTest builds a new fixture object for each test, so the tests do not share this sandbox
  // object.
  Sandbox sandbox;
};

TEST_F(BroadcastCommands, SendTheirRequest) {
  // The vector that Rows returns lives until the loop ends, so row may safely be a reference into
  // it.
  for (const RequestRow& row : Rows()) CheckRow(row);
}

TEST_F(BroadcastCommands, CreateUpdateScheduleDelete) {
  std::string id = sandbox
                       .Json({"broadcasts", "create", "--segment-id", "seg", "--from", "a@example.com",
                              "--subject", "Draft"})
                       .value("id", "");
  // value() gives "" when the answer has no id. Going on with that would only produce misleading
  // failures in the commands below.
  ASSERT_FALSE(id.empty());
  sandbox.Json({"broadcasts", "update", id, "--subject", "Final"});
  // Reads the broadcast back rather than relying on the answer to update, so the new subject must
  // have been stored. The status shows that an update alone does not send or schedule anything.
  nlohmann::json got = sandbox.Json({"broadcasts", "get", id});
  EXPECT_EQ(got.value("subject", ""), "Final");
  EXPECT_EQ(got.value("status", ""), "draft");

  // With a time given, send must leave the broadcast scheduled, and the get that follows checks
  // the stored status.
  sandbox.Json({"broadcasts", "send", id, "--scheduled-at", "in 1 hour"});
  EXPECT_EQ(sandbox.Json({"broadcasts", "get", id}).value("status", ""), "scheduled");

  sandbox.Json({"broadcasts", "delete", id});
  // This get is meant to fail, and the test needs its exit status and error text rather than
  // parsed JSON. It therefore uses Run and passes the key and the sandbox's address itself.
  RunResult gone = Run({"broadcasts", "get", id, "--api-key", "ks_test", "--base-url", sandbox.url()});
  EXPECT_EQ(gone.status, 1);
  // The line break in the search text makes the line end right after 404, so extra text behind the
  // code would fail the test.
  EXPECT_NE(gone.err.find("Error: HTTP 404\n"), std::string::npos) << gone.err;
}

}  // namespace
}  // namespace kestro::e2e::broadcasts_test
