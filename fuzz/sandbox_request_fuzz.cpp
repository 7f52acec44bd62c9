// Requests of any shape through the sandbox's API in-process, as its server hands them over:
// the routes of every resource family and the /_sandbox/ control routes, on one in-memory state
// (no data folder, no timer or delivery thread). Every answer must be a bad-input answer or a
// success, never a 500, and its body valid JSON whenever it says it is JSON; a 4xx is in the
// API's error shape.
//
// An input is up to eight requests, each "METHOD TARGET\n" (the target with its query), then one
// line of headers ("Idempotency-Key: k", or empty), then the body, the requests separated by a
// line "%%". "$ID" in a target or body stands for the last "id" an answer gave, so that a create
// can be followed by what reads or changes it. The state is reset before each input.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "check.h"
#include "server_request.h"

namespace {

using kestro::sandbox::Api;
using kestro::sandbox::ApiAnswer;
using kestro::sandbox::ApiRequest;
using kestro::sandbox::Query;
using kestro::sandbox::Segments;
using json = nlohmann::json;

constexpr size_t kMaxRequests = 8;

std::string Replace(std::string text, const std::string& id) {
  for (size_t at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + id.size()))
    text.replace(at, 3, id);
  return text;
}

ApiRequest Parse(std::string_view text, const std::string& id) {
  ApiRequest request;
  size_t line = text.find('\n');
  std::string_view first = text.substr(0, line);
  text = line == std::string_view::npos ? "" : text.substr(line + 1);
  size_t space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  std::string target =
      Replace(std::string(space == std::string_view::npos ? "" : first.substr(space + 1)), id);
  size_t mark = target.find('?');
  std::string_view path = std::string_view(target).substr(0, mark);
  std::string_view query = mark == std::string::npos ? "" : std::string_view(target).substr(mark + 1);
  // Decoded as the server decodes them: %XX in path segments, and also + in the query.
  request.segments = Segments(path);
  request.query = Query(query);
  line = text.find('\n');
  std::string_view headers = text.substr(0, line);
  if (headers.starts_with("Idempotency-Key: ")) request.idempotencyKey = headers.substr(17);
  request.body = Replace(std::string(line == std::string_view::npos ? "" : text.substr(line + 1)), id);
  return request;
}

Api& Sandbox() {
  static Api* api = [] {
    auto* made = new Api(kestro::sandbox::ApiOptions{});
    FUZZ_CHECK(!made->Open());
    made->SetBaseUrl("http://127.0.0.1:8025");
    return made;
  }();
  return *api;
}

void Check(const ApiRequest& request, const ApiAnswer& answer) {
  (void)request;
  FUZZ_CHECK(answer.status >= 200 && answer.status < 500);
  if (answer.contentType != "application/json") return;
  json body = json::parse(answer.body, nullptr, false);
  FUZZ_CHECK(!body.is_discarded());
  if (answer.status >= 400) {
    FUZZ_CHECK(body.is_object());
    FUZZ_CHECK(body.value("statusCode", json()) == answer.status);
    FUZZ_CHECK(body.value("name", json()).is_string());
    FUZZ_CHECK(body.value("message", json()).is_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> requests;
  for (std::string_view rest = input; requests.size() < kMaxRequests;) {
    size_t separator = rest.find("\n%%\n");
    requests.push_back(rest.substr(0, separator));
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 4);
  }
  Api& api = Sandbox();
  // Each input starts from a new state, so that a finding replays from its input alone.
  std::optional<ApiAnswer> reset = api.Control({"DELETE", {"state"}, {}, "", ""});
  FUZZ_CHECK(reset && reset->status == 200);
  std::string id = "none";
  for (std::string_view text : requests) {
    ApiRequest request = Parse(text, id);
    ApiAnswer answer;
    if (!request.segments.empty() && request.segments[0] == "_sandbox") {
      request.segments.erase(request.segments.begin());
      // A wait holds its thread until something matches, a second at the least; what it reads is
      // tested from tables in sandbox/wait_test.cpp.
      if (request.segments.size() == 1 && request.segments[0] == "wait") continue;
      std::optional<ApiAnswer> control = api.Control(request);
      if (!control) continue;  // a route of the server's own (journal, faults) or none
      answer = std::move(*control);
    } else {
      answer = api.Handle(request);
    }
    Check(request, answer);
    if (answer.contentType == "application/json" && answer.status < 300) {
      json body = json::parse(answer.body, nullptr, false);
      if (body.is_object() && body.contains("id") && body["id"].is_string()) id = body["id"];
    }
  }
  return 0;
}
