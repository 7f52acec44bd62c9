// What the handlers of every resource group share, below the state: the request as they see it,
// the reply, errors in the API's one shape, and paging by cursor.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::sandbox {

using json = nlohmann::json;

struct ApiRequest {
  std::string method;
  std::vector<std::string> segments;  // path segments, each already percent-decoded
  std::map<std::string, std::string> query;
  std::string body;
  std::string idempotencyKey;  // the "Idempotency-Key" header, empty when absent
};

struct Reply {
  int status = 200;
  json body;
};

// Our own answers may quote stored text that came from a client; never let a stray byte
// turn an answer into an exception.
std::string Dump(const json& value);

// Error answers share one shape across the API, the release server and the control endpoints.
std::string ErrorBody(int status, const std::string& name, const std::string& message);

// What the sandbox answers (500, internal_error) when it fails for a reason of its own: an
// exception none of its checks foresaw. Bad input never gets this.
inline constexpr const char* kInternalErrorMessage = "The sandbox failed to handle this request.";
// Called in a catch block: the exception's text.
std::string CurrentExceptionText();
// Called in a catch block: tells standard error which exception reached `context`, once. Its
// text never goes into an answer, a header least of all.
void ReportInternalError(const std::string& context);

Reply Fail(int status, const std::string& name, const std::string& message);
Reply NotFound(const std::string& what);
Reply Invalid(const std::string& message);
// "Only a scheduled e-mail can be canceled; this one is delivered."
Reply WrongStatus(const std::string& what, const std::string& action, const json& status);

// A request member's name in answers and records: "scheduledAt" -> "scheduled_at".
std::string Snake(std::string_view name);

// A new record's id (a version 4 UUID), and a secret of letters and digits.
std::string NewId();
std::string NewSecret(size_t length);

// A list request's page size and cursor, or the answer refusing them.
struct Paging {
  size_t limit = 20;
  std::optional<std::string> cursor;  // after, or before when `before`
  bool before = false;
};
std::variant<Paging, Reply> ReadPaging(const ApiRequest& request);
Reply Page(const std::vector<json>& items, const ApiRequest& request);
std::vector<json> NewestFirst(const std::vector<json>& items);

}  // namespace kestro::sandbox
