// The contact commands and their topic and segment subgroups: each command line
// and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::contacts_test {
namespace {

// Shared by two rows, the one that omits --topics and the one that gives it as an empty word: both
// count as no topics.
const char* kNoTopics = "--topics is required: JSON array of {id, subscription} objects";

// clang-format off
std::vector<RequestRow> Rows() {
  // JSON options are parsed and written anew, so keys come out sorted and 10.0 becomes 10. An
  // integer without a fraction or exponent must survive a double: 9007199254740992 is 2^53 and
  // passes, one more is refused, yet 12345678901234567890.5 is merely rounded. A null passes where
  // an object or array is expected. An at sign makes a reference an address, which goes into the
  // body as email instead of id; delete puts it in the query, with + as %2B. A word after
  // --unsubscribed is a separate argument, which create ignores and update counts as a second
  // reference.
  return {
      // create
      {.name = "create minimal", .args = {"contacts", "create", "--email", "x@example.com"}, .method = "POST", .path = "/contacts", .body = R"({"email":"x@example.com"})"},
      {.name = "create empty email passes the parser", .args = {"contacts", "create", "--email", ""}, .method = "POST", .path = "/contacts", .body = R"({"email":""})"},
      {.name = "create everything", .args = {"contacts", "create", "--email", "x@example.com", "--first-name", "Jane", "--last-name", "Doe",
        "--unsubscribed", "--properties", R"({ "tier": "gold", "seats": 10.0, "a": [null] })"}, .method = "POST", .path = "/contacts", .body = R"({"email":"x@example.com","firstName":"Jane","lastName":"Doe",)"
       R"("properties":{"a":[null],"seats":10,"tier":"gold"},"unsubscribed":true})"},
      {.name = "create empty names are not sent", .args = {"contacts", "create", "--email", "x", "--first-name", "", "--last-name="}, .method = "POST", .path = "/contacts", .body = R"({"email":"x"})"},
      // A separate word is no value of a boolean option: create ignores it.
      {.name = "create --unsubscribed false sends true", .args = {"contacts", "create", "--email", "x", "--unsubscribed", "false"}, .method = "POST", .path = "/contacts", .body = R"({"email":"x","unsubscribed":true})"},
      {.name = "create --unsubscribed=false sends false", .args = {"contacts", "create", "--email", "x", "--unsubscribed=false"}, .method = "POST", .path = "/contacts", .body = R"({"email":"x","unsubscribed":false})"},
      {.name = "create properties empty object", .args = {"contacts", "create", "--email", "x", "--properties", "{}"}, .method = "POST", .path = "/contacts", .body = R"({"email":"x","properties":{}})"},
      {.name = "create properties null", .args = {"contacts", "create", "--email", "x", "--properties", "null"}, .method = "POST", .path = "/contacts", .body = R"({"email":"x","properties":null})"},
      {.name = "create properties array", .args = {"contacts", "create", "--email", "x", "--properties", "[]"}, .error = "invalid --properties JSON: expected an object, found an array"},
      {.name = "create properties malformed", .args = {"contacts", "create", "--email", "x", "--properties", "{"}, .error = "invalid --properties JSON: unexpected end of input"},
      {.name = "create without email", .args = {"contacts", "create"}, .error = "required flag(s) \"email\" not set"},
      // An integer a double cannot hold would go out as another number.
      {.name = "create properties integer beyond a double", .args = {"contacts", "create", "--email", "x", "--properties", R"({"id":12345678901234567890})"}, .error = "invalid --properties JSON: the integer 12345678901234567890 at offset 6 cannot be sent exactly (it would go out as 12345678901234567000); send it as a string: \"12345678901234567890\""},
      {.name = "create properties 2^53+1", .args = {"contacts", "create", "--email", "x", "--properties", R"({"a":[-9007199254740993]})"}, .error = "invalid --properties JSON: the integer -9007199254740993 at offset 6 cannot be sent exactly (it would go out as -9007199254740992); send it as a string: \"-9007199254740993\""},
      {.name = "create properties exact large integers", .args = {"contacts", "create", "--email", "x", "--properties", R"({"a":9007199254740992,"b":-9007199254740992,"c":100000000000000000000,"d":12345678901234567890.5,"e":1e30})"}, .method = "POST", .path = "/contacts", .body = R"({"email":"x","properties":{"a":9007199254740992,"b":-9007199254740992,"c":100000000000000000000,"d":12345678901234567000,"e":1e+30}})"},
      {.name = "topics update integer beyond a double", .args = {"contacts", "topics", "update", "c1", "--topics", R"([{"id":18446744073709551617}])"}, .error = "invalid --topics JSON: the integer 18446744073709551617 at offset 7 cannot be sent exactly (it would go out as 18446744073709552000); send it as a string: \"18446744073709551617\""},
      // list
      {.name = "list", .args = {"contacts", "list"}, .method = "GET", .path = "/contacts"},
      {.name = "list paging", .args = {"contacts", "list", "--limit", "5", "--after", "c1"}, .method = "GET", .path = "/contacts", .query = "after=c1&limit=5"},
      {.name = "list of a segment", .args = {"contacts", "list", "seg 1", "--limit", "5"}, .method = "GET", .path = "/contacts/seg%201", .query = "limit=5"},
      {.name = "list of an empty segment id", .args = {"contacts", "list", ""}, .method = "GET", .path = "/contacts/"},
      {.name = "list with two words", .args = {"contacts", "list", "a", "b"}, .error = "accepts at most 1 arg(s), received 2"},
      // update
      {.name = "update by id names the id", .args = {"contacts", "update", "c1"}, .method = "PATCH", .path = "/contacts/c1", .body = R"({"id":"c1"})"},
      {.name = "update by address names the address in path and body", .args = {"contacts", "update", "x@example.com", "--first-name", "Jane", "--unsubscribed=false"}, .method = "PATCH", .path = "/contacts/x@example.com", .body = R"({"email":"x@example.com","firstName":"Jane","unsubscribed":false})"},
      {.name = "update: any at sign makes an address", .args = {"contacts", "update", "@"}, .method = "PATCH", .path = "/contacts/@", .body = R"({"email":"@"})"},
      {.name = "update properties", .args = {"contacts", "update", "c1", "--properties", R"({"company":"Acme"})", "--last-name", "D"}, .method = "PATCH", .path = "/contacts/c1", .body = R"({"id":"c1","lastName":"D","properties":{"company":"Acme"}})"},
      {.name = "update properties string", .args = {"contacts", "update", "c1", "--properties", R"("x")"}, .error = "invalid --properties JSON: expected an object, found a string"},
      {.name = "update --unsubscribed false is a second argument", .args = {"contacts", "update", "c1", "--unsubscribed", "false"}, .error = "accepts 1 arg(s), received 2"},
      {.name = "update without reference", .args = {"contacts", "update"}, .error = "accepts 1 arg(s), received 0"},
      // delete
      {.name = "delete by id", .args = {"contacts", "delete", "c/1"}, .method = "DELETE", .path = "/contacts/c%2F1"},
      {.name = "delete by address uses the query", .args = {"contacts", "delete", "x+y@example.com"}, .method = "DELETE", .path = "/contacts/placeholder", .query = "email=x%2By%40example.com"},
      {.name = "delete with two references", .args = {"contacts", "delete", "a", "b"}, .error = "accepts 1 arg(s), received 2"},
      // topics
      {.name = "topics list by address as typed", .args = {"contacts", "topics", "list", "x@example.com", "--limit", "2"}, .method = "GET", .path = "/contacts/x@example.com/topics", .query = "limit=2"},
      {.name = "topics list without reference", .args = {"contacts", "topics", "list"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "topics update by id", .args = {"contacts", "topics", "update", "c1", "--topics", R"([{"subscription":"opt_out","id":"t1"}])"}, .method = "PATCH", .path = "/contacts/c1/topics", .body = R"({"id":"c1","topics":[{"id":"t1","subscription":"opt_out"}]})"},
      {.name = "topics update by address, elements untested", .args = {"contacts", "topics", "update", "x@example.com", "--topics", R"([1.0, "s", {"z":true}])"}, .method = "PATCH", .path = "/contacts/x@example.com/topics", .body = R"({"email":"x@example.com","topics":[1,"s",{"z":true}]})"},
      {.name = "topics update empty array", .args = {"contacts", "topics", "update", "c1", "--topics", "[]"}, .method = "PATCH", .path = "/contacts/c1/topics", .body = R"({"id":"c1","topics":[]})"},
      {.name = "topics update null", .args = {"contacts", "topics", "update", "c1", "--topics", "null"}, .method = "PATCH", .path = "/contacts/c1/topics", .body = R"({"id":"c1","topics":null})"},
      {.name = "topics update without topics", .args = {"contacts", "topics", "update", "c1"}, .error = kNoTopics},
      {.name = "topics update with empty topics", .args = {"contacts", "topics", "update", "c1", "--topics="}, .error = kNoTopics},
      {.name = "topics update with an object", .args = {"contacts", "topics", "update", "c1", "--topics", R"({"id":"t1"})"}, .error = "invalid --topics JSON: expected an array, found an object"},
      // segments
      {.name = "segments list by address as typed", .args = {"contacts", "segments", "list", "x@example.com"}, .method = "GET", .path = "/contacts/x@example.com/segments"},
      {.name = "segments add", .args = {"contacts", "segments", "add", "x@example.com", "s1"}, .method = "POST", .path = "/contacts/x@example.com/segments/s1"},
      {.name = "segments add with one argument", .args = {"contacts", "segments", "add", "c1"}, .error = "accepts 2 arg(s), received 1"},
      {.name = "segments remove", .args = {"contacts", "segments", "remove", "c1", "s1"}, .method = "DELETE", .path = "/contacts/c1/segments/s1"},
  };
}
// clang-format on

class ContactCommands : public E2ETest {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one gets a Sandbox of its own.
  // ManagedByAddress depends on this when it expects exactly one segment member and, at the end,
  // an empty contact list: a contact left by another test would upset both counts.
  Sandbox sandbox;
};

TEST_F(ContactCommands, SendTheirRequest) {
  // The rows are independent of each other, and each carries all that its check needs. A new
  // command line is covered by adding a row; this loop needs no change.
  for (const RequestRow& row : Rows()) CheckRow(row);
}

TEST_F(ContactCommands, CredentialsComeBeforeOptionChecks) {
  // Both command lines have a second fault besides the missing key: the first lacks --topics, the
  // second has "[" as its properties, which is malformed JSON. The first element spells out its
  // type because the loop deduces the type of the list from it; the nested braces of the second
  // could not supply one.
  for (std::vector<std::string> args : {std::vector<std::string>{"contacts", "topics", "update", "c1"},
                                        {"contacts", "create", "--email", "x", "--properties", "["}}) {
    // Only the key is changed for the run. If an option were tested first, stderr would hold the
    // --topics or --properties message instead, and the prefix test below would fail.
    RunResult r = Run(args, {{"KESTRO_API_KEY", kUnset}});
    EXPECT_EQ(r.status, 1);
    // The failure is reported on stderr alone, so a script that reads stdout gets no partial
    // result.
    EXPECT_EQ(r.out, "");
    // Position 0 is the only place where this rfind may match, so the key message has to open
    // stderr and cannot merely follow another error.
    EXPECT_EQ(r.err.rfind("Error: API key not set", 0), 0u) << r.err;
  }
}

// The address names the contact through every command that takes a reference.
TEST_F(ContactCommands, ManagedByAddress) {
  const std::string address = "jane+news@example.com";
  // A reply without an id gives an empty string here instead of an exception, and the assertion
  // below then ends the test. The id itself is not used again: the later steps name the contact by
  // its address.
  std::string id = sandbox.Json({"contacts", "create", "--email", address}).value("id", "");
  ASSERT_FALSE(id.empty());
  // The segment is made by a direct HTTP call and not through a contact command, so the request
  // has to bring its own authorization and content type headers.
  HttpReply segment =
      sandbox.call("POST", "/segments", R"({"name":"Readers"})",
                   {{"Authorization", "Bearer ks_test"}, {"Content-Type", "application/json"}});
  // Integer division accepts the whole range from 200 to 299: 201 / 100 is 2, while 404 / 100 is
  // 4. The body is printed on failure because it holds the reason.
  ASSERT_EQ(segment.status / 100, 2) << segment.body;
  // Unlike value, at throws when the key is missing, so a reply without an id ends the test here
  // and no empty segment id reaches the commands below.
  std::string segmentId = nlohmann::json::parse(segment.body).at("id");

  // The first name set here is the mark by which the segment listing further down recognises the
  // contact. It shows that an update by address reached the contact created above.
  sandbox.Json({"contacts", "update", address, "--first-name", "Jane", "--properties", R"({"plan":"pro"})"});
  // The contact comes first and the segment second. The membership is then read from both sides:
  // the contacts of the segment, and the segments of the contact.
  sandbox.Json({"contacts", "segments", "add", address, segmentId});
  // With an argument, list reads the members of that segment instead of all contacts.
  nlohmann::json members = sandbox.Json({"contacts", "list", segmentId});
  // Fatal, because the next line reads the first element. A reply without data counts as an empty
  // list, so it fails this check with the reply printed and throws no exception.
  ASSERT_EQ(members.value("data", nlohmann::json::array()).size(), 1u) << members.dump();
  // Replies spell the field first_name, while the request body spells it firstName.
  EXPECT_EQ(members["data"][0].value("first_name", ""), "Jane");
  // The same membership seen from the contact, found by its address in the path of the request.
  EXPECT_EQ(
      sandbox.Json({"contacts", "segments", "list", address}).value("data", nlohmann::json::array()).size(),
      1u);
  // Takes the contact out of the segment before it is deleted, with the arguments in the same
  // order as for add.
  sandbox.Json({"contacts", "segments", "remove", address, segmentId});

  // For an address, delete sends a fixed word in the path and the address in the query, here as
  // email=jane%2Bnews%40example.com. This is the step where the encoding of the plus sign matters.
  sandbox.Json({"contacts", "delete", address});
  // This list has no segment argument, so it covers all contacts of the sandbox. One was created,
  // so after the delete none may be left.
  EXPECT_EQ(sandbox.Json({"contacts", "list"}).value("data", nlohmann::json::array()).size(), 0u);
}

}  // namespace
}  // namespace kestro::e2e::contacts_test
