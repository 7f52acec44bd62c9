// The broadcast commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

std::vector<std::string> Create(std::vector<std::string> more) {
  std::vector<std::string> args = {"broadcasts", "create",        "--segment-id", "seg",
                                   "--from",     "a@example.com", "--subject",    "News"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const char* kMinimal = R"({"from":"a@example.com","segmentId":"seg","subject":"News"})";

// clang-format off
std::vector<RequestRow> Rows() {
  return {
      {"list", {"broadcasts", "list", "extra"}, "GET", "/broadcasts", "", std::nullopt},
      {"list limit as typed", {"broadcasts", "list", "--limit", "500", "--before", "b1"}, "GET", "/broadcasts",
       "before=b1&limit=500", std::nullopt},
      {"create minimal", Create({}), "POST", "/broadcasts", "", kMinimal},
      {"create everything",
       Create({"--html", "<p>Hi {{{FIRST_NAME}}}</p>", "--text", "Hi", "--name", "Weekly", "--topic-id", "t1",
               "--reply-to", "r1@example.com,r2@example.com", "--reply-to", "r3@example.com", "--send",
               "--scheduled-at", "in 1 hour"}),
       "POST", "/broadcasts", "",
       R"({"from":"a@example.com","html":"\u003cp\u003eHi {{{FIRST_NAME}}}\u003c/p\u003e","name":"Weekly",)"
       R"("replyTo":["r1@example.com","r2@example.com","r3@example.com"],"scheduledAt":"in 1 hour",)"
       R"("segmentId":"seg","send":true,"subject":"News","text":"Hi","topicId":"t1"})"},
      {"create --send=false sends false", Create({"--send=false"}), "POST", "/broadcasts", "",
       R"({"from":"a@example.com","segmentId":"seg","send":false,"subject":"News"})"},
      // A separate word is no value of a boolean option: create ignores it.
      {"create --send false sends true", Create({"--send", "false"}), "POST", "/broadcasts", "",
       R"({"from":"a@example.com","segmentId":"seg","send":true,"subject":"News"})"},
      {"create schedules without --send", Create({"--scheduled-at", "2024-08-05T11:52:01.858Z"}), "POST",
       "/broadcasts", "",
       R"({"from":"a@example.com","scheduledAt":"2024-08-05T11:52:01.858Z","segmentId":"seg","subject":"News"})"},
      {"create empty text is sent, other empty values are not",
       Create({"--text", "", "--html", "", "--name=", "--topic-id", "", "--scheduled-at", ""}), "POST", "/broadcasts",
       "", R"({"from":"a@example.com","segmentId":"seg","subject":"News","text":""})"},
      {"create required given empty", {"broadcasts", "create", "--segment-id=", "--from=", "--subject="}, "POST",
       "/broadcasts", "", R"({"from":"","segmentId":"","subject":""})"},
      {"create missing required", {"broadcasts", "create", "--from", "a"}, "", "", "", std::nullopt, {},
       "required flag(s) \"segment-id\", \"subject\" not set"},
      {"get escapes the id", {"broadcasts", "get", "a/b c"}, "GET", "/broadcasts/a%2Fb%20c", "", std::nullopt},
      {"get without id", {"broadcasts", "get"}, "", "", "", std::nullopt, {}, "accepts 1 arg(s), received 0"},
      {"update without options sends {}", {"broadcasts", "update", "b1"}, "PATCH", "/broadcasts/b1", "", "{}"},
      {"update everything",
       {"broadcasts", "update", "b1", "--segment-id", "s2", "--from", "f@example.com", "--subject", "S", "--html",
        "h", "--text", "", "--name", "n", "--topic-id", "t", "--reply-to", "r@example.com"},
       "PATCH", "/broadcasts/b1", "",
       R"({"from":"f@example.com","html":"h","name":"n","replyTo":["r@example.com"],"segmentId":"s2",)"
       R"("subject":"S","text":"","topicId":"t"})"},
      {"update empty values other than text send nothing",
       {"broadcasts", "update", "b1", "--segment-id", "", "--from", "", "--subject", "", "--html", ""}, "PATCH",
       "/broadcasts/b1", "", "{}"},
      {"update with two ids", {"broadcasts", "update", "b1", "b2"}, "", "", "", std::nullopt, {},
       "accepts 1 arg(s), received 2"},
      {"delete", {"broadcasts", "delete", "b1"}, "DELETE", "/broadcasts/b1", "", std::nullopt},
      {"send now has no body", {"broadcasts", "send", "b1"}, "POST", "/broadcasts/b1/send", "", std::nullopt},
      {"send with an empty schedule has no body", {"broadcasts", "send", "b1", "--scheduled-at="}, "POST",
       "/broadcasts/b1/send", "", std::nullopt},
      {"send scheduled", {"broadcasts", "send", "b1", "--scheduled-at", "in 1 min"}, "POST", "/broadcasts/b1/send",
       "", R"({"scheduledAt":"in 1 min"})"},
      {"send without id", {"broadcasts", "send"}, "", "", "", std::nullopt, {}, "accepts 1 arg(s), received 0"},
  };
}
// clang-format on

class BroadcastCommands : public E2ETest {
 protected:
  nlohmann::json Json(std::vector<std::string> args) {
    args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", sandbox.url()});
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
  }
  Sandbox sandbox;
};

TEST_F(BroadcastCommands, SendTheirRequest) {
  for (const RequestRow& row : Rows()) CheckRow(sandbox, row);
}

TEST_F(BroadcastCommands, CreateUpdateScheduleDelete) {
  std::string id =
      Json({"broadcasts", "create", "--segment-id", "seg", "--from", "a@example.com", "--subject", "Draft"})
          .value("id", "");
  ASSERT_FALSE(id.empty());
  Json({"broadcasts", "update", id, "--subject", "Final"});
  nlohmann::json got = Json({"broadcasts", "get", id});
  EXPECT_EQ(got.value("subject", ""), "Final");
  EXPECT_EQ(got.value("status", ""), "draft");

  Json({"broadcasts", "send", id, "--scheduled-at", "in 1 hour"});
  EXPECT_EQ(Json({"broadcasts", "get", id}).value("status", ""), "scheduled");

  Json({"broadcasts", "delete", id});
  RunResult gone = Run({"broadcasts", "get", id, "--api-key", "ks_test", "--base-url", sandbox.url()});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("Error: HTTP 404\n"), std::string::npos) << gone.err;
}

}  // namespace
}  // namespace kestro::e2e
