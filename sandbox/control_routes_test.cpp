// The table of /_sandbox/ routes is the one the man page documents, row for row; each row is the
// one its own method and path find; and the Api answers exactly the rows the table gives it.
#include "control_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kestro::sandbox::control_routes_test {
namespace {

using Route = std::pair<std::string, std::string>;  // method, path as the man page spells it

// The man page's spelling of a pattern: "/_sandbox/deliveries/:id/retry" ->
// "/_sandbox/deliveries/ID/retry"; empty for a parameter it has no name for.
std::string ManSpelling(std::string_view pattern) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"id", "ID"}, {"emailId", "EMAIL"}, {"family", "FAMILY"}, {"file", "FILE"}};
  std::string spelled;
  for (size_t at = 0; at < pattern.size();) {
    size_t end = std::min(pattern.find('/', at + 1), pattern.size());
    std::string_view part = pattern.substr(at, end - at);
    if (part.starts_with("/:")) {
      auto name = kNames.find(part.substr(2));
      if (name == kNames.end()) return "";
      spelled += "/" + name->second;
    } else {
      spelled += part;
    }
    at = end;
  }
  return spelled;
}

// The routes that head the entries of the man page's SANDBOX ROUTES: `.B GET /_sandbox/clock`,
// or several in one `.BR` line, a path without a method taking the one before it.
std::set<Route> ManPageRoutes() {
  std::ifstream page(KESTRO_SOURCE_DIR "/sandbox/kestro-sandbox.1.in");
  std::string line;
  bool inSection = false, entryHead = false;
  std::set<Route> routes;
  while (std::getline(page, line)) {
    if (line.starts_with(".SH")) inSection = line == ".SH SANDBOX ROUTES";
    if (!inSection) continue;
    const bool head = entryHead;
    entryHead = line == ".TP";
    if (!head) continue;
    std::string words;
    for (char c : line)
      if (c != '"' && c != ',') words += c;
    std::istringstream in(words);
    std::string word, method;
    in >> word;  // .B or .BR
    while (in >> word) {
      if (word == "GET" || word == "POST" || word == "DELETE" || word == "PATCH" || word == "PUT")
        method = word;
      else if (word.starts_with("/_sandbox"))
        routes.emplace(method, word);
    }
  }
  return routes;
}

TEST(ControlRoutesTest, TheManPageDocumentsEveryRouteAndNoOther) {
  std::set<Route> table;
  for (const ControlRoute& route : ControlRoutes()) {
    const std::string spelled = ManSpelling(route.pattern);
    EXPECT_NE(spelled, "") << route.pattern << ": a parameter the man page has no name for";
    EXPECT_TRUE(table.emplace(route.method, spelled).second)
        << route.method << " " << route.pattern << " twice";
  }
  const std::set<Route> documented = ManPageRoutes();
  EXPECT_GT(documented.size(), 25u) << "the man page's SANDBOX ROUTES were not found";
  for (const auto& [method, path] : table)
    EXPECT_TRUE(documented.count({method, path})) << method << " " << path << " is missing from the man page";
  for (const auto& [method, path] : documented)
    EXPECT_TRUE(table.count({method, path})) << method << " " << path << " is documented but no route";
}

// The segments after "_sandbox" of a path the pattern matches, each parameter given `value`.
std::vector<std::string> PathOf(std::string_view pattern, const std::string& value) {
  std::vector<std::string> segments;
  pattern.remove_prefix(std::string_view("/_sandbox").size());
  while (!pattern.empty()) {
    pattern.remove_prefix(1);
    size_t slash = pattern.find('/');
    std::string part(pattern.substr(0, slash));
    segments.push_back(part.starts_with(":") ? value : part);
    pattern = slash == std::string_view::npos ? "" : pattern.substr(slash);
  }
  return segments;
}

TEST(ControlRoutesTest, EachRowIsTheOneItsMethodAndPathFind) {
  for (const ControlRoute& route : ControlRoutes())
    EXPECT_EQ(FindControlRoute(route.method, PathOf(route.pattern, "x")), &route)
        << route.method << " " << route.pattern;
  // Another method, a parameter left empty, a segment more or less: none of them.
  const std::pair<const char*, std::vector<std::string>> misses[] = {
      {"PUT", {"clock"}},
      {"POST", {"accounts"}},
      {"GET", {"deliveries", ""}},
      {"POST", {"webhooks", "", "retry"}},
      {"GET", {"clock", "x"}},
      {"GET", {"deliveries", "x", "retry"}},
      {"GET", {"", "clock"}},
      {"HEAD", {"clock"}},
      {"GET", {"attachments", "emails", "x"}},
  };
  for (const auto& [method, segments] : misses)
    EXPECT_EQ(FindControlRoute(method, segments), nullptr)
        << method << " " << testing::PrintToString(segments);
}

TEST(ControlRoutesTest, TheApiAnswersTheRowsTheTableGivesIt) {
  Api api(ApiOptions{});
  ASSERT_FALSE(api.Open());
  for (const ControlRoute& route : ControlRoutes()) {
    if (route.pattern == "/_sandbox/wait") continue;  // holds the thread until something happens
    ApiRequest request{std::string(route.method), PathOf(route.pattern, "x"), {}, "", ""};
    if (route.pattern == "/_sandbox/ui/:file") request.segments[1] = "app.js";
    std::optional<ApiAnswer> answer = api.Control(request);
    EXPECT_EQ(answer.has_value(), route.layer != ControlLayer::kServer)
        << route.method << " " << route.pattern;
  }
  EXPECT_FALSE(api.Control({"GET", {"no-such-route"}, {}, "", ""}));
  EXPECT_FALSE(api.Control({"GET", {"ui", "no-such-file.js"}, {}, "", ""}));
  // A body that is no JSON is refused before the path is looked at.
  std::optional<ApiAnswer> refused = api.Control({"POST", {"no-such-route"}, {}, "{", ""});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
}

}  // namespace
}  // namespace kestro::sandbox::control_routes_test
