// The segment commands and the deprecated audience commands, which share their
// shape on another collection: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::segments_test {
namespace {

// `group` is the command group, also the collection's path.
std::vector<RequestRow> Rows(const std::string& group) {
  const std::string path = "/" + group;
  return {
      {.name = "list", .args = {group, "list"}, .method = "GET", .path = path},
      {.name = "list ignores words", .args = {group, "list", "extra"}, .method = "GET", .path = path},
      {.name = "list limit is not range-checked",
       .args = {group, "list", "--limit", "0", "--after", "x y", "--before", "b"},
       .method = "GET",
       .path = path,
       .query = "after=x+y&before=b&limit=0"},
      {.name = "list with empty limit",
       .args = {group, "list", "--limit", ""},
       .method = "GET",
       .path = path},
      {.name = "create",
       .args = {group, "create", "--name", "Registered Users", "ignored"},
       .method = "POST",
       .path = path,
       .body = R"({"name":"Registered Users"})"},
      {.name = "create with empty name",
       .args = {group, "create", "--name="},
       .method = "POST",
       .path = path,
       .body = R"({"name":""})"},
      {.name = "create without name",
       .args = {group, "create"},
       .error = "required flag(s) \"name\" not set"},
      {.name = "get", .args = {group, "get", "a/b"}, .method = "GET", .path = path + "/a%2Fb"},
      {.name = "get without id", .args = {group, "get"}, .error = "accepts 1 arg(s), received 0"},
      {.name = "delete", .args = {group, "delete", "s1"}, .method = "DELETE", .path = path + "/s1"},
      {.name = "delete with two ids",
       .args = {group, "delete", "s1", "s2"},
       .error = "accepts 1 arg(s), received 2"},
  };
}

// Create, get, delete, then get again finds nothing; every run prints only the answer.
void Lifecycle(const std::string& group) {
  Sandbox sandbox;
  RunResult created = sandbox.Run({group, "create", "--name", "Registered Users"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");
  std::string id = nlohmann::json::parse(created.out).at("id");

  RunResult got = sandbox.Run({group, "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(nlohmann::json::parse(got.out).at("name"), "Registered Users");

  RunResult listed = sandbox.Run({group, "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;

  RunResult deleted = sandbox.Run({group, "delete", id});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.err, "");
  EXPECT_EQ(sandbox.Run({group, "get", id}).status, 1);
}

TEST(SegmentCommands, SendTheirRequest) {
  for (const RequestRow& row : Rows("segments")) CheckRow(row);
}

TEST(SegmentCommands, LifecycleAgainstTheSandbox) { Lifecycle("segments"); }

// CheckRow also holds every run to an empty standard error: no deprecation warning.
TEST(AudienceCommands, SendTheirRequestWithoutWarning) {
  for (const RequestRow& row : Rows("audiences")) CheckRow(row);
}

TEST(AudienceCommands, LifecycleAgainstTheSandbox) { Lifecycle("audiences"); }

}  // namespace
}  // namespace kestro::e2e::segments_test
