// The segment commands and the deprecated audience commands, which share their
// shape on another collection: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

// `group` is the command group, also the collection's path.
std::vector<RequestRow> Rows(const std::string& group) {
  const std::string path = "/" + group;
  return {
      {"list", {group, "list"}, "GET", path, "", std::nullopt},
      {"list ignores words", {group, "list", "extra"}, "GET", path, "", std::nullopt},
      {"list limit is not range-checked",
       {group, "list", "--limit", "0", "--after", "x y", "--before", "b"},
       "GET",
       path,
       "after=x+y&before=b&limit=0",
       std::nullopt},
      {"list with empty limit", {group, "list", "--limit", ""}, "GET", path, "", std::nullopt},
      {"create",
       {group, "create", "--name", "Registered Users", "ignored"},
       "POST",
       path,
       "",
       R"({"name":"Registered Users"})"},
      {"create with empty name", {group, "create", "--name="}, "POST", path, "", R"({"name":""})"},
      {"create without name",
       {group, "create"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "required flag(s) \"name\" not set"},
      {"get", {group, "get", "a/b"}, "GET", path + "/a%2Fb", "", std::nullopt},
      {"get without id", {group, "get"}, "", "", "", std::nullopt, {}, "accepts 1 arg(s), received 0"},
      {"delete", {group, "delete", "s1"}, "DELETE", path + "/s1", "", std::nullopt},
      {"delete with two ids",
       {group, "delete", "s1", "s2"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 2"},
  };
}

// Create, get, delete, then get again finds nothing; every run prints only the answer.
void Lifecycle(const std::string& group) {
  Sandbox sandbox;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", sandbox.url()});
    return Run(args);
  };
  RunResult created = run({group, "create", "--name", "Registered Users"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");
  std::string id = nlohmann::json::parse(created.out).at("id");

  RunResult got = run({group, "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(nlohmann::json::parse(got.out).at("name"), "Registered Users");

  RunResult listed = run({group, "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;

  RunResult deleted = run({group, "delete", id});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.err, "");
  EXPECT_EQ(run({group, "get", id}).status, 1);
}

TEST(SegmentCommands, SendTheirRequest) {
  Sandbox sandbox;
  for (const RequestRow& row : Rows("segments")) CheckRow(sandbox, row);
}

TEST(SegmentCommands, LifecycleAgainstTheSandbox) { Lifecycle("segments"); }

// CheckRow also holds every run to an empty standard error: no deprecation warning.
TEST(AudienceCommands, SendTheirRequestWithoutWarning) {
  Sandbox sandbox;
  for (const RequestRow& row : Rows("audiences")) CheckRow(sandbox, row);
}

TEST(AudienceCommands, LifecycleAgainstTheSandbox) { Lifecycle("audiences"); }

}  // namespace
}  // namespace kestro::e2e
