// Sent e-mails (single, batch, scheduled, canceled), their attachments, and received mail.
#include <functional>
#include <regex>

#include "base64.h"
#include "clock.h"
#include "events.h"
#include "html_text.h"
#include "records.h"
#include "routes.h"
#include "wait.h"

namespace kestro::sandbox {

namespace {

// Counted for each field on its own, as AddressesProblem sees one field's value at a time.
constexpr size_t kMaxRecipients = 50;
constexpr size_t kMaxBatch = 100;

// "user@example.com" or "Name <user@example.com>".
bool WellFormedAddress(const json& address) {
  // Compiled once, on first use. The domain needs at least one dot, so "bo@localhost" is refused.
  static const std::regex bare(R"([^\s@<>(),;:"\[\]]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)");
  static const std::regex named(R"([^<>]*<([^\s@<>(),;:"\[\]]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)>\s*)");
  if (!address.is_string()) return false;
  const std::string text = address;
  return std::regex_match(text, bare) || std::regex_match(text, named);
}

// Lets the callers treat a lone value and an array alike. A lone value becomes a list of one,
// whatever its type; WellFormedAddress is what refuses a value that is no string.
std::vector<json> Addresses(const json& value) {
  if (value.is_array()) return value.get<std::vector<json>>();
  return {value};
}

// The size of an attachment's content, which CheckMembers found to be base64.
size_t DecodedSize(const std::string& content) {
  // Four characters carry three bytes, less one for each "=": "aGk=" is 4 / 4 * 3 - 1 = 2 bytes.
  // This counts on padded content, whose length is a multiple of four.
  size_t padding = content.ends_with("==") ? 2 : content.ends_with("=") ? 1 : 0;
  return content.size() / 4 * 3 - padding;
}

// The members every e-mail needs, sent or received.
std::optional<Reply> CheckEnvelope(const State& st, const json& email) {
  // First of the checks, because the lookups by member name below need an object.
  if (!email.is_object()) return Invalid("Each e-mail must be a JSON object.");
  for (const char* member : {"from", "to", "subject"})
    if (!email.contains(member) || email[member].is_null())
      return Fail(422, "missing_required_field", "Missing `" + std::string(member) + "` field.");
  if (auto problem = AddressesProblem(st, email["from"], "from")) return Invalid(*problem);
  // An empty list has no bad address for AddressesProblem to find, so it is caught here and
  // reported like a missing `to`.
  if (Addresses(email["to"]).empty()) return Fail(422, "missing_required_field", "Missing `to` field.");
  if (auto problem = AddressesProblem(st, email["to"], "to")) return Invalid(*problem);
  return std::nullopt;
}

// What sending by the API, in a batch and by SMTP have in common. It has to run before StoreEmail,
// which makes no checks of its own and uses the parsed schedule without testing it.
std::optional<Reply> CheckEmail(State& st, json& email) {
  if (auto bad = CheckEnvelope(st, email)) return bad;
  if (auto bad = CheckMembers(st, FamilyNamed("emails").members, email, kOnCreate)) return bad;
  if (email.contains("template")) {
    if (email.contains("html") || email.contains("text"))
      return Invalid("The `template` field cannot be combined with `html` or `text`.");
    const json& tpl = email["template"];
    if (!tpl.is_object() || !tpl.contains("id") || !tpl["id"].is_string())
      return Invalid("The `template` field needs an `id` string.");
    // Looked up now so that an unknown template fails the request, before an e-mail is stored.
    if (!Find(st, FamilyNamed("templates"), tpl["id"])) return NotFound("Template");
  }
  return CheckSender(st, email["from"]);
}

// `finish` adds what the door the e-mail came by knows of it, before anything sees the record.
json StoreEmail(State& st, const json& body, const std::function<void(json&)>& finish = {}) {
  json record = NewRecord(FamilyNamed("emails"), st);
  json fields = body;
  // The content of the attachments is kept apart from the record, as blobs; the record gets only
  // the descriptions that StoreAttachments returns.
  fields.erase("attachments");
  Merge(record, fields);
  // Events copy `to` from the record, so from here on their readers find a list even when one
  // address was given as a string.
  if (record["to"].is_string()) record["to"] = json::array({record["to"]});
  // As the platform does, so that the receiving side has a text part to show.
  if (record.contains("html") && record["html"].is_string() && !record.contains("text"))
    record["text"] = TextFromHtml(record["html"].get<std::string>());
  // The due time in milliseconds stands beside the time as the caller wrote it. AcceptEmail goes
  // by whether this member is there: with it the e-mail waits for a timer, without it the e-mail
  // is sent at once.
  if (body.contains("scheduledAt")) record["scheduled_due"] = *ScheduleOf(st, body["scheduledAt"]);
  record["attachments"] =
      StoreAttachments(st, "emails", record["id"], body.value("attachments", json::array()));
  if (finish) finish(record);
  // Copied before the record is moved into the store on the next line.
  std::string id = record["id"];
  json& stored = AddRecord(st, "emails", std::move(record));
  // Comes last because it can add events and queue webhook deliveries, which must find the e-mail
  // stored and complete.
  AcceptEmail(st, stored);
  return {{"id", id}};
}

}  // namespace

std::optional<std::string> AddressesProblem(const State&, const json& value, const std::string& path) {
  std::vector<json> list = Addresses(value);
  if (list.size() > kMaxRecipients)
    return "Too many recipients in `" + path + "`: at most " + std::to_string(kMaxRecipients) +
           " are allowed.";
  for (const json& address : list)
    if (!WellFormedAddress(address))
      return "Invalid `" + path +
             "` field. The email address needs to follow the `email@example.com` or `Name "
             "<email@example.com>` format.";
  return std::nullopt;
}

std::optional<std::string> Base64Problem(const State&, const json& value, const std::string& path) {
  // The value must already be known to be a string: `get_ref` throws on any other type.
  if (DecodeBase64(value.get_ref<const std::string&>())) return std::nullopt;
  return "The `" + path + "` field must be base64.";
}

// Where a stored file of an e-mail is downloaded; an account's links name it, as a browser sends no key.
std::string DownloadUrl(const State& st, const std::string& family, const std::string& emailId,
                        const std::string& id) {
  return st.baseUrl + "/_sandbox/attachments/" + family + "/" + emailId + "/" + id +
         (st.account.empty() ? "" : "?account=" + st.account);
}

// Stores each content as a blob under the attachment's id and returns the descriptions in the
// order given, which SendSmtpEmail relies on. Putting them on the e-mail is left to the caller.
json StoreAttachments(State& st, const std::string& family, const std::string& emailId, const json& given) {
  json attachments = json::array();
  for (const json& a : given) {
    std::string content = a.value("content", "");
    std::string id = NewId();
    attachments.push_back(
        {{"object", "attachment"},
         {"id", id},
         {"filename", a.value("filename", "attachment")},
         {"content_type", a.value("content_type", a.value("contentType", "application/octet-stream"))},
         {"content_disposition", "attachment"},
         {"size", DecodedSize(content)},
         {"download_url", DownloadUrl(st, family, emailId, id)}});
    // The blob holds the base64 text as it was given, while `size` above counts the decoded bytes.
    PutBlob(st, id, content);
  }
  return attachments;
}

// Gives an attachment's description with its content, still in base64. A description whose blob is
// gone comes back with empty content; no value means that the e-mail or the attachment was not
// found.
std::optional<std::pair<json, std::string>> AttachmentContent(State& st, const std::string& family,
                                                              const std::string& emailId,
                                                              const std::string& attachmentId) {
  if (family != "emails" && family != "received-emails") return std::nullopt;
  json* email = Find(st, FamilyNamed(family), emailId);
  if (!email) return std::nullopt;
  for (const json& a : email->value("attachments", json::array()))
    if (a["id"] == attachmentId) return std::pair{a, BlobOf(st, attachmentId).value_or("")};
  // The message an SMTP e-mail came as is not among its attachments, so it is looked for
  // separately, by the same kind of id.
  if (email->contains("raw") && (*email)["raw"].value("id", "") == attachmentId)
    return std::pair{(*email)["raw"], BlobOf(st, attachmentId).value_or("")};
  return std::nullopt;
}

Reply SendSmtpEmail(State& st, json body, const std::string& raw) {
  // What the API's attachments do not hold is set aside, and put on the stored ones afterwards.
  std::vector<json> extras;
  if (body.contains("attachments"))
    for (json& a : body["attachments"]) {
      json extra = json::object();
      for (const char* name : {"content_id", "inline"})
        if (a.contains(name)) {
          extra[name] = a[name];
          a.erase(name);
        }
      // Added even when empty, so that extras[i] belongs to attachment i. With only the second of
      // two inline, the list is {} and {"inline": true}.
      extras.push_back(std::move(extra));
    }
  if (auto bad = CheckEmail(st, body)) return *bad;
  json stored = StoreEmail(st, body, [&](json& record) {
    record["source"] = "smtp";
    json& attachments = record["attachments"];
    for (size_t i = 0; i < attachments.size() && i < extras.size(); ++i) {
      if (extras[i].contains("content_id")) attachments[i]["content_id"] = extras[i]["content_id"];
      if (extras[i].value("inline", false)) attachments[i]["content_disposition"] = "inline";
    }
    // The message as it came, downloaded from the inbox as an attachment is; its blob is kept in
    // the data folder as attachments' are.
    const std::string rawId = NewId();
    // Encoded because AttachmentContent hands out blobs as base64. The `size` below is that of the
    // message itself, before encoding.
    PutBlob(st, rawId, EncodeBase64(raw));
    record["raw"] = {{"id", rawId},
                     {"filename", "message.eml"},
                     {"content_type", "message/rfc822"},
                     {"size", raw.size()},
                     {"download_url", DownloadUrl(st, "emails", record["id"].get<std::string>(), rawId)}};
  });
  return {200, std::move(stored)};
}

Reply SendEmail(State& st, Call& c) {
  if (auto bad = CheckEmail(st, c.body)) return *bad;
  return {200, StoreEmail(st, c.body)};
}

Reply SendBatch(State& st, Call& c) {
  if (!c.body.contains("emails") || !c.body["emails"].is_array())
    return Invalid("The `emails` field must be an array of e-mails.");
  json& emails = c.body["emails"];
  if (emails.size() > kMaxBatch)
    return Invalid("A batch holds at most " + std::to_string(kMaxBatch) + " e-mails.");
  // All or nothing: a batch with one bad e-mail sends none, so every one is checked first.
  for (size_t i = 0; i < emails.size(); ++i) {
    const std::string place = "emails[" + std::to_string(i) + "]";
    // CheckEmail names members as if its e-mail stood alone. The entries it adds from this point
    // on are the ones that get the e-mail's place in front, so `x` in the third e-mail becomes
    // `emails[2].x`; entries of earlier e-mails already have theirs.
    size_t known = st.unknownMembers.size();
    if (auto bad = CheckEmail(st, emails[i])) {
      bad->body["message"] = place + ": " + bad->body["message"].get<std::string>();
      return *bad;
    }
    for (size_t k = known; k < st.unknownMembers.size(); ++k)
      st.unknownMembers[k].path = place + "." + st.unknownMembers[k].path;
  }
  // The batch's own members are checked outside the loop, so what this notes gets no e-mail's
  // place in front. It still comes before the first StoreEmail, to keep the batch all or nothing.
  if (auto bad = CheckMembers(st, kBatchBody, c.body, kOnCreate)) return *bad;
  json data = json::array();
  for (const json& email : emails) data.push_back(StoreEmail(st, email));
  return {200, {{"data", std::move(data)}}};
}

Reply UpdateEmail(State& st, Call& c) {
  json* email = Find(st, c.family, c.last());
  if (!email) return NotFound("Email");
  // The state comes first: a delivered e-mail cannot be rescheduled, to whatever time.
  if (c.body.contains("scheduledAt") && (*email)["last_event"] != "scheduled")
    return WrongStatus("e-mail", "rescheduled", (*email)["last_event"]);
  if (auto bad = CheckMembers(st, c.family.members, c.body, kOnUpdate)) return *bad;
  if (c.body.contains("scheduledAt")) {
    // Parsed before the record is touched, so a time that cannot be read leaves the old schedule
    // in force.
    auto due = ScheduleOf(st, c.body["scheduledAt"]);
    if (!due) return UnreadableSchedule();
    (*email)["scheduled_at"] = c.body["scheduledAt"];
    (*email)["scheduled_due"] = *due;
    TouchRecord(st, *email);
    // Adds a timer for the new time and leaves the old one in place. Moved from 1,000 to 5,000,
    // the e-mail is still visited at 1,000, but its `scheduled_due` no longer equals that timer's
    // time, so nothing is sent until 5,000.
    AcceptEmail(st, *email);
  }
  return {200, {{"object", "email"}, {"id", (*email)["id"]}}};
}

Reply CancelEmail(State& st, Call& c) {
  json* email = Find(st, c.family, c.last());
  if (!email) return NotFound("Email");
  if ((*email)["last_event"] != "scheduled") return WrongStatus("e-mail", "canceled", (*email)["last_event"]);
  // The event sets `last_event` to "canceled", and that is what stops the sending: the timer still
  // falls due but sends only an e-mail that is "scheduled". A second cancel is refused for the
  // same reason.
  AddEvent(st, *email, "email.canceled", SandboxNowMs(st));
  return {200, {{"object", "email"}, {"id", (*email)["id"]}}};
}

Reply ListAttachments(State& st, Call& c) {
  // The first parameter of the route is the e-mail's id; in GetAttachment the last one is the
  // attachment's.
  json* email = Find(st, c.family, c.params.front());
  if (!email) return NotFound("Email");
  return Page(email->value("attachments", json::array()).get<std::vector<json>>(), c.request);
}

// Answers with the description only; the content is fetched through its `download_url`.
Reply GetAttachment(State& st, Call& c) {
  json* email = Find(st, c.family, c.params.front());
  if (!email) return NotFound("Email");
  for (const json& a : email->value("attachments", json::array()))
    if (a["id"] == c.last()) return {200, a};
  return NotFound("Attachment");
}

// Takes mail in from outside, so CheckSender is not asked and a strict policy does not ask for a
// verified sender domain.
Reply ReceiveEmail(State& st, json body) {
  // Must come first: it turns away a body that is no object, on which `value` below would throw.
  if (auto bad = CheckEnvelope(st, body)) return *bad;
  const json attachments = body.value("attachments", json::array());
  if (!attachments.is_array()) return Invalid("The `attachments` field must be an array.");
  for (const json& a : attachments)
    if (!a.is_object() || !a.contains("filename") || !a["filename"].is_string() || !a.contains("content") ||
        !a["content"].is_string())
      return Invalid("Each attachment needs a `filename` and a base64 `content`.");
  if (auto bad = CheckMembers(st, FamilyNamed("received-emails").members, body, kOnCreate)) return *bad;
  json email = NewRecord(FamilyNamed("received-emails"), st);
  // Built member by member rather than merged from the body: `cc`, `bcc` and `reply_to` are stored
  // empty even if the body has them.
  email.update({{"from", body["from"]},
                {"to", Addresses(body["to"])},
                {"cc", json::array()},
                {"bcc", json::array()},
                {"reply_to", json::array()},
                {"subject", body["subject"]},
                {"html", body.value("html", json())},
                {"text", body.value("text", json())},
                {"headers", body.value("headers", json::object())},
                {"message_id", "<" + NewId() + "@sandbox.invalid>"}});
  email["attachments"] = StoreAttachments(st, "received-emails", email["id"], attachments);
  // AcceptEmail does this for sent mail. Received mail does not go through it, as it has nothing
  // to send or schedule.
  NoteEmail(st, email["id"]);
  // The attachments and the id are copied here because the record is moved away below. AddEvent
  // does not take attachments from the e-mail itself, so the event gets them as an extra, without
  // their content.
  json extra = {{"attachments", email["attachments"]}};
  const json id = email["id"];
  json& stored = AddRecord(st, "received-emails", std::move(email));
  AddEvent(st, stored, "email.received", SandboxNowMs(st), extra);
  return {200, {{"object", "received_email"}, {"id", id}}};
}

}  // namespace kestro::sandbox
