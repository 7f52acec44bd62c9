#include "delivery.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "api.h"
#include "clock.h"
#include "crypto.h"

namespace kestro::sandbox {

namespace {

constexpr int kTimeoutSeconds = 15;  // a 2xx later than this counts as a failure

// A signing key of no bytes would sign with nothing.
std::optional<std::string> Unbase64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return DecodeBase64(text);
}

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

struct Outcome {
  int status = 0;     // 0: no answer
  std::string error;  // when there is no answer
  std::int64_t durationMs = 0;
};

}  // namespace

std::string SignatureHeader(const std::string& secret, const std::string& messageId, std::int64_t timestamp,
                            const std::string& body) {
  auto key = Unbase64(KeyPart(secret));
  if (!key) return "";
  std::string content = messageId + "." + std::to_string(timestamp) + "." + body;
  return "v1," + EncodeBase64(HmacSha256(*key, content));
}

bool UsableSecret(const std::string& secret) { return Unbase64(KeyPart(secret)).has_value(); }

void QueueDeliveries(State& st, const json& event) {
  const std::string type = event["type"];
  for (const json& webhook : st.items["webhooks"]) {
    if (!Subscribed(webhook, type)) continue;
    json delivery = {{"object", "delivery"},
                     {"id", NewId()},
                     {"message_id", "msg_" + NewSecret(24)},
                     {"webhook_id", webhook["id"]},
                     {"endpoint", webhook.value("endpoint", "")},
                     {"event", type},
                     {"email_id", event["data"].value("email_id", json())},
                     {"created_at", event["created_at"]},
                     {"status", "pending"},
                     {"next_due", SandboxNowMs(st)},
                     {"body", Dump(event)},
                     {"attempts", json::array()}};
    const std::string id = delivery["id"];
    st.ready.push_back({{"id", id}, {"manual", false}});
    st.deliveries.push_back(std::move(delivery));
    Touch(st, Part::kReady);
    Touch(st, Part::kDelivery, id);
  }
  st.wake.notify_all();
}

bool QueueAttempt(State& st, const std::string& deliveryId, bool manual) {
  if (!FindDelivery(st, deliveryId)) return false;
  st.ready.push_back({{"id", deliveryId}, {"manual", manual}});
  Touch(st, Part::kReady);
  st.wake.notify_all();
  return true;
}

struct Deliverer::Impl {
  State& st;
  std::function<void()> saved;
  std::thread worker;
  std::mutex clientMu;  // guards client, which Stop cuts short
  httplib::Client* client = nullptr;

  Impl(State& s, std::function<void()> f) : st(s), saved(std::move(f)) {}

  Outcome Post(const std::string& url, const httplib::Headers& headers, const std::string& body) {
    Outcome outcome;
    auto start = std::chrono::steady_clock::now();
    // Only the webhook's own URL is ever contacted: no redirects are followed.
    size_t scheme = url.find("://");
    size_t pathStart = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    std::string origin = url.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      outcome.error = "the endpoint is not an http or https URL";
      return outcome;
    }
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
    if (url.starts_with("https://")) {
      outcome.error = "this build of the sandbox (Windows) delivers to http endpoints only";
      return outcome;
    }
#endif
    httplib::Client cli(origin);
    cli.set_connection_timeout(kTimeoutSeconds);
    cli.set_read_timeout(kTimeoutSeconds);
    cli.set_write_timeout(kTimeoutSeconds);
    cli.set_follow_location(false);
    {
      std::lock_guard lock(clientMu);
      client = &cli;
    }
    auto result = cli.Post(path, headers, body, "application/json");
    {
      std::lock_guard lock(clientMu);
      client = nullptr;
    }
    outcome.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (result)
      outcome.status = result->status;
    else
      outcome.error = httplib::to_string(result.error());
    if (outcome.status && outcome.durationMs > kTimeoutSeconds * 1000) {
      outcome.error = "no answer within " + std::to_string(kTimeoutSeconds) + " s";
      outcome.status = 0;
    }
    return outcome;
  }

  void Attempt(std::unique_lock<std::mutex>& lock, const json& item) {
    json* delivery = FindDelivery(st, item["id"]);
    if (!delivery) return;
    bool manual = item.value("manual", false);
    const std::string webhookId = (*delivery)["webhook_id"];
    std::string secret;
    for (const json& w : st.items["webhooks"])
      if (w["id"] == webhookId) secret = w.value("signing_secret", "");
    const std::string url = (*delivery)["endpoint"], body = (*delivery)["body"],
                      messageId = (*delivery)["message_id"];
    const std::int64_t due = (*delivery)["next_due"];
    // Receivers check the timestamp against their own clock, so it is real time, not sandbox time.
    const std::int64_t timestamp = RealNowMs() / 1000;
    httplib::Headers headers = {{"webhook-id", messageId},
                                {"webhook-timestamp", std::to_string(timestamp)},
                                {"webhook-signature", SignatureHeader(secret, messageId, timestamp, body)},
                                {"User-Agent", "kestro-sandbox"}};
    lock.unlock();
    Outcome outcome = Post(url, headers, body);
    lock.lock();
    delivery = FindDelivery(st, item["id"]);  // the state may have been reset meanwhile
    if (!delivery) return;
    json& attempts = (*delivery)["attempts"];
    json attempt = {{"attempt", attempts.size() + 1},
                    {"at", IsoTime(SandboxNowMs(st))},
                    {"duration_ms", outcome.durationMs},
                    {"manual", manual}};
    bool ok = outcome.status >= 200 && outcome.status < 300;
    if (outcome.status)
      attempt["status_code"] = outcome.status;
    else
      attempt["error"] = outcome.error;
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
      TouchTimer(st, true, next, retry);
      st.timers.emplace(next, std::move(retry));
    } else if (!manual) {
      (*delivery)["status"] = "failed";
    }
    Touch(st, Part::kDelivery, (*delivery)["id"]);
    saved();
  }

  void Loop() {
    std::unique_lock lock(st.mu);
    while (!st.stopping) {
      if (st.ready.empty()) {
        st.wake.wait(lock);
        continue;
      }
      json item = std::move(st.ready.front());
      st.ready.pop_front();
      Touch(st, Part::kReady);
      // What a stored value no check foresaw throws fails this delivery, not the thread.
      try {
        Attempt(lock, item);
      } catch (...) {
        Failed(lock, item);
      }
    }
  }

  // In a catch block: the delivery is failed, with the reason as its last attempt's error.
  void Failed(std::unique_lock<std::mutex>& lock, const json& item) {
    if (!lock.owns_lock()) lock.lock();
    ReportInternalError("a webhook delivery");
    try {
      json* delivery = nullptr;
      for (json& d : st.deliveries)
        if (d.value("id", json()) == item.value("id", json())) delivery = &d;
      if (!delivery) return;
      json& attempts = (*delivery)["attempts"];
      if (!attempts.is_array()) attempts = json::array();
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

Deliverer::Deliverer(State& st, std::function<void()> saved)
    : impl_(std::make_unique<Impl>(st, std::move(saved))) {}
Deliverer::~Deliverer() { Stop(); }

void Deliverer::Start() {
  impl_->worker = std::thread([this] { impl_->Loop(); });
}

void Deliverer::Stop() {
  {
    std::lock_guard lock(impl_->st.mu);
    impl_->st.stopping = true;
  }
  impl_->st.wake.notify_all();
  {
    std::lock_guard lock(impl_->clientMu);
    if (impl_->client) impl_->client->stop();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
}

}  // namespace kestro::sandbox
