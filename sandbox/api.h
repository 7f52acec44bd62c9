// The platform as a service: the REST API's routing, resources, pagination and errors, and the
// sandbox's own control routes under /_sandbox/. Authentication, faults and the journal live in
// the server around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "delivery.h"
#include "handler_kit.h"
#include "state.h"
#include "storage.h"

namespace kestro::sandbox {

// Every answer carries the state's change counter under this name: a client reads it, acts, then
// waits for what happened after it.
inline constexpr const char* kChangeHeader = "Sandbox-Change";
// Names the request members the sandbox ignored (State::unknownMembers).
inline constexpr const char* kWarningHeader = "Sandbox-Warning";

struct ApiAnswer {
  int status = 200;
  std::string body;  // JSON text, or the bytes of a download
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};  // beyond Content-Type
};

struct ApiOptions {
  Policy policy;
  std::string dataDir;        // empty: the state lives in memory only
  std::string database = {};  // the database's file name in dataDir; empty: sandbox.db
  std::string account = {};   // the account's id (State::account); empty for the default account
  std::string seedText;       // a seed document loaded into a new (or reset) state
  std::string seedName;       // its file name, for error messages
  // After each write to the data folder's database, read it back and end the program when it
  // differs from the state in memory (KESTRO_SANDBOX_VERIFY_STORE=1; the tests turn it on).
  bool verifyStore = false;
  // For tests, which run the API in-process: the real time sandbox time counts from (State::clock)
  // and the webhook deliveries' HTTP call. Empty: the system's clock and a real connection.
  std::function<std::int64_t()> clock = {};
  WebhookTransport transport = {};
};

// Safe to call from several threads at once.
class Api {
 public:
  explicit Api(ApiOptions options);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Loads the kept state, or a new one with the seed; why not when that fails.
  std::optional<StartFailure> Open();
  // The address clients reach the sandbox at, for the download URLs of attachments.
  void SetBaseUrl(const std::string& url);
  // The timer thread and the webhook deliveries.
  void Start();
  // Stops both and writes the state a last time.
  void Stop();
  // What those threads do, once, on the calling thread: every timer due by now, then an attempt of
  // every delivery ready after them; how many attempts. For tests, which start neither.
  size_t RunOnce();

  ApiAnswer Handle(const ApiRequest& request);
  // Runs `change` as a route's handler runs: under the state's mutex, after what became due,
  // counted, written and announced when it succeeds. For mail that comes by another door than
  // HTTP (the SMTP listener), so that it goes through the same code as the API's requests.
  Reply Apply(const std::function<Reply(State&)>& change);
  // Waits until the change counter differs from `seen`, or `wait` has passed; returns the counter.
  std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds wait);
  // The /_sandbox/ routes (segments after "_sandbox") that the table of control routes gives the
  // Api (control_routes.h); nullopt for the server's own and for a path that none matches.
  std::optional<ApiAnswer> Control(const ApiRequest& request);
  // DELETE /_sandbox/state: a new state, or the old one kept when the seed no longer loads.
  ApiAnswer Reset(const ApiRequest& request);
  // GET /_sandbox/wait: holds the calling thread until what it waits for happens (wait.h).
  ApiAnswer Wait(const ApiRequest& request);
  // The change counter now, for the answers that carry no counter of their own.
  std::uint64_t Changes();
  // Answers every wait at once (503), now and from now on: the server is stopping. Returns when
  // no request waits any more (or after a second).
  void EndWaits();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ReportInternalError for the request, and the 500 to answer it with.
ApiAnswer InternalError(const ApiRequest& request);

}  // namespace kestro::sandbox
