#include "delivery.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "api.h"
#include "ascii.h"
#include "base64.h"
#include "clock.h"
#include "crypto.h"
#include "json_input.h"
#include "net.h"
#include "records.h"
#include "wait.h"

namespace kestro::sandbox {

namespace {

// The whole attempt, from connecting to the answer's end: a 2xx later than this counts as a
// failure, and a receiver that sends a byte now and then is not waited for past it.
constexpr int kTimeoutSeconds = 15;
// Of a receiver's answer this much is read at most; the rest is neither read nor kept.
constexpr size_t kAnswerBytes = 64 << 10;
// Endpoints delivered to side by side, each one attempt at a time so that its deliveries keep
// their order: a slow receiver holds up its own deliveries only.
constexpr int kWorkers = 4;

std::string KeyPart(const std::string& secret) {
  constexpr std::string_view prefix = "whsec_";
  return secret.starts_with(prefix) ? secret.substr(prefix.size()) : secret;
}

bool Subscribed(const json& webhook, const std::string& type) {
  if (webhook.value("status", "enabled") != "enabled") return false;
  const json events = webhook.value("events", json::array());
  if (events.is_string()) return events == type;
  return events.is_array() && std::find(events.begin(), events.end(), type) != events.end();
}

json* FindDelivery(State& st, const json& id) {
  return id.is_string() ? st.deliveriesById.Find(st.deliveries, id.get<std::string>()) : nullptr;
}

// ---- The queue of deliveries to attempt now ----

// The endpoint a queued delivery goes to; a delivery's endpoint is kept with it and never changes.
std::string EndpointOf(State& st, const json& item) {
  const json* delivery = FindDelivery(st, item.value("id", json()));
  return delivery ? delivery->value("endpoint", "") : "";
}

bool CountInStep(const State& st) { return st.readyCount.total == st.ready.size(); }

void CountReady(State& st) {
  st.readyCount = {};
  for (const json& item : st.ready) ++st.readyCount.byEndpoint[EndpointOf(st, item)];
  st.readyCount.total = st.ready.size();
}

void PutReady(State& st, json item) {
  if (CountInStep(st)) {
    ++st.readyCount.byEndpoint[EndpointOf(st, item)];
    ++st.readyCount.total;
  }
  TouchReady(st, true, item);
  st.ready.push_back(std::move(item));
  st.wake.notify_all();
}

// The first queued delivery whose endpoint is not in `busy`, taken off the queue. When every one
// waits for a busy endpoint, the counts say so without reading the queue: thousands queued for
// one slow endpoint were read by each idle worker at every change.
std::optional<json> TakeReady(State& st, const std::set<std::string>& busy) {
  if (!CountInStep(st)) CountReady(st);
  size_t waiting = 0;
  for (const std::string& endpoint : busy)
    if (auto it = st.readyCount.byEndpoint.find(endpoint); it != st.readyCount.byEndpoint.end())
      waiting += it->second;
  if (waiting == st.ready.size()) return std::nullopt;
  for (auto it = st.ready.begin(); it != st.ready.end(); ++it) {
    const std::string endpoint = EndpointOf(st, *it);
    if (busy.count(endpoint)) continue;
    json item = std::move(*it);
    st.ready.erase(it);
    auto count = st.readyCount.byEndpoint.find(endpoint);
    if (count != st.readyCount.byEndpoint.end() && --count->second == 0)
      st.readyCount.byEndpoint.erase(count);
    --st.readyCount.total;
    TouchReady(st, false, item);
    return item;
  }
  return std::nullopt;
}

// Where a webhook's URL sends its request: "http://[::1]:8080/hook?x" is host "::1", port 8080,
// Host header "[::1]:8080" and target "/hook?x".
struct Target {
  std::string host;
  int port = 0;
  std::string hostHeader;
  std::string path;
};

std::optional<Target> ParseTarget(const std::string& url, bool tls) {
  const size_t start = url.find("://") + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string authority = url.substr(start, end - start);
  Target target;
  target.path = url.substr(end, url.find('#', end) - end);
  if (!target.path.starts_with("/")) target.path.insert(0, "/");
  std::string port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    target.host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
  } else {
    size_t colon = authority.find(':');
    target.host = authority.substr(0, colon);
    port = colon == std::string::npos ? "" : authority.substr(colon);
  }
  target.port = tls ? 443 : 80;
  if (!port.empty()) {
    if (port.size() < 2 || port.size() > 6 || port.find_first_not_of("0123456789", 1) != std::string::npos)
      return std::nullopt;
    target.port = std::atoi(port.c_str() + 1);
  }
  if (target.host.empty() || target.port < 1 || target.port > 65535) return std::nullopt;
  target.hostHeader = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  if (target.port != (tls ? 443 : 80)) target.hostHeader += ":" + std::to_string(target.port);
  return target;
}

// "HTTP/1.1 204 No Content..." -> 204; 0 when the text is no HTTP status line.
int StatusOf(std::string_view head) {
  size_t space = head.find(' ');
  if (!head.starts_with("HTTP/") || space == std::string_view::npos || head.size() < space + 4) return 0;
  int status = 0;
  for (char c : head.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// A header's value in an answer's head, its name in lower case; empty when absent.
std::string HeaderValue(std::string_view head, std::string_view name) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    if (!EqualFoldASCII(line.substr(0, name.size()), name)) continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return ToLowerASCII(line);
  }
  return "";
}

// Reads an answer to its end, the receiver's close or kAnswerBytes, whichever comes first, and
// gives its status (interim 1xx heads passed over); 0 and the reason when there is none.
int ReadAnswer(net::Link& link, net::Clock::time_point deadline, std::string& error) {
  std::string got;
  size_t bodyStart = std::string::npos;
  std::optional<size_t> length;
  bool chunked = false;
  int status = 0;
  char buffer[16384];
  size_t total = 0;
  while (total < kAnswerBytes) {
    ssize_t n = link.Read(buffer, std::min(sizeof buffer, kAnswerBytes - total), deadline);
    if (n < 0 && link.TimedOut()) return 0;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    got.append(buffer, static_cast<size_t>(n));
    while (bodyStart == std::string::npos) {
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) break;
      int code = StatusOf(got);
      if (code == 0) {
        error = "Failed to read connection";
        return 0;
      }
      if (code < 200 && code != 101) {
        got.erase(0, end + 4);
        continue;
      }
      status = code;
      bodyStart = end + 4;
      std::string_view head(got.data(), end);
      chunked = HeaderValue(head, "transfer-encoding").find("chunked") != std::string::npos;
      std::string declared = HeaderValue(head, "content-length");
      if (!chunked && !declared.empty()) length = std::strtoull(declared.c_str(), nullptr, 10);
      if (status == 204 || status == 304) length = 0;
    }
    if (bodyStart == std::string::npos) continue;
    size_t body = got.size() - bodyStart;
    if ((length && body >= *length) || (chunked && body >= 5 && got.ends_with("0\r\n\r\n"))) break;
  }
  if (status == 0)
    error = total >= kAnswerBytes ? "the answer's head is larger than 64 KB" : "Failed to read connection";
  return status;
}

}  // namespace

namespace {

// The headers of an attempt beside Content-Type, which the request writer adds, in the order they
// are sent.
std::vector<std::pair<std::string, std::string>> RequestHeaders(const std::string& messageId,
                                                                std::int64_t timestamp,
                                                                const std::string& signature) {
  return {{"User-Agent", "kestro-sandbox"},
          {"webhook-id", messageId},
          {"webhook-signature", signature},
          {"webhook-timestamp", std::to_string(timestamp)}};
}

}  // namespace

WebhookAnswer PostWebhook(const WebhookRequest& request, const std::atomic<bool>& stop) {
  WebhookAnswer answer;
  const std::string& url = request.url;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    answer.error = "the endpoint is not an http or https URL";
    return answer;
  }
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  if (url.starts_with("https://")) {
    answer.error = "this build of the sandbox (Windows) delivers to http endpoints only";
    return answer;
  }
#endif
  const bool tls = url.starts_with("https://");
  std::optional<Target> target = ParseTarget(url, tls);
  if (!target) {
    answer.error = "the endpoint's host or port cannot be read";
    return answer;
  }
  // Only the webhook's own URL is ever contacted: no redirects are followed.
  std::string head = "POST " + target->path + " HTTP/1.1\r\nHost: " + target->hostHeader + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  head += "Accept: */*\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(request.body.size()) + "\r\n\r\n";
  net::Link link(stop);
  std::string error;
  bool open = link.Connect(target->host, target->port, deadline, error);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (open && tls) open = link.ConnectTls(target->host, deadline, error);
#endif
  if (open && !link.WriteAll(head + request.body, deadline))
    error = "Failed to write connection";
  else if (open)
    answer.status = ReadAnswer(link, deadline, error);
  if (!answer.status)
    answer.error =
        link.TimedOut() ? "no answer within " + std::to_string(request.timeout.count()) + " s" : error;
  return answer;
}

json LastRequest(State& st, const json& delivery) {
  const json* webhook = FindById(st, "webhooks", delivery.value("webhook_id", ""));
  const std::string body = delivery.value("body", ""), messageId = delivery.value("message_id", "");
  json headers = {{"Content-Type", "application/json"}};
  const json attempts = delivery.value("attempts", json::array());
  const json last = attempts.is_array() && !attempts.empty() ? attempts.back() : json::object();
  if (auto at = last.find("timestamp"); at != last.end() && at->is_number_integer()) {
    const std::int64_t timestamp = at->get<std::int64_t>();
    const std::string secret = webhook ? webhook->value("signing_secret", "") : "";
    for (auto& [name, value] :
         RequestHeaders(messageId, timestamp, SignatureHeader(secret, messageId, timestamp, body)))
      headers[name] = value;
  } else {
    headers["webhook-id"] = messageId;
  }
  return {{"method", "POST"}, {"url", delivery.value("endpoint", "")}, {"headers", headers}, {"body", body}};
}

std::string SignatureHeader(const std::string& secret, const std::string& messageId, std::int64_t timestamp,
                            const std::string& body) {
  auto key = DecodeBase64(KeyPart(secret), Base64Empty::kRefused);
  if (!key) return "";
  std::string content = messageId + "." + std::to_string(timestamp) + "." + body;
  return "v1," + EncodeBase64(HmacSha256(*key, content));
}

bool UsableSecret(const std::string& secret) {
  return DecodeBase64(KeyPart(secret), Base64Empty::kRefused).has_value();
}

namespace {

json& QueueDelivery(State& st, const json& webhook, const json& event) {
  json delivery = {{"object", "delivery"},
                   {"id", NewId()},
                   {"message_id", "msg_" + NewSecret(24)},
                   {"webhook_id", webhook["id"]},
                   {"endpoint", webhook.value("endpoint", "")},
                   {"event", event["type"]},
                   {"email_id", event["data"].value("email_id", json())},
                   {"created_at", event["created_at"]},
                   {"status", "pending"},
                   {"next_due", SandboxNowMs(st)},
                   {"body", Dump(event)},
                   {"attempts", json::array()}};
  const std::string id = delivery["id"];
  st.deliveries.push_back(std::move(delivery));
  Touch(st, Part::kDelivery, id);
  PutReady(st, {{"id", id}, {"manual", false}});
  return st.deliveries.back();
}

}  // namespace

void QueueDeliveries(State& st, const json& event) {
  const std::string type = event["type"];
  for (const json& webhook : AllRecords(st, "webhooks"))
    if (Subscribed(webhook, type)) QueueDelivery(st, webhook, event);  // which wakes the workers
}

std::variant<json, Reply> QueueReplay(State& st, const std::string& deliveryId, const json& data) {
  json* original = FindDelivery(st, deliveryId);
  if (!original) return NotFound("Delivery");
  const json* webhook = FindById(st, "webhooks", original->value("webhook_id", ""));
  if (!webhook) return Invalid("The webhook of this delivery has been deleted.");
  ParsedJson parsed = ParseJson(original->value("body", ""));
  if (!parsed.ok() || !parsed.value.is_object() || !parsed.value.contains("data") ||
      !parsed.value["data"].is_object())
    return Invalid("This delivery's payload is not an event the sandbox can send again.");
  json event = std::move(parsed.value);
  event["data"].update(data, true);
  json& replay = QueueDelivery(st, *webhook, event);
  replay["replay_of"] = deliveryId;
  st.wake.notify_all();
  return replay;
}

bool QueueAttempt(State& st, const std::string& deliveryId, bool manual) {
  if (!FindDelivery(st, deliveryId)) return false;
  PutReady(st, {{"id", deliveryId}, {"manual", manual}});
  return true;
}

struct Deliverer::Impl {
  State& st;
  std::function<void()> saved;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};  // cuts short the attempts in flight
  std::set<std::string> busy;         // guarded by st.mu: endpoints with an attempt in flight

  WebhookTransport transport;

  Impl(State& s, std::function<void()> f, WebhookTransport t)
      : st(s), saved(std::move(f)), transport(std::move(t)) {}

  void Attempt(std::unique_lock<std::mutex>& lock, const json& item) {
    json* delivery = FindDelivery(st, item["id"]);
    if (!delivery) return;
    bool manual = item.value("manual", false);
    const json* webhook = FindById(st, "webhooks", (*delivery)["webhook_id"]);
    const std::string secret = webhook ? webhook->value("signing_secret", "") : "";
    const std::string url = (*delivery)["endpoint"], body = (*delivery)["body"],
                      messageId = (*delivery)["message_id"];
    const std::int64_t due = (*delivery)["next_due"];
    // Receivers check the timestamp against their own clock, so it is real time, not sandbox time.
    const std::int64_t timestamp = st.clock() / 1000;
    const WebhookRequest request{
        .url = url,
        .headers = RequestHeaders(messageId, timestamp, SignatureHeader(secret, messageId, timestamp, body)),
        .body = body,
        .timeout = std::chrono::seconds(kTimeoutSeconds)};
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    const WebhookAnswer outcome = transport(request, stopping);
    const std::int64_t durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    lock.lock();
    delivery = FindDelivery(st, item["id"]);  // the state may have been reset meanwhile
    if (!delivery) return;
    json& attempts = (*delivery)["attempts"];
    json attempt = {{"attempt", attempts.size() + 1},
                    {"at", IsoTime(SandboxNowMs(st))},
                    {"duration_ms", durationMs},
                    {"manual", manual},
                    {"timestamp", timestamp}};
    bool ok = outcome.status >= 200 && outcome.status < 300;
    if (outcome.status)
      attempt["status_code"] = outcome.status;
    else
      attempt["error"] = outcome.error;
    NoteAttempt(st, item["id"], attempts.size() + 1);
    attempts.push_back(std::move(attempt));
    size_t automatic = static_cast<size_t>(std::count_if(
        attempts.begin(), attempts.end(), [](const json& a) { return !a.value("manual", false); }));
    if (ok) {
      (*delivery)["status"] = "succeeded";
    } else if (!manual && automatic <= std::size(kRetryDelaysMs)) {
      // Retries keep to their schedule from the first attempt, however far the clock jumped.
      std::int64_t next = due + kRetryDelaysMs[automatic - 1];
      (*delivery)["next_due"] = next;
      (*delivery)["status"] = "retrying";
      json retry = {{"kind", "retry"}, {"delivery_id", (*delivery)["id"]}};
      AddTimer(st, next, retry);
    } else if (!manual) {
      (*delivery)["status"] = "failed";
    }
    Touch(st, Part::kDelivery, (*delivery)["id"]);
    saved();
  }

  // A ready delivery's endpoint; empty when the delivery is gone.
  void Loop() {
    std::unique_lock lock(st.mu);
    while (!st.stopping) {
      std::optional<json> next = TakeReady(st, busy);
      if (!next) {
        st.wake.wait(lock);
        continue;
      }
      json item = std::move(*next);
      const std::string endpoint = EndpointOf(st, item);
      busy.insert(endpoint);
      AttemptOrFail(lock, item);
      busy.erase(endpoint);
      st.wake.notify_all();  // the endpoint's next delivery may be waiting for this one
    }
  }

  // What a stored value no check foresaw throws fails this delivery, not the thread.
  void AttemptOrFail(std::unique_lock<std::mutex>& lock, const json& item) {
    try {
      Attempt(lock, item);
    } catch (...) {
      Failed(lock, item);
    }
  }

  // In a catch block: the delivery is failed, with the reason as its last attempt's error.
  void Failed(std::unique_lock<std::mutex>& lock, const json& item) {
    if (!lock.owns_lock()) lock.lock();
    ReportInternalError("a webhook delivery");
    try {
      json* delivery = FindDelivery(st, item.value("id", json()));
      if (!delivery) return;
      json& attempts = (*delivery)["attempts"];
      if (!attempts.is_array()) attempts = json::array();
      NoteAttempt(st, item.value("id", ""), attempts.size() + 1);
      attempts.push_back({{"attempt", attempts.size() + 1},
                          {"at", IsoTime(SandboxNowMs(st))},
                          {"error", "the sandbox could not attempt it: " + CurrentExceptionText()},
                          {"manual", item.value("manual", false)}});
      (*delivery)["status"] = "failed";
      Touch(st, Part::kDelivery, (*delivery).value("id", ""));
      saved();
    } catch (...) {
      ReportInternalError("recording a failed webhook delivery");
    }
  }
};

Deliverer::Deliverer(State& st, std::function<void()> saved, WebhookTransport transport)
    : impl_(std::make_unique<Impl>(st, std::move(saved), std::move(transport))) {}
Deliverer::~Deliverer() { Stop(); }

void Deliverer::Start() {
  for (int i = 0; i < kWorkers; ++i) impl_->workers.emplace_back([this] { impl_->Loop(); });
}

size_t Deliverer::RunOnce() {
  std::unique_lock lock(impl_->st.mu);
  size_t attempted = 0;
  while (std::optional<json> next = TakeReady(impl_->st, impl_->busy)) {
    impl_->AttemptOrFail(lock, *next);
    ++attempted;
  }
  return attempted;
}

void Deliverer::Stop() {
  {
    std::lock_guard lock(impl_->st.mu);
    impl_->st.stopping = true;
  }
  impl_->stopping = true;
  impl_->st.wake.notify_all();
  for (std::thread& worker : impl_->workers)
    if (worker.joinable()) worker.join();
}

}  // namespace kestro::sandbox
