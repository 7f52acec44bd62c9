// The API's description is made from the tables the sandbox routes and checks requests with:
// every route row is in it, with the body its handler checks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "control_routes.h"
#include "routes.h"

namespace kestro::sandbox::openapi_test {
namespace {

// "/emails/:id" and "/emails/{id}" alike as "/emails/{}".
std::string Shape(std::string_view path) {
  std::string shape;
  for (size_t at = 0; at < path.size();) {
    size_t end = std::min(path.find('/', at + 1), path.size());
    std::string_view part = path.substr(at, end - at);
    shape += part.starts_with("/:") || part.starts_with("/{") ? std::string("/{}") : std::string(part);
    at = end;
  }
  return shape;
}

TEST(OpenApiTest, EveryRouteOfTheTablesIsDescribed) {
  const json document = OpenApiDocument("http://127.0.0.1:8025");
  std::set<std::pair<std::string, std::string>> described;
  for (const auto& [path, operations] : document["paths"].items())
    for (const auto& [method, operation] : operations.items()) {
      std::string upper;
      for (char c : method) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      described.emplace(upper, Shape(path));
    }
  size_t routes = 0;
  for (const RouteDoc& route : ApiRoutes()) {
    ++routes;
    EXPECT_TRUE(described.count({std::string(route.method), Shape(route.pattern)}))
        << route.method << " " << route.pattern;
  }
  for (const ControlRoute& route : ControlRoutes()) {
    if (route.answer == ControlAnswer::kPage) continue;  // the inbox page is no part of the API
    ++routes;
    EXPECT_TRUE(described.count({std::string(route.method), Shape(route.pattern)}))
        << route.method << " " << route.pattern;
  }
  EXPECT_EQ(described.size(), routes) << "an operation described twice or left out";

  // A send's body as its handler checks it: the members, their types, what is required.
  const json& send =
      document["paths"]["/emails"]["post"]["requestBody"]["content"]["application/json"]["schema"];
  EXPECT_EQ(send["required"], json({"from", "subject", "to"}));
  EXPECT_EQ(send["properties"]["to"]["type"], json({"string", "array"}));
  EXPECT_EQ(send["properties"]["attachments"]["items"]["required"], json({"content"}));
  // An update describes what an update may change, a create what a create may give.
  const json& patch = document["paths"]["/webhooks/{webhookId}"]["patch"]["requestBody"]["content"]
                              ["application/json"]["schema"];
  EXPECT_TRUE(patch["properties"].contains("status"));
  EXPECT_FALSE(patch.contains("required"));
  EXPECT_EQ(document["webhooks"]["email.bounced"]["post"]["requestBody"]["content"]["application/json"]
                    ["schema"]["properties"]["type"]["const"],
            "email.bounced");
}

}  // namespace
}  // namespace kestro::sandbox::openapi_test
