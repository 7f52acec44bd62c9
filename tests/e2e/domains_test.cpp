// The domain commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

std::vector<std::string> Create(std::vector<std::string> more) {
  std::vector<std::string> args = {"domains", "create", "--name", "example.com"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const char* kNameOnly = R"({"name":"example.com"})";

std::vector<RequestRow> Rows() {
  return {
      {"list", {"domains", "list"}, "GET", "/domains", "", std::nullopt},
      {"list ignores words", {"domains", "list", "foo"}, "GET", "/domains", "", std::nullopt},
      {"list with limit", {"domains", "list", "--limit", "50"}, "GET", "/domains", "limit=50", std::nullopt},
      {"list with empty limit", {"domains", "list", "--limit", ""}, "GET", "/domains", "", std::nullopt},
      {"create minimal", Create({}), "POST", "/domains", "", kNameOnly},
      {"create with empty name", {"domains", "create", "--name="}, "POST", "/domains", "", R"({"name":""})"},
      {"create everything",
       Create({"--region", "eu-west-1", "--custom-return-path", "bounce", "--open-tracking",
               "--click-tracking", "--tls", "enforced", "--sending", "enabled", "--receiving", "enabled"}),
       "POST", "/domains", "",
       R"({"capabilities":{"receiving":"enabled","sending":"enabled"},"clickTracking":true,)"
       R"("customReturnPath":"bounce","name":"example.com","openTracking":true,"region":"eu-west-1","tls":"enforced"})"},
      {"tracking switched off is sent", Create({"--open-tracking=false", "--click-tracking=0"}), "POST",
       "/domains", "", R"({"clickTracking":false,"name":"example.com","openTracking":false})"},
      {"a separate false is a stray word", Create({"--open-tracking", "false"}), "POST", "/domains", "",
       R"({"name":"example.com","openTracking":true})"},
      {"empty return path is not sent", Create({"--region", "eu-west-1", "--custom-return-path", ""}), "POST",
       "/domains", "", R"({"name":"example.com","region":"eu-west-1"})"},
      {"values are not checked", Create({"--region", "mars-1", "--tls", "sometimes"}), "POST", "/domains", "",
       R"({"name":"example.com","region":"mars-1","tls":"sometimes"})"},
      {"sending alone", Create({"--sending", "disabled"}), "POST", "/domains", "",
       R"({"capabilities":{"sending":"disabled"},"name":"example.com"})"},
      {"empty capabilities are left out", Create({"--sending", "", "--receiving="}), "POST", "/domains", "",
       kNameOnly},
      {"create without name",
       {"domains", "create", "--tls", "enforced"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "required flag(s) \"name\" not set"},
      {"get escapes the id", {"domains", "get", "d/1 x"}, "GET", "/domains/d%2F1%20x", "", std::nullopt},
      {"get without id", {"domains", "get"}, "", "", "", std::nullopt, {}, "accepts 1 arg(s), received 0"},
      {"get with two ids",
       {"domains", "get", "a", "b"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 2"},
      {"update without options sends {}", {"domains", "update", "d1"}, "PATCH", "/domains/d1", "", "{}"},
      {"update everything",
       {"domains", "update", "d1", "--open-tracking", "--click-tracking=false", "--tls", "opportunistic",
        "--sending", "enabled", "--receiving", "disabled"},
       "PATCH",
       "/domains/d1",
       "",
       R"({"capabilities":{"receiving":"disabled","sending":"enabled"},"clickTracking":false,"openTracking":true,)"
       R"("tls":"opportunistic"})"},
      {"update receiving alone",
       {"domains", "update", "d1", "--receiving", "enabled", "--tls="},
       "PATCH",
       "/domains/d1",
       "",
       R"({"capabilities":{"receiving":"enabled"}})"},
      {"update: a separate false counts as an argument",
       {"domains", "update", "d1", "--open-tracking", "false"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 2"},
      {"update has no name",
       {"domains", "update", "d1", "--name", "x"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "unknown flag: --name"},
      {"delete", {"domains", "delete", "d1"}, "DELETE", "/domains/d1", "", std::nullopt},
      {"delete without id",
       {"domains", "delete"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 0"},
      {"verify has no body", {"domains", "verify", "d1"}, "POST", "/domains/d1/verify", "", std::nullopt},
  };
}

TEST(DomainCommands, SendTheirRequest) {
  Sandbox sandbox;
  for (const RequestRow& row : Rows()) CheckRow(sandbox, row);
}

TEST(DomainCommands, LifecycleAgainstTheSandbox) {
  Sandbox sandbox;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", sandbox.url()});
    return e2e::Run(args);
  };
  RunResult created = run({"domains", "create", "--name", "example.com", "--region", "eu-west-1"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = nlohmann::json::parse(created.out).at("id");

  RunResult updated = run({"domains", "update", id, "--open-tracking=false", "--tls", "enforced"});
  ASSERT_EQ(updated.status, 0) << updated.err;
  RunResult verified = run({"domains", "verify", id});
  ASSERT_EQ(verified.status, 0) << verified.err;
  RunResult got = run({"domains", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json domain = nlohmann::json::parse(got.out);
  EXPECT_EQ(domain.at("name"), "example.com");
  EXPECT_EQ(domain.at("region"), "eu-west-1");
  EXPECT_EQ(domain.at("open_tracking"), false);
  EXPECT_EQ(domain.at("tls"), "enforced");
  EXPECT_EQ(domain.at("status"), "pending");

  ASSERT_EQ(run({"domains", "delete", id}).status, 0);
  EXPECT_EQ(run({"domains", "get", id}).status, 1);
}

}  // namespace
}  // namespace kestro::e2e
