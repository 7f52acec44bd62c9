// Webhook deliveries: signed as the Standard Webhooks scheme says, sent by a few worker threads
// off the request path (one endpoint's deliveries one at a time, in order), retried on the
// sandbox clock. QueueDeliveries and QueueAttempt expect the state's mutex to be held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "state.h"

namespace kestro::sandbox {

// Sandbox time between an attempt and the next; after the last one the delivery has failed.
inline constexpr std::int64_t kRetryDelaysMs[] = {5'000,     300'000,    1'800'000,
                                                  7'200'000, 18'000'000, 36'000'000};

// One delivery per enabled webhook subscribed to the event's type, attempted at once.
void QueueDeliveries(State& st, const json& event);
// A new delivery of a delivery's event, with its data merged with `data` (objects member by
// member), to the same webhook, attempted at once: the new delivery, or the refusal (404 for an
// unknown delivery).
std::variant<json, Reply> QueueReplay(State& st, const std::string& deliveryId, const json& data);
// Puts a delivery in line for an attempt now; false when there is no such delivery.
bool QueueAttempt(State& st, const std::string& deliveryId, bool manual);

// "v1,<base64 HMAC-SHA256 of id.timestamp.body>" keyed with the base64 part of a "whsec_" secret;
// empty when the secret is not of that form.
std::string SignatureHeader(const std::string& secret, const std::string& messageId, std::int64_t timestamp,
                            const std::string& body);
// The request of a delivery's last attempt, as the receiver got it: {"method", "url", "headers",
// "body"}; before any attempt, without the headers an attempt's time decides.
json LastRequest(State& st, const json& delivery);
// True when the part after "whsec_" (or the whole secret) is valid base64.
bool UsableSecret(const std::string& secret);

// One attempt's request: the POST of the JSON `body` to `url` with `headers` beside those the
// transport adds (Host, Content-Type, Content-Length...), all of it, from connecting to the
// answer's end, within `timeout`.
struct WebhookRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::seconds timeout{0};
};
// What came of it: the answer's status, or none (0) and why. An attempt records no more of the
// answer than that.
struct WebhookAnswer {
  int status = 0;
  std::string error = {};
};
// Makes one attempt; `stop`, once set, cuts it short. The tests' own answers in-process.
using WebhookTransport =
    std::function<WebhookAnswer(const WebhookRequest& request, const std::atomic<bool>& stop)>;
// The real one: HTTP/1.1 over a connection of its own (TLS for https), to the URL's host only,
// with no redirects followed and at most 64 KB of the answer read.
WebhookAnswer PostWebhook(const WebhookRequest& request, const std::atomic<bool>& stop);

class Deliverer {
 public:
  // `saved` runs, with the mutex held, after every attempt is recorded.
  Deliverer(State& st, std::function<void()> saved, WebhookTransport transport = PostWebhook);
  ~Deliverer();
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  void Start();
  // Attempts every delivery ready now on the calling thread, one after another, as the workers
  // would; how many. For tests, which start no workers and so need not wait for any.
  size_t RunOnce();
  // Cuts short the attempts in flight and waits for the workers.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::sandbox
