// The contact-property commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e {
namespace {

std::vector<std::string> Create(const std::string& type, const std::string& fallback) {
  return {"contact-properties", "create", "--key", "k", "--type", type, "--fallback-value", fallback};
}

// The body of a create with key k, the given type and the fallback value as JSON text.
std::string Created(const std::string& type, const std::string& fallbackJSON) {
  return R"({"fallbackValue":)" + fallbackJSON + R"(,"key":"k","type":")" + type + R"("})";
}

const char* kNotANumber = "--fallback-value must be a number when type is 'number'";

std::vector<RequestRow> Rows() {
  std::vector<RequestRow> rows = {
      {"list", {"contact-properties", "list", "extra"}, "GET", "/contact-properties", "", std::nullopt},
      {"list with paging",
       {"contact-properties", "list", "--limit", "100", "--after", "a", "--before", ""},
       "GET",
       "/contact-properties",
       "after=a&limit=100",
       std::nullopt},
      {"create without fallback",
       {"contact-properties", "create", "--key", "k", "--type", "number"},
       "POST",
       "/contact-properties",
       "",
       R"({"key":"k","type":"number"})"},
      {"create with empty fallback makes no number test", Create("number", ""), "POST", "/contact-properties",
       "", R"({"key":"k","type":"number"})"},
      {"create with empty key and type",
       {"contact-properties", "create", "--key", "", "--type="},
       "POST",
       "/contact-properties",
       "",
       R"({"key":"","type":""})"},
      {"create without key and type",
       {"contact-properties", "create", "--fallback-value", "x"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "required flag(s) \"key\", \"type\" not set"},
      {"string fallback stays a string", Create("string", "0"), "POST", "/contact-properties", "",
       Created("string", R"("0")")},
      {"type test is case-sensitive", Create("Number", "42"), "POST", "/contact-properties", "",
       Created("Number", R"("42")")},
      {"type with a space is not number", Create("number ", "abc"), "POST", "/contact-properties", "",
       Created("number ", R"("abc")")},
      {"white space around a number is dropped", Create("number", " \t42\n"), "POST", "/contact-properties",
       "", Created("number", "42")},
      {"get",
       {"contact-properties", "get", "a/b c"},
       "GET",
       "/contact-properties/a%2Fb%20c",
       "",
       std::nullopt},
      {"get without id",
       {"contact-properties", "get"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 0"},
      {"update",
       {"contact-properties", "update", "p1", "--fallback-value", "10"},
       "PATCH",
       "/contact-properties/p1",
       "",
       R"({"fallbackValue":"10"})"},
      {"update without fallback sends {}",
       {"contact-properties", "update", "p1", "--fallback-value", ""},
       "PATCH",
       "/contact-properties/p1",
       "",
       "{}"},
      {"update with two ids",
       {"contact-properties", "update", "p1", "p2"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 2"},
      {"delete",
       {"contact-properties", "delete", "p 1"},
       "DELETE",
       "/contact-properties/p%201",
       "",
       std::nullopt},
      {"delete without id",
       {"contact-properties", "delete"},
       "",
       "",
       "",
       std::nullopt,
       {},
       "accepts 1 arg(s), received 0"},
  };
  // A number goes out with the characters typed, never through a double; one
  // beyond a double's range is still a JSON number, and the API judges it.
  for (const char* number : {"42", "1.50", "1e3", "-0", "0.0e-0", "-12.5E+2", "1e400"}) {
    rows.push_back({std::string("number ") + number, Create("number", number), "POST", "/contact-properties",
                    "", Created("number", number)});
  }
  for (const char* bad : {"007", "+5", ".5", "1.", "1 2", "abc", " ", "1e", "-", "0x10", "NaN", "1,5"}) {
    rows.push_back({std::string("not a number: ") + bad,
                    Create("number", bad),
                    "",
                    "",
                    "",
                    std::nullopt,
                    {},
                    kNotANumber});
  }
  return rows;
}

TEST(ContactPropertyCommands, SendTheirRequest) {
  Sandbox sandbox;
  for (const RequestRow& row : Rows()) CheckRow(sandbox, row);
}

TEST(ContactPropertyCommands, CredentialsComeBeforeTheNumberTest) {
  RunResult r = e2e::Run(Create("number", "abc"), {{"KESTRO_API_KEY", kUnset}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: API key not set", 0), 0u) << r.err;
}

TEST(ContactPropertyCommands, LifecycleAgainstTheSandbox) {
  Sandbox sandbox;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", sandbox.url()});
    return e2e::Run(args);
  };
  RunResult created =
      run({"contact-properties", "create", "--key", "tier", "--type", "number", "--fallback-value", "1.50"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = nlohmann::json::parse(created.out).at("id");

  RunResult got = run({"contact-properties", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json property = nlohmann::json::parse(got.out);
  EXPECT_EQ(property.at("key"), "tier");
  EXPECT_EQ(property.at("fallback_value"), 1.5);

  ASSERT_EQ(run({"contact-properties", "update", id, "--fallback-value", "7"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(run({"contact-properties", "get", id}).out).at("fallback_value"), "7");

  ASSERT_EQ(run({"contact-properties", "delete", id}).status, 0);
  RunResult gone = run({"contact-properties", "get", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("Error: request failed with status 404\n"), std::string::npos) << gone.err;
}

}  // namespace
}  // namespace kestro::e2e
