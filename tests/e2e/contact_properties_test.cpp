// The contact-property commands: each command line and the one request it sends.
#include <gtest/gtest.h>

#include "request_table.h"

namespace kestro::e2e::contact_properties_test {
namespace {

// The fallback option is always passed, even when the text is empty, so Create("number", "") tests
// an option given as an empty word. Rows that leave the option out altogether spell their
// arguments by hand.
std::vector<std::string> Create(const std::string& type, const std::string& fallback) {
  return {"contact-properties", "create", "--key", "k", "--type", type, "--fallback-value", fallback};
}

// The body of a create with key k, the given type and the fallback value as JSON text.
std::string Created(const std::string& type, const std::string& fallbackJSON) {
  // The fallback goes in raw, so the caller decides between a JSON string and a JSON number.
  // R"("0")" gives "fallbackValue":"0" with quotes, while 42 gives "fallbackValue":42 without
  // them.
  return R"({"fallbackValue":)" + fallbackJSON + R"(,"key":"k","type":")" + type + R"("})";
}

const char* kNotANumber = "--fallback-value must be a number when type is 'number'";

// A row describes one of two outcomes: a method and path, with a query or body where one is sent,
// or an error for a command line that is turned down. The designated fields must keep the order in
// which RequestRow declares them, or the code does not compile. The fixed rows come first, and the
// two loops below add one row for each spelling of a number.
std::vector<RequestRow> Rows() {
  std::vector<RequestRow> rows = {
      {.name = "list",
       .args = {"contact-properties", "list", "extra"},
       .method = "GET",
       .path = "/contact-properties"},
      {.name = "list with paging",
       .args = {"contact-properties", "list", "--limit", "100", "--after", "a", "--before", ""},
       .method = "GET",
       .path = "/contact-properties",
       .query = "after=a&limit=100"},
      {.name = "create without fallback",
       .args = {"contact-properties", "create", "--key", "k", "--type", "number"},
       .method = "POST",
       .path = "/contact-properties",
       .body = R"({"key":"k","type":"number"})"},
      {.name = "create with empty fallback makes no number test",
       .args = Create("number", ""),
       .method = "POST",
       .path = "/contact-properties",
       .body = R"({"key":"k","type":"number"})"},
      {.name = "create with empty key and type",
       .args = {"contact-properties", "create", "--key", "", "--type="},
       .method = "POST",
       .path = "/contact-properties",
       .body = R"({"key":"","type":""})"},
      {.name = "create without key and type",
       .args = {"contact-properties", "create", "--fallback-value", "x"},
       .error = "required flag(s) \"key\", \"type\" not set"},
      {.name = "string fallback stays a string",
       .args = Create("string", "0"),
       .method = "POST",
       .path = "/contact-properties",
       .body = Created("string", R"("0")")},
      {.name = "type test is case-sensitive",
       .args = Create("Number", "42"),
       .method = "POST",
       .path = "/contact-properties",
       .body = Created("Number", R"("42")")},
      {.name = "type with a space is not number",
       .args = Create("number ", "abc"),
       .method = "POST",
       .path = "/contact-properties",
       .body = Created("number ", R"("abc")")},
      {.name = "white space around a number is dropped",
       .args = Create("number", " \t42\n"),
       .method = "POST",
       .path = "/contact-properties",
       .body = Created("number", "42")},
      {.name = "get",
       .args = {"contact-properties", "get", "a/b c"},
       .method = "GET",
       .path = "/contact-properties/a%2Fb%20c"},
      {.name = "get without id",
       .args = {"contact-properties", "get"},
       .error = "accepts 1 arg(s), received 0"},
      {.name = "update",
       .args = {"contact-properties", "update", "p1", "--fallback-value", "10"},
       .method = "PATCH",
       .path = "/contact-properties/p1",
       .body = R"({"fallbackValue":"10"})"},
      {.name = "update without fallback sends {}",
       .args = {"contact-properties", "update", "p1", "--fallback-value", ""},
       .method = "PATCH",
       .path = "/contact-properties/p1",
       .body = "{}"},
      {.name = "update with two ids",
       .args = {"contact-properties", "update", "p1", "p2"},
       .error = "accepts 1 arg(s), received 2"},
      {.name = "delete",
       .args = {"contact-properties", "delete", "p 1"},
       .method = "DELETE",
       .path = "/contact-properties/p%201"},
      {.name = "delete without id",
       .args = {"contact-properties", "delete"},
       .error = "accepts 1 arg(s), received 0"},
  };
  // A number goes out with the characters typed, never through a double; one
  // beyond a double's range is still a JSON number, and the API judges it.
  for (const char* number :
       {"42", "1.50", "1e3", "-0", "0.0e-0", "-12.5E+2", "1e400", "12345678901234567890"}) {
    // The same text serves as the argument and, unquoted, as the expected body. So 1.50 has to
    // leave as 1.50 and not 1.5, and 1e400 has to leave as typed although a double would overflow
    // to infinity.
    rows.push_back({.name = std::string("number ") + number,
                    .args = Create("number", number),
                    .method = "POST",
                    .path = "/contact-properties",
                    .body = Created("number", number)});
  }
  // Each of these breaks the JSON number grammar: 007 by its leading zero, +5 by its sign, .5 and
  // 1. by a missing digit beside the point, 1e by an exponent without digits. The single space
  // differs from the empty fallback above: it is not empty, so the number test runs and finds
  // nothing to accept. In "1 2" the space is inside the text, where it is not dropped.
  for (const char* bad : {"007", "+5", ".5", "1.", "1 2", "abc", " ", "1e", "-", "0x10", "NaN", "1,5"}) {
    // These rows carry an error and no method or path. The name includes the bad text, so a
    // failure can be traced to its spelling.
    rows.push_back(
        {.name = std::string("not a number: ") + bad, .args = Create("number", bad), .error = kNotANumber});
  }
  return rows;
}

TEST(ContactPropertyCommands, SendTheirRequest) {
  for (const RequestRow& row : Rows()) CheckRow(row);
}

TEST(ContactPropertyCommands, CredentialsComeBeforeTheNumberTest) {
  // The command line has two faults, a missing key and a fallback that is no number. The message
  // that appears therefore tells which test ran first.
  RunResult r = e2e::Run(Create("number", "abc"), {{"KESTRO_API_KEY", kUnset}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A search with rfind from position 0 can match only at the start, so this is a prefix test: it
  // gives 0 on a match and npos otherwise.
  EXPECT_EQ(r.err.rfind("Error: API key not set", 0), 0u) << r.err;
}

TEST(ContactPropertyCommands, LifecycleAgainstTheSandbox) {
  Sandbox sandbox;
  RunResult created = sandbox.Run(
      {"contact-properties", "create", "--key", "tier", "--type", "number", "--fallback-value", "1.50"});
  // A fatal assertion, because the next line parses the output and every later step needs the id
  // found there.
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = nlohmann::json::parse(created.out).at("id");

  RunResult got = sandbox.Run({"contact-properties", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  nlohmann::json property = nlohmann::json::parse(got.out);
  EXPECT_EQ(property.at("key"), "tier");
  // The fallback was created as the number 1.50, so it is compared as a number, where 1.50 and 1.5
  // are equal.
  EXPECT_EQ(property.at("fallback_value"), 1.5);

  ASSERT_EQ(sandbox.Run({"contact-properties", "update", id, "--fallback-value", "7"}).status, 0);
  // The expected value is the string "7", not the number 7: update sends its fallback as a JSON
  // string, whatever type the property was created with.
  EXPECT_EQ(nlohmann::json::parse(sandbox.Run({"contact-properties", "get", id}).out).at("fallback_value"),
            "7");

  ASSERT_EQ(sandbox.Run({"contact-properties", "delete", id}).status, 0);
  RunResult gone = sandbox.Run({"contact-properties", "get", id});
  // Reading the deleted id has to fail with exit status 1. The line break in the searched text
  // makes sure the message ends right after 404.
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("Error: request failed with status 404\n"), std::string::npos) << gone.err;
}

}  // namespace
}  // namespace kestro::e2e::contact_properties_test
