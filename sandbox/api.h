// The platform's REST API as an in-memory service: routing, resources, pagination and errors.
// Authentication, faults and the journal live in the server around it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestro::sandbox {

struct ApiRequest {
  std::string method;
  std::vector<std::string> segments;  // path segments, each already percent-decoded
  std::map<std::string, std::string> query;
  std::string body;
  std::string idempotency_key;  // the "Idempotency-Key" header, empty when absent
};

struct ApiAnswer {
  int status = 200;
  std::string body;  // JSON text
};

// Safe to call from several threads at once.
class Api {
 public:
  Api();
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  ApiAnswer Handle(const ApiRequest& request);

  struct State;  // the stored resources; defined beside the handlers

 private:
  std::unique_ptr<State> state_;
};

// Error answers share one shape across the API, the release server and the control endpoints.
std::string ErrorBody(int status, const std::string& name, const std::string& message);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(const std::string& bytes);

}  // namespace kestro::sandbox
