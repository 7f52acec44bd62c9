#include "events.h"

#include <algorithm>

#include "api.h"
#include "ascii.h"
#include "clock.h"
#include "delivery.h"
#include "records.h"
#include "routes.h"
#include "wait.h"

namespace kestro::sandbox {

namespace {

constexpr std::int64_t kHourMs = 3600 * 1000;

// "Ada <ada@example.com>" -> "ada@example.com", lower case.
std::string BareAddress(const std::string& address) {
  std::string bare = address;
  size_t open = bare.rfind('<');
  if (open != std::string::npos) bare = bare.substr(open + 1, bare.find('>', open) - open - 1);
  return ToLowerASCII(bare);
}

// The simulator's local part of the first recipient at its domain, without its label, or empty.
std::string SimulatorOutcome(const json& email) {
  const std::string_view domain = kSimulatorDomain;
  for (const json& to : email.value("to", json::array())) {
    if (!to.is_string()) continue;
    std::string bare = BareAddress(to);
    // A label after "+" tells apart the mail of parallel tests; the outcome is the part before it.
    const size_t at = bare.size() > domain.size() ? bare.size() - domain.size() - 1 : std::string::npos;
    if (at != std::string::npos && at > 0 && bare[at] == '@' && bare.ends_with(domain)) {
      std::string local = bare.substr(0, at);
      return local.substr(0, local.find('+'));
    }
  }
  return "";
}

json Bounce(const std::string& subType, const std::string& message) {
  return {{"bounce", {{"type", "Permanent"}, {"subType", subType}, {"message", message}}}};
}

void Later(State& st, const json& email, std::int64_t dueMs, const std::string& type,
           json extra = json::object()) {
  ScheduleAt(
      st, dueMs,
      {{"kind", "email_event"}, {"email_id", email["id"]}, {"type", type}, {"extra", std::move(extra)}});
}

// The outcome its recipient asks for, from the moment it was sent.
void SendNow(State& st, json& email, std::int64_t atMs) {
  AddEvent(st, email, "email.sent", atMs);
  std::string outcome = SimulatorOutcome(email);
  if (outcome == "deliver") {
    AddEvent(st, email, "email.delivered", atMs);
  } else if (outcome == "bounce") {
    AddEvent(st, email, "email.bounced", atMs,
             Bounce("General", "The recipient's mail server permanently rejected the e-mail."));
  } else if (outcome == "complain") {
    AddEvent(st, email, "email.delivered", atMs);
    AddEvent(st, email, "email.complained", atMs);
  } else if (outcome == "delay") {
    AddEvent(st, email, "email.delivery_delayed", atMs);
    Later(st, email, atMs + kHourMs, "email.delivered");
  } else if (outcome == "suppress") {
    AddEvent(st, email, "email.bounced", atMs,
             Bounce("Suppressed", "The recipient is on the suppression list because of an earlier bounce."));
  } else {
    Later(st, email, atMs + st.policy.deliveryDelayMs, "email.delivered");
  }
}

// A timer's record, when its id is still one (a damaged timer names none).
json* Named(State& st, std::string_view family, const json& id) {
  return id.is_string() ? FindById(st, family, id.get<std::string>()) : nullptr;
}

void Run(State& st, std::int64_t dueMs, const json& action) {
  const std::string kind = action.value("kind", "");
  if (kind == "email_event") {
    if (json* email = Named(st, "emails", action["email_id"]))
      AddEvent(st, *email, action["type"], dueMs, action.value("extra", json::object()));
  } else if (kind == "send_email") {
    // A cancel or a new time since then leaves this timer without an e-mail to send.
    json* email = Named(st, "emails", action["email_id"]);
    if (email && email->value("last_event", "") == "scheduled" &&
        email->value("scheduled_due", json()) == dueMs)
      SendNow(st, *email, dueMs);
  } else if (kind == "send_broadcast") {
    json* broadcast = Named(st, "broadcasts", action["broadcast_id"]);
    if (broadcast && broadcast->value("status", "") == "scheduled" &&
        broadcast->value("scheduled_due", json()) == dueMs)
      FireBroadcast(st, *broadcast, dueMs);
  } else if (kind == "verify_domain") {
    // A domain verified at once meanwhile stays as it is.
    json* domain = Named(st, "domains", action["domain_id"]);
    if (domain && domain->value("status", "") == "pending") MarkVerified(st, *domain);
  } else if (kind == "retry") {
    QueueAttempt(st, action["delivery_id"], false);
  }
}

}  // namespace

std::int64_t DueOf(const json& record) {
  auto it = record.find("scheduled_due");
  return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

void AcceptEmail(State& st, json& email) {
  NoteEmail(st, email["id"]);
  if (email.contains("scheduled_due")) {
    email["last_event"] = "scheduled";
    TouchRecord(st, email);
    ScheduleAt(st, DueOf(email), {{"kind", "send_email"}, {"email_id", email["id"]}});
  } else {
    SendNow(st, email, SandboxNowMs(st));
  }
}

json AddEvent(State& st, json& email, const std::string& type, std::int64_t atMs, json extra) {
  json data = {{"email_id", email["id"]},
               {"from", email.value("from", json())},
               {"to", email.value("to", json::array())},
               {"subject", email.value("subject", json())},
               {"created_at", email.value("created_at", json())}};
  for (const char* member : {"broadcast_id", "tags"})
    if (email.contains(member)) data[member] = email[member];
  data.update(extra, true);
  json event = {{"type", type}, {"created_at", IsoTime(atMs)}, {"data", std::move(data)}};
  std::string prefix = "email.";
  email["last_event"] = type.starts_with(prefix) ? type.substr(prefix.size()) : type;
  const std::string id = email["id"];
  AppendEvent(st, id, event);
  TouchRecord(st, email);
  QueueDeliveries(st, event);
  return event;
}

void ScheduleAt(State& st, std::int64_t dueMs, json action) {
  AddTimer(st, dueMs, action);
  // The timer thread sleeps until the timer it knows of: woken only for one due sooner, not at
  // every send, where it and the delivery workers would queue for the mutex behind each request.
  if (dueMs < st.tickerDueMs) st.wake.notify_all();
}

bool RunDue(State& st) {
  bool ran = false;
  std::int64_t now = SandboxNowMs(st);
  while (auto timer = TakeDueTimer(st, now)) {
    auto& [due, action] = *timer;
    // A timer that fails is recorded and the next one runs: a stored value no check foresaw
    // must not end the timer thread, nor fail every request that runs the due timers first.
    try {
      Run(st, due, action);
    } catch (...) {
      ReportInternalError("a timer due at " + IsoTime(due));
      st.failedTimers.push_back(
          {{"due", IsoTime(due)}, {"action", std::move(action)}, {"error", CurrentExceptionText()}});
      Touch(st, Part::kFailedTimers);
    }
    ran = true;
  }
  return ran;
}

}  // namespace kestro::sandbox
