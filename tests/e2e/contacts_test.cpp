// The contact commands and their topic and segment subgroups: each command line
// and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

const char* kNoTopics = "--topics is required: JSON array of {id, subscription} objects";

// clang-format off
std::vector<RequestRow> Rows() {
  return {
      // create
      {"create minimal", {"contacts", "create", "--email", "x@example.com"}, "POST", "/contacts", "",
       R"({"email":"x@example.com"})"},
      {"create empty email passes the parser", {"contacts", "create", "--email", ""}, "POST", "/contacts", "",
       R"({"email":""})"},
      {"create everything",
       {"contacts", "create", "--email", "x@example.com", "--first-name", "Jane", "--last-name", "Doe",
        "--unsubscribed", "--properties", R"({ "tier": "gold", "seats": 10.0, "a": [null] })"},
       "POST", "/contacts", "",
       R"({"email":"x@example.com","firstName":"Jane","lastName":"Doe",)"
       R"("properties":{"a":[null],"seats":10,"tier":"gold"},"unsubscribed":true})"},
      {"create empty names are not sent", {"contacts", "create", "--email", "x", "--first-name", "", "--last-name="},
       "POST", "/contacts", "", R"({"email":"x"})"},
      // A separate word is no value of a boolean option: create ignores it.
      {"create --unsubscribed false sends true", {"contacts", "create", "--email", "x", "--unsubscribed", "false"},
       "POST", "/contacts", "", R"({"email":"x","unsubscribed":true})"},
      {"create --unsubscribed=false sends false", {"contacts", "create", "--email", "x", "--unsubscribed=false"},
       "POST", "/contacts", "", R"({"email":"x","unsubscribed":false})"},
      {"create properties empty object", {"contacts", "create", "--email", "x", "--properties", "{}"}, "POST",
       "/contacts", "", R"({"email":"x","properties":{}})"},
      {"create properties null", {"contacts", "create", "--email", "x", "--properties", "null"}, "POST", "/contacts",
       "", R"({"email":"x","properties":null})"},
      {"create properties array", {"contacts", "create", "--email", "x", "--properties", "[]"}, "", "", "",
       std::nullopt, {}, "invalid --properties JSON: expected an object, found an array"},
      {"create properties malformed", {"contacts", "create", "--email", "x", "--properties", "{"}, "", "", "",
       std::nullopt, {}, "invalid --properties JSON: unexpected end of input"},
      {"create without email", {"contacts", "create"}, "", "", "", std::nullopt, {},
       "required flag(s) \"email\" not set"},
      // list
      {"list", {"contacts", "list"}, "GET", "/contacts", "", std::nullopt},
      {"list paging", {"contacts", "list", "--limit", "5", "--after", "c1"}, "GET", "/contacts", "after=c1&limit=5",
       std::nullopt},
      {"list of a segment", {"contacts", "list", "seg 1", "--limit", "5"}, "GET", "/contacts/seg%201", "limit=5",
       std::nullopt},
      {"list of an empty segment id", {"contacts", "list", ""}, "GET", "/contacts/", "", std::nullopt},
      {"list with two words", {"contacts", "list", "a", "b"}, "", "", "", std::nullopt, {},
       "accepts at most 1 arg(s), received 2"},
      // update
      {"update by id names the id", {"contacts", "update", "c1"}, "PATCH", "/contacts/c1", "", R"({"id":"c1"})"},
      {"update by address names the address in path and body",
       {"contacts", "update", "x@example.com", "--first-name", "Jane", "--unsubscribed=false"}, "PATCH",
       "/contacts/x@example.com", "", R"({"email":"x@example.com","firstName":"Jane","unsubscribed":false})"},
      {"update: any at sign makes an address", {"contacts", "update", "@"}, "PATCH", "/contacts/@", "",
       R"({"email":"@"})"},
      {"update properties", {"contacts", "update", "c1", "--properties", R"({"company":"Acme"})", "--last-name", "D"},
       "PATCH", "/contacts/c1", "", R"({"id":"c1","lastName":"D","properties":{"company":"Acme"}})"},
      {"update properties string", {"contacts", "update", "c1", "--properties", R"("x")"}, "", "", "", std::nullopt,
       {}, "invalid --properties JSON: expected an object, found a string"},
      {"update --unsubscribed false is a second argument", {"contacts", "update", "c1", "--unsubscribed", "false"},
       "", "", "", std::nullopt, {}, "accepts 1 arg(s), received 2"},
      {"update without reference", {"contacts", "update"}, "", "", "", std::nullopt, {},
       "accepts 1 arg(s), received 0"},
      // delete
      {"delete by id", {"contacts", "delete", "c/1"}, "DELETE", "/contacts/c%2F1", "", std::nullopt},
      {"delete by address uses the query", {"contacts", "delete", "x+y@example.com"}, "DELETE",
       "/contacts/placeholder", "email=x%2By%40example.com", std::nullopt},
      {"delete with two references", {"contacts", "delete", "a", "b"}, "", "", "", std::nullopt, {},
       "accepts 1 arg(s), received 2"},
      // topics
      {"topics list by address as typed", {"contacts", "topics", "list", "x@example.com", "--limit", "2"}, "GET",
       "/contacts/x@example.com/topics", "limit=2", std::nullopt},
      {"topics list without reference", {"contacts", "topics", "list"}, "", "", "", std::nullopt, {},
       "accepts 1 arg(s), received 0"},
      {"topics update by id",
       {"contacts", "topics", "update", "c1", "--topics", R"([{"subscription":"opt_out","id":"t1"}])"}, "PATCH",
       "/contacts/c1/topics", "", R"({"id":"c1","topics":[{"id":"t1","subscription":"opt_out"}]})"},
      {"topics update by address, elements untested",
       {"contacts", "topics", "update", "x@example.com", "--topics", R"([1.0, "s", {"z":true}])"}, "PATCH",
       "/contacts/x@example.com/topics", "", R"({"email":"x@example.com","topics":[1,"s",{"z":true}]})"},
      {"topics update empty array", {"contacts", "topics", "update", "c1", "--topics", "[]"}, "PATCH",
       "/contacts/c1/topics", "", R"({"id":"c1","topics":[]})"},
      {"topics update null", {"contacts", "topics", "update", "c1", "--topics", "null"}, "PATCH",
       "/contacts/c1/topics", "", R"({"id":"c1","topics":null})"},
      {"topics update without topics", {"contacts", "topics", "update", "c1"}, "", "", "", std::nullopt, {},
       kNoTopics},
      {"topics update with empty topics", {"contacts", "topics", "update", "c1", "--topics="}, "", "", "",
       std::nullopt, {}, kNoTopics},
      {"topics update with an object", {"contacts", "topics", "update", "c1", "--topics", R"({"id":"t1"})"}, "", "",
       "", std::nullopt, {}, "invalid --topics JSON: expected an array, found an object"},
      // segments
      {"segments list by address as typed", {"contacts", "segments", "list", "x@example.com"}, "GET",
       "/contacts/x@example.com/segments", "", std::nullopt},
      {"segments add", {"contacts", "segments", "add", "x@example.com", "s1"}, "POST",
       "/contacts/x@example.com/segments/s1", "", std::nullopt},
      {"segments add with one argument", {"contacts", "segments", "add", "c1"}, "", "", "", std::nullopt, {},
       "accepts 2 arg(s), received 1"},
      {"segments remove", {"contacts", "segments", "remove", "c1", "s1"}, "DELETE", "/contacts/c1/segments/s1", "",
       std::nullopt},
  };
}
// clang-format on

class ContactCommands : public E2ETest {
 protected:
  nlohmann::json Json(std::vector<std::string> args) {
    args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", sandbox.url()});
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
  }
  Sandbox sandbox;
};

TEST_F(ContactCommands, SendTheirRequest) {
  for (const RequestRow& row : Rows()) CheckRow(sandbox, row);
}

TEST_F(ContactCommands, CredentialsComeBeforeOptionChecks) {
  for (std::vector<std::string> args : {std::vector<std::string>{"contacts", "topics", "update", "c1"},
                                        {"contacts", "create", "--email", "x", "--properties", "["}}) {
    RunResult r = Run(args, {{"KESTRO_API_KEY", kUnset}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: API key not set", 0), 0u) << r.err;
  }
}

// The address names the contact through every command that takes a reference.
TEST_F(ContactCommands, ManagedByAddress) {
  const std::string address = "jane+news@example.com";
  std::string id = Json({"contacts", "create", "--email", address}).value("id", "");
  ASSERT_FALSE(id.empty());
  HttpReply segment =
      sandbox.call("POST", "/segments", R"({"name":"Readers"})",
                   {{"Authorization", "Bearer ks_test"}, {"Content-Type", "application/json"}});
  ASSERT_EQ(segment.status / 100, 2) << segment.body;
  std::string segmentId = nlohmann::json::parse(segment.body).at("id");

  Json({"contacts", "update", address, "--first-name", "Jane", "--properties", R"({"plan":"pro"})"});
  Json({"contacts", "segments", "add", address, segmentId});
  nlohmann::json members = Json({"contacts", "list", segmentId});
  ASSERT_EQ(members.value("data", nlohmann::json::array()).size(), 1u) << members.dump();
  EXPECT_EQ(members["data"][0].value("first_name", ""), "Jane");
  EXPECT_EQ(Json({"contacts", "segments", "list", address}).value("data", nlohmann::json::array()).size(),
            1u);
  Json({"contacts", "segments", "remove", address, segmentId});

  Json({"contacts", "delete", address});
  EXPECT_EQ(Json({"contacts", "list"}).value("data", nlohmann::json::array()).size(), 0u);
}

}  // namespace
}  // namespace kestro::e2e
