// The sandbox's own routes under /_sandbox/: the clock, events by hand, webhook deliveries,
// inbound mail, verifying a domain at once, attachment downloads, seeding and the change counter.

#include <algorithm>
#include <variant>

#include "base64.h"
#include "clock.h"
#include "delivery.h"
#include "events.h"
#include "json_input.h"
#include "records.h"
#include "routes.h"
#include "seed.h"
#include "storage.h"

namespace kestro::sandbox {

namespace {

// The events a test may add by hand.
constexpr std::string_view kManualEvents[] = {"email.opened",  "email.clicked",    "email.delivered",
                                              "email.bounced", "email.complained", "email.delivery_delayed",
                                              "email.failed",  "email.suppressed"};

// The clock is read once, so `now` and `now_ms` name the same instant. The offset is kept in
// milliseconds and shown in whole seconds by integer division: 1500 ms shows as 1.
json ClockBody(const State& st) {
  std::int64_t now = SandboxNowMs(st);
  return {{"now", IsoTime(now)}, {"now_ms", now}, {"offset_seconds", st.clockOffsetMs / 1000}};
}

Reply AddManualEvent(State& st, const std::string& emailId, json body) {
  json* email = Find(st, FamilyNamed("emails"), emailId);
  if (!email) return NotFound("Email");
  // The members are checked before any is read below. An unknown e-mail is answered first, so a
  // bad body sent to a missing id gets the not-found reply.
  if (auto bad = CheckMembers(st, kManualEventBody, body, kOnCreate)) return *bad;
  std::string type = body.value("type", "");
  if (std::find(std::begin(kManualEvents), std::end(kManualEvents), type) == std::end(kManualEvents)) {
    std::string known;
    // Joins the names into a sentence: nothing before the first, " or " before the last (i = 7 of
    // 8), a comma before the others, giving "email.opened, email.clicked, ... email.failed or
    // email.suppressed".
    for (size_t i = 0; i < std::size(kManualEvents); ++i)
      known += (i == 0                              ? ""
                : i + 1 == std::size(kManualEvents) ? " or "
                                                    : ", ") +
               std::string(kManualEvents[i]);
    return Invalid("Unknown event type \"" + type + "\"; expected " + known + ".");
  }
  json extra = json::object();
  if (type == "email.clicked") {
    // The `contains` test must come first: `body` is not const, so `body["data"]` on a missing
    // member would insert a null, and the merge at the end would get that null instead of an empty
    // object.
    bool linkInData = body.contains("data") && body["data"].contains("click");
    if (!linkInData && (!body.contains("link") || !body["link"].is_string()))
      return Invalid("An email.clicked event needs a `link` string.");
    // With the link given only under `data.click`, this link starts out empty and the merge below
    // overwrites it, while the timestamp set here stays unless the test gives its own.
    extra["click"] = {{"link", body.value("link", "")}, {"timestamp", IsoTime(SandboxNowMs(st))}};
  } else if (type == "email.bounced") {
    // `bounce_type` and `message` are short forms that `data` can override: with "message": "a"
    // and "data": {"bounce": {"message": "b"}} the event says "b".
    extra["bounce"] = {{"type", body.value("bounce_type", "Permanent")},
                       {"subType", "General"},
                       {"message", body.value("message", "Bounced by hand in the sandbox.")}};
  }
  // What the test gives goes over what the e-mail gives, member by member inside objects, so that
  // {"bounce": {"message": "..."}} keeps the bounce's type.
  extra.update(body.value("data", json::object()), true);
  return {200, AddEvent(st, *email, type, SandboxNowMs(st), extra)};
}

// Every failed delivery of a webhook attempted again now, as a retry by hand.
Reply RetryFailed(State& st, const std::string& webhookId) {
  if (!FindById(st, "webhooks", webhookId)) return NotFound("Webhook");
  // The ids are copied out before anything is queued, so no iterator into the index's set is held
  // while QueueAttempt works on the same state. A webhook without deliveries leaves the list empty
  // and is answered with `queued` 0.
  std::vector<std::string> failed;
  if (const DeliveryIndex::ByRank* mine = st.deliveryIndex.OfWebhook(st.deliveries, webhookId))
    for (size_t pos : (*mine)[DeliveryIndex::kFailed]) failed.push_back(st.deliveries[pos]["id"]);
  for (const std::string& id : failed) QueueAttempt(st, id, true);
  return {202, {{"object", "webhook"}, {"id", webhookId}, {"queued", failed.size()}}};
}

// A webhook enabled or disabled from the inbox, which holds no API key to PATCH it with.
Reply SetWebhookStatus(State& st, const std::string& webhookId, const char* status) {
  json* webhook = FindById(st, "webhooks", webhookId);
  if (!webhook) return NotFound("Webhook");
  // Setting the status a webhook already has succeeds without touching the record, so a repeated
  // click does not count as a change to it.
  if ((*webhook)["status"] != status) {
    (*webhook)["status"] = status;
    TouchRecord(st, *webhook);
  }
  return {200, {{"object", "webhook"}, {"id", webhookId}, {"status", status}}};
}

// Oldest first. Filtered by an e-mail or a webhook, only that one's deliveries are read.
json ListDeliveries(State& st, const std::map<std::string, std::string>& query) {
  std::vector<size_t> candidates;
  // Tells "no filter that an index serves" from "the index knows nothing of this id". Without it
  // an unknown `email_id` would leave the candidates empty and fall through to reading every
  // delivery.
  bool narrowed = false;
  if (auto email = query.find("email_id"); email != query.end()) {
    if (const std::vector<size_t>* mine = st.deliveryIndex.OfEmail(st.deliveries, email->second))
      candidates = *mine;
    narrowed = true;
  } else if (auto webhook = query.find("webhook_id"); webhook != query.end()) {
    if (const DeliveryIndex::ByRank* mine = st.deliveryIndex.OfWebhook(st.deliveries, webhook->second))
      for (const std::set<size_t>& at : *mine) candidates.insert(candidates.end(), at.begin(), at.end());
    // The index groups positions by rank, so joining the groups breaks the order: {0, 4} and {2}
    // give 0, 4, 2, sorted back to 0, 2, 4. Positions in `deliveries` are what the order of the
    // answer rests on.
    std::sort(candidates.begin(), candidates.end());
    narrowed = true;
  }
  if (!narrowed)
    for (size_t pos = 0; pos < st.deliveries.size(); ++pos) candidates.push_back(pos);
  json data = json::array();
  // The index only narrows the search; every filter given is still tested here. With both
  // `email_id` and `webhook_id`, the e-mail's index supplies the candidates and this loop drops
  // those of other webhooks. A delivery lacking a filtered member reads as null, which equals no
  // string, so it is left out.
  for (size_t pos : candidates) {
    const json& d = st.deliveries[pos];
    bool keep = true;
    for (const char* member : {"email_id", "webhook_id", "status", "event"})
      if (auto it = query.find(member); it != query.end())
        keep = keep && d.value(member, json()) == it->second;
    if (keep) data.push_back(d);
  }
  return {{"object", "list"}, {"data", std::move(data)}};
}

}  // namespace

// Holds the parsed value on success and the refusal otherwise. An empty body counts as {}, so
// handlers can read members without a null check. Only the syntax is judged here: `[]` passes, and
// what the body must contain is left to the handler. Nesting that is too deep gets a 400, unlike
// the other faults, which go through Invalid.
std::variant<json, Reply> ParseControlBody(const ApiRequest& r) {
  if (r.body.empty()) return json::object();
  ParsedJson parsed = ParseJson(r.body);
  if (parsed.fault == ParsedJson::kTooDeep) return Fail(400, "bad_request", parsed.message);
  if (parsed.fault == ParsedJson::kNumberTooLarge)
    return Invalid("The body is not valid JSON: " + parsed.message + ".");
  if (!parsed.ok()) return Invalid("The body is not valid JSON.");
  return std::move(parsed.value);
}

std::optional<Reply> ShowClock(State& st, const ApiRequest&, json*, ControlContext&) {
  return Reply{200, ClockBody(st)};
}

std::optional<Reply> DescribeApi(State& st, const ApiRequest&, json*, ControlContext&) {
  return Reply{200, OpenApiDocument(st.baseUrl)};
}

std::optional<Reply> AdvanceClock(State& st, const ApiRequest&, json* body, ControlContext&) {
  if (auto bad = CheckMembers(st, kClockBody, *body, kOnCreate)) return *bad;
  // A missing member becomes null, which is_number refuses, so the `get<double>` calls run on
  // numbers only.
  const json seconds = body->value("advance_seconds", json());
  if (!seconds.is_number() || seconds.get<double>() < 0 || seconds.get<double>() > 1e9)
    return Invalid("Expected {\"advance_seconds\": N} with N a number of seconds, 0 or more.");
  // Steps add up over calls, and fractions count down to the millisecond: 1.5 adds 1500. The limit
  // of 1e9 seconds keeps one step at 1e12 ms, far inside the 64-bit range.
  st.clockOffsetMs += static_cast<std::int64_t>(seconds.get<double>() * 1000);
  Touch(st, Part::kClock);
  // The order matters: the offset moves first so that what falls due by the new time can run, and
  // the waiters are woken last so that they look at the state after that work.
  RunDue(st);
  st.wake.notify_all();
  return Reply{200, ClockBody(st)};
}

std::optional<Reply> ShowState(State& st, const ApiRequest&, json*, ControlContext&) {
  json state = {{"changes", st.changes},
                {"clock", ClockBody(st)},
                {"emails", CountRecords(st, "emails")},
                {"received_emails", CountRecords(st, "received-emails")},
                {"deliveries", st.deliveries.size()},
                {"timers", CountTimers(st)}};
  // Present only when there is something to report, so a reader must take its absence as none.
  if (!st.failedTimers.empty()) state["failed_timers"] = st.failedTimers;
  return Reply{200, std::move(state)};
}

std::optional<Reply> AddSeed(State& st, const ApiRequest&, json* body, ControlContext&) {
  // An empty string means success. On an error the function returns before MarkChanged, and
  // `changes` in the answer is read after it.
  std::string error = ApplySeed(st, *body, "seed");
  if (!error.empty()) return Invalid(error);
  MarkChanged(st);
  return Reply{200, {{"seeded", true}, {"changes", st.changes}}};
}

std::optional<Reply> ListEmailEvents(State& st, const ApiRequest& r, json*, ControlContext&) {
  const auto& s = r.segments;
  // Either family will do here, since received e-mails are looked up too; adding an event by hand
  // accepts only the "emails" family.
  if (!Find(st, FamilyNamed("emails"), s[1]) && !Find(st, FamilyNamed("received-emails"), s[1]))
    return NotFound("Email");
  return Reply{200, {{"object", "list"}, {"data", EventsOf(st, s[1])}}};
}

std::optional<Reply> AddEmailEvent(State& st, const ApiRequest& r, json* body, ControlContext&) {
  return AddManualEvent(st, r.segments[1], *body);
}

std::optional<Reply> ShowDeliveries(State& st, const ApiRequest& r, json*, ControlContext&) {
  return Reply{200, ListDeliveries(st, r.query)};
}

std::optional<Reply> ShowDelivery(State& st, const ApiRequest& r, json*, ControlContext&) {
  const auto& s = r.segments;
  json* delivery = st.deliveriesById.Find(st.deliveries, s[1]);
  if (!delivery) return NotFound("Delivery");
  // A copy, so that `request` is added to the answer alone and not to the stored delivery.
  json shown = *delivery;
  shown["request"] = LastRequest(st, *delivery);
  return Reply{200, std::move(shown)};
}

std::optional<Reply> RetryDelivery(State& st, const ApiRequest& r, json*, ControlContext&) {
  const auto& s = r.segments;
  // A false result is taken to mean that no such delivery exists. The attempt is only queued,
  // hence 202 and not its outcome.
  if (!QueueAttempt(st, s[1], true)) return NotFound("Delivery");
  return Reply{202, {{"object", "delivery"}, {"id", s[1]}, {"queued", true}}};
}

std::optional<Reply> ReplayDelivery(State& st, const ApiRequest& r, json* body, ControlContext&) {
  const auto& s = r.segments;
  if (auto bad = CheckMembers(st, kReplayBody, *body, kOnCreate)) return *bad;
  // The variant carries either the refusal, passed on unchanged, or the body of the 202. Without
  // `data` in the request an empty object is handed over.
  std::variant<json, Reply> replay = QueueReplay(st, s[1], body->value("data", json::object()));
  if (Reply* refused = std::get_if<Reply>(&replay)) return std::move(*refused);
  return Reply{202, std::move(std::get<json>(replay))};
}

std::optional<Reply> RetryWebhook(State& st, const ApiRequest& r, json*, ControlContext&) {
  return RetryFailed(st, r.segments[1]);
}

std::optional<Reply> EnableWebhook(State& st, const ApiRequest& r, json*, ControlContext&) {
  return SetWebhookStatus(st, r.segments[1], "enabled");
}

std::optional<Reply> DisableWebhook(State& st, const ApiRequest& r, json*, ControlContext&) {
  return SetWebhookStatus(st, r.segments[1], "disabled");
}

std::optional<Reply> ReceiveInbound(State& st, const ApiRequest&, json* body, ControlContext&) {
  return ReceiveEmail(st, *body);
}

std::optional<Reply> VerifyNow(State& st, const ApiRequest& r, json*, ControlContext&) {
  return VerifyDomainNow(st, r.segments[1]);
}

std::optional<Reply> DownloadAttachment(State& st, const ApiRequest& r, json*, ControlContext& context) {
  // Segments are counted after "_sandbox", so for /_sandbox/attachments/:family/:emailId/:id the
  // literal is s[0], the family s[1], the e-mail s[2] and the attachment s[3]. A change to the
  // pattern in the route table must be matched here.
  const auto& s = r.segments;
  auto found = AttachmentContent(st, s[1], s[2], s[3]);
  if (!found) return NotFound("Attachment");
  context.raw = true;
  context.bytes = DecodeBase64(found->second).value_or("");  // checked when it was stored
  context.contentType = found->first.value("content_type", "application/octet-stream");
  // The type and the bytes are the application's: a text/html attachment opened from the inbox
  // must not run as a page of the sandbox's own origin.
  context.headers = {{"Content-Disposition", "attachment"},
                     {"Content-Security-Policy", "default-src 'none'; sandbox"},
                     {"X-Content-Type-Options", "nosniff"}};
  // The bytes, type and headers leave through `context`; the reply itself supplies only the
  // status, with a null body.
  return Reply{200, json()};
}

}  // namespace kestro::sandbox
