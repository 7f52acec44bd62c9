// Broadcasts: sending one now or at its scheduled time, as one e-mail per subscribed contact.
#include "clock.h"
#include "events.h"
#include "html_text.h"
#include "records.h"
#include "routes.h"

namespace kestro::sandbox {

namespace {

// Sends now, or keeps it until its time when the request names one.
std::optional<Reply> Dispatch(State& st, json& broadcast, const json& scheduledAt) {
  // The sender is checked before anything is written, so a refusal leaves the broadcast's status
  // as it was.
  if (auto bad = CheckSender(st, broadcast.value("from", json()))) return bad;
  if (scheduledAt.is_null()) {
    FireBroadcast(st, broadcast, SandboxNowMs(st));
    return std::nullopt;
  }
  auto due = ScheduleOf(st, scheduledAt);
  if (!due) return UnreadableSchedule();
  // The record keeps both the requested text and the millisecond time worked out from it; the
  // queued task carries the broadcast's id rather than a reference to the record.
  broadcast["scheduled_at"] = scheduledAt;
  broadcast["scheduled_due"] = *due;
  broadcast["status"] = "scheduled";
  TouchRecord(st, broadcast);
  ScheduleAt(st, *due, {{"kind", "send_broadcast"}, {"broadcast_id", broadcast["id"]}});
  return std::nullopt;
}

}  // namespace

// Marks the broadcast sent, then makes one e-mail per recipient. `atMs` stamps the broadcast and
// its e-mails alike, so they agree on the time whatever the clock says.
void FireBroadcast(State& st, json& broadcast, std::int64_t atMs) {
  broadcast["status"] = "sent";
  broadcast["sent_at"] = IsoTime(atMs);
  TouchRecord(st, broadcast);
  // `segment_id` wins over `audience_id` when the broadcast has both.
  std::string segment = broadcast.value("segment_id", broadcast.value("audience_id", ""));
  const auto& ids = st.members[segment];
  // Addresses of the segment's members, without those marked unsubscribed; a contact with no
  // `unsubscribed` member counts as subscribed.
  std::vector<json> recipients;
  for (const json& contact : AllRecords(st, "contacts"))
    if (ids.count(contact["id"].get<std::string>()) && !contact.value("unsubscribed", false))
      recipients.push_back(contact["email"]);
  for (const json& to : recipients) {
    json email = NewRecord(FamilyNamed("emails"), st);
    email["created_at"] = IsoTime(atMs);
    for (const char* member : {"from", "subject", "html", "text", "reply_to"})
      if (broadcast.contains(member)) email[member] = broadcast[member];
    // A plain text is derived from the HTML only when the broadcast has none of its own.
    if (email.contains("html") && email["html"].is_string() && !email.contains("text"))
      email["text"] = TextFromHtml(email["html"].get<std::string>());
    email["to"] = json::array({to});
    email["broadcast_id"] = broadcast["id"];
    email["attachments"] = json::array();
    AcceptEmail(st, AddRecord(st, "emails", std::move(email)));
  }
}

Reply CreateBroadcast(State& st, Call& c) {
  if (auto missing = MissingMember(c.family, c.body)) return *missing;
  if (auto bad = CheckMembers(st, c.family.members, c.body, kOnCreate)) return *bad;
  // Sender and schedule are checked before Create stores the record, so a refusal here leaves no
  // broadcast behind.
  if (c.body.value("send", false))
    if (auto bad = CheckSender(st, c.body.value("from", json()))) return *bad;
  json scheduledAt = c.body.value("scheduledAt", json());
  if (!scheduledAt.is_null() && !ScheduleOf(st, scheduledAt)) return UnreadableSchedule();
  Reply reply = Create(st, c);
  if (reply.status / 100 != 2) return reply;
  json* broadcast = Find(st, c.family, reply.body["id"]);
  // A draft stays put until SendBroadcast; with any other status it goes out now, or is queued
  // when `scheduledAt` was given.
  if ((*broadcast)["status"] != "draft") Dispatch(st, *broadcast, scheduledAt);
  return reply;
}

Reply SendBroadcast(State& st, Call& c) {
  json* broadcast = Find(st, c.family, c.last());
  if (!broadcast) return NotFound("Broadcast");
  // Only a draft can be sent, so a second send of the same broadcast, or one of a scheduled
  // broadcast, is refused.
  if ((*broadcast)["status"] != "draft") return WrongStatus("broadcast", "sent", (*broadcast)["status"]);
  if (auto bad = CheckMembers(st, kBroadcastSendBody, c.body, kOnCreate)) return *bad;
  if (auto bad = Dispatch(st, *broadcast, c.body.value("scheduledAt", json()))) return *bad;
  return {200, {{"id", (*broadcast)["id"]}}};
}

}  // namespace kestro::sandbox
