#include "api.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

namespace kestro::sandbox {

using json = nlohmann::json;

namespace {

// Our own answers may quote stored text that came from a client; never let a stray byte
// turn an answer into an exception.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) std::abort();
  return bytes;
}

std::string NewId() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[(b[i] >> 4) & 0xf];
    id += hex[b[i] & 0xf];
  }
  return id;
}

// A secret in a form that survives copy and paste: letters and digits only.
std::string NewSecret(size_t length) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string secret;
  for (unsigned char c : RandomBytes(length)) secret += alphabet[c % 62];
  return secret;
}

std::string Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

// Requests name members in camelCase, answers in snake_case, as the platform does.
std::string Snake(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

struct Reply {
  int status = 200;
  json body;
};

Reply Fail(int status, const std::string& name, const std::string& message) {
  return {status, json::parse(ErrorBody(status, name, message))};
}
Reply NotFound(const std::string& what) { return Fail(404, "not_found", what + " not found"); }
Reply Invalid(const std::string& message) { return Fail(422, "validation_error", message); }

// A resource family: one collection that the generic handlers create, list, fetch, update and delete.
struct Family {
  std::string_view name;                   // store key
  std::string_view object;                 // the "object" member of its records
  std::vector<std::string_view> required;  // members a create must carry
  std::string_view alt_key;                // a stored member that addresses an item as well as its id; unique
  std::string_view unique;                 // a stored member no two items may share
};

const Family kFamilies[] = {
    {"emails", "email", {"from", "to", "subject"}, "", ""},
    {"received-emails", "received_email", {}, "", ""},
    {"broadcasts", "broadcast", {"segmentId", "from", "subject"}, "", ""},
    {"contacts", "contact", {"email"}, "email", ""},
    {"contact-properties", "contact_property", {"key", "type"}, "", "key"},
    {"segments", "segment", {"name"}, "", ""},
    {"audiences", "audience", {"name"}, "", ""},
    {"topics", "topic", {"name", "defaultSubscription"}, "", ""},
    {"domains", "domain", {"name"}, "", "name"},
    {"templates", "template", {"name", "html"}, "alias", ""},
    {"webhooks", "webhook", {"endpoint", "events"}, "", ""},
    {"api-keys", "api_key", {"name"}, "", ""},
};

const Family& FamilyNamed(std::string_view name) {
  for (const Family& f : kFamilies)
    if (f.name == name) return f;
  std::abort();  // the route table names a family that does not exist
}

}  // namespace

struct Api::State {
  std::mutex mu;
  std::map<std::string_view, std::vector<json>> items;                      // family -> records, oldest first
  std::map<std::string, std::set<std::string>> members;                     // segment id -> contact ids
  std::map<std::string, std::map<std::string, std::string>> subscriptions;  // contact -> topic -> choice
  struct Remembered {
    std::chrono::steady_clock::time_point at;
    Reply reply;
  };
  std::map<std::string, Remembered> idempotent;  // path + key -> first answer
};

namespace {

using State = Api::State;

// One matched request, as the handlers see it.
struct Call {
  const ApiRequest& request;
  const Family& family;
  std::vector<std::string> params;  // path parameters in path order
  json body;                        // always an object
  const std::string& last() const { return params.back(); }
};

json* Find(State& st, const Family& family, const std::string& ref) {
  for (json& item : st.items[family.name])
    if (item["id"] == ref) return &item;
  if (!family.alt_key.empty())
    for (json& item : st.items[family.name]) {
      auto it = item.find(family.alt_key);
      if (it != item.end() && it->is_string() && *it == ref) return &item;
    }
  return nullptr;
}

std::string Title(const Family& family) {
  std::string t(family.object);
  std::replace(t.begin(), t.end(), '_', ' ');
  t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

// Cursor pagination over items given newest first.
Reply Page(const std::vector<json>& items, const ApiRequest& request) {
  const auto& q = request.query;
  size_t limit = 20;
  if (auto it = q.find("limit"); it != q.end()) {
    const std::string& text = it->second;
    bool digits = !text.empty() && text.size() < 10 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(text) == 0)
      return Invalid("The `limit` parameter must be a whole number between 1 and 100.");
    limit = std::min<size_t>(std::stoul(text), 100);  // larger pages are cut, not refused
  }
  auto after = q.find("after");
  auto before = q.find("before");
  if (after != q.end() && before != q.end())
    return Invalid("The `after` and `before` parameters cannot be used together.");
  auto index = [&](const std::string& id) -> std::optional<size_t> {
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i]["id"] == id) return i;
    return std::nullopt;
  };
  size_t begin = 0, end = items.size();
  bool has_more;
  if (after != q.end()) {
    auto i = index(after->second);
    if (!i) return Invalid("The cursor `" + after->second + "` does not name an item of this list.");
    begin = *i + 1;
    end = std::min(items.size(), begin + limit);
    has_more = end < items.size();
  } else if (before != q.end()) {
    auto i = index(before->second);
    if (!i) return Invalid("The cursor `" + before->second + "` does not name an item of this list.");
    end = *i;
    begin = end > limit ? end - limit : 0;
    has_more = begin > 0;
  } else {
    end = std::min(items.size(), limit);
    has_more = end < items.size();
  }
  json data = json::array();
  for (size_t i = begin; i < end; ++i) data.push_back(items[i]);
  return {200, {{"object", "list"}, {"has_more", has_more}, {"data", std::move(data)}}};
}

std::vector<json> NewestFirst(const std::vector<json>& items) { return {items.rbegin(), items.rend()}; }

std::optional<Reply> MissingMember(const Family& family, const json& body) {
  for (std::string_view member : family.required)
    if (!body.contains(member) || body[std::string(member)].is_null())
      return Invalid("Missing `" + std::string(member) + "` field.");
  return std::nullopt;
}

// Copies request members into a record under their answer names.
void Merge(json& record, const json& body) {
  for (auto& [key, value] : body.items()) {
    if (key == "id" || key == "object" || key == "created_at") continue;
    record[Snake(key)] = value;
  }
}

// Refuses a record that would share its alternative key or unique member with another item.
std::optional<Reply> Clash(State& st, const Family& family, const json& record) {
  for (std::string_view key : {family.alt_key, family.unique}) {
    if (key.empty() || !record.contains(key) || record[std::string(key)].is_null()) continue;
    for (const json& other : st.items[family.name])
      if (other["id"] != record["id"] && other.value(std::string(key), json()) == record[std::string(key)])
        return Fail(
            409, "conflict",
            "A " + std::string(family.object) + " with this " + std::string(key) + " already exists.");
  }
  return std::nullopt;
}

json NewRecord(const Family& family) {
  return {{"object", family.object}, {"id", NewId()}, {"created_at", Now()}};
}

json DnsRecords(const std::string& domain, const std::string& region) {
  auto record = [](const char* kind, const char* type, std::string name, std::string value) {
    return json{{"record", kind},          {"type", type},
                {"name", std::move(name)}, {"value", std::move(value)},
                {"ttl", "Auto"},           {"status", "not_started"}};
  };
  json records = json::array();
  records.push_back(record("SPF", "MX", "send", "feedback-smtp." + region + ".sandbox.invalid"));
  records.push_back(record("SPF", "TXT", "send", "v=spf1 include:spf.sandbox.invalid ~all"));
  records.push_back(
      record("DKIM", "TXT", "kestro._domainkey", "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GN" + NewSecret(40)));
  records.back()["name"] = "kestro._domainkey." + domain;
  return records;
}

// Fills what the platform decides itself when something is created; `reply` is the create answer.
void Complete(State& st, const Family& family, json& record, json& reply) {
  (void)st;
  if (family.name == "contacts") {
    if (!record.contains("unsubscribed")) record["unsubscribed"] = false;
  } else if (family.name == "broadcasts") {
    bool send = record.value("send", false);
    record.erase("send");
    record["status"] = !send ? "draft" : record.contains("scheduled_at") ? "scheduled" : "sent";
  } else if (family.name == "topics") {
    if (!record.contains("visibility")) record["visibility"] = "private";
  } else if (family.name == "domains") {
    if (!record.contains("region")) record["region"] = "us-east-1";
    record["status"] = "not_started";
    if (!record.contains("capabilities")) record["capabilities"] = json::object();
    record["capabilities"].emplace("sending", "enabled");
    record["capabilities"].emplace("receiving", "disabled");
    record["records"] =
        DnsRecords(record.value("name", ""),
                   record["region"].is_string() ? record["region"].get<std::string>() : "us-east-1");
    reply["name"] = record["name"];
    reply["status"] = record["status"];
    reply["records"] = record["records"];
  } else if (family.name == "templates") {
    record["status"] = "draft";
    record["published_at"] = nullptr;
  } else if (family.name == "webhooks") {
    record["status"] = "enabled";
    record["signing_secret"] = "whsec_" + NewSecret(32);
    reply["signing_secret"] = record["signing_secret"];
  } else if (family.name == "api-keys") {
    if (!record.contains("permission")) record["permission"] = "full_access";
    // The token exists only in this answer: the platform keeps no copy it could show again.
    reply["token"] = "ks_" + NewSecret(32);
  } else if (family.name == "segments" || family.name == "audiences") {
    reply["name"] = record["name"];
  }
}

// Forgets the links that pointed at a deleted item.
void Unlink(State& st, const Family& family, const std::string& id) {
  if (family.name == "segments") {
    st.members.erase(id);
  } else if (family.name == "contacts") {
    for (auto& [segment, contacts] : st.members) contacts.erase(id);
    st.subscriptions.erase(id);
  } else if (family.name == "topics") {
    for (auto& [contact, topics] : st.subscriptions) topics.erase(id);
  }
}

// ---- Generic handlers of a resource family ----

Reply List(State& st, Call& c) { return Page(NewestFirst(st.items[c.family.name]), c.request); }

Reply Create(State& st, Call& c) {
  if (auto missing = MissingMember(c.family, c.body)) return *missing;
  json record = NewRecord(c.family);
  Merge(record, c.body);
  if (auto clash = Clash(st, c.family, record)) return *clash;
  json reply = {{"object", c.family.object}, {"id", record["id"]}};
  Complete(st, c.family, record, reply);
  st.items[c.family.name].push_back(std::move(record));
  return {200, std::move(reply)};
}

Reply Get(State& st, Call& c) {
  json* item = Find(st, c.family, c.last());
  if (!item) return NotFound(Title(c.family));
  return {200, *item};
}

Reply Update(State& st, Call& c) {
  json* item = Find(st, c.family, c.last());
  if (!item) return NotFound(Title(c.family));
  json updated = *item;
  Merge(updated, c.body);
  if (auto clash = Clash(st, c.family, updated)) return *clash;
  updated["updated_at"] = Now();
  *item = std::move(updated);
  return {200, {{"object", c.family.object}, {"id", (*item)["id"]}}};
}

Reply Delete(State& st, Call& c) {
  json* item = Find(st, c.family, c.last());
  if (!item) return NotFound(Title(c.family));
  std::string id = (*item)["id"];
  auto& items = st.items[c.family.name];
  items.erase(items.begin() + (item - items.data()));
  Unlink(st, c.family, id);
  return {200, {{"object", c.family.object}, {"id", id}, {"deleted", true}}};
}

// ---- E-mails ----

std::optional<Reply> CheckEmail(const json& email) {
  if (!email.is_object()) return Invalid("Each e-mail must be a JSON object.");
  return MissingMember(FamilyNamed("emails"), email);
}

json StoreEmail(State& st, const json& body) {
  json record = NewRecord(FamilyNamed("emails"));
  Merge(record, body);
  if (record["to"].is_string()) record["to"] = json::array({record["to"]});
  record["last_event"] = record.contains("scheduled_at") ? "scheduled" : "delivered";
  json attachments = json::array();
  if (body.contains("attachments") && body["attachments"].is_array())
    for (const json& a : body["attachments"]) {
      if (!a.is_object()) continue;
      std::string content = a.value("content", "");
      attachments.push_back({{"object", "attachment"},
                             {"id", NewId()},
                             {"filename", a.value("filename", "attachment")},
                             {"content_type", a.value("contentType", "application/octet-stream")},
                             {"size", content.size() / 4 * 3}});
    }
  record["attachments"] = std::move(attachments);
  std::string id = record["id"];
  st.items["emails"].push_back(std::move(record));
  return {{"id", id}};
}

Reply SendEmail(State& st, Call& c) {
  if (auto bad = CheckEmail(c.body)) return *bad;
  return {200, StoreEmail(st, c.body)};
}

Reply SendBatch(State& st, Call& c) {
  const json& emails = c.body.contains("emails") ? c.body["emails"] : json();
  if (!emails.is_array()) return Invalid("The `emails` field must be an array of e-mails.");
  if (emails.size() > 100) return Invalid("A batch holds at most 100 e-mails.");
  // All or nothing: a batch with one bad e-mail sends none.
  for (size_t i = 0; i < emails.size(); ++i)
    if (auto bad = CheckEmail(emails[i])) {
      bad->body["message"] = "emails[" + std::to_string(i) + "]: " + bad->body["message"].get<std::string>();
      return *bad;
    }
  json data = json::array();
  for (const json& email : emails) data.push_back(StoreEmail(st, email));
  return {200, {{"data", std::move(data)}}};
}

Reply UpdateEmail(State& st, Call& c) {
  json* email = Find(st, c.family, c.last());
  if (!email) return NotFound("Email");
  if (c.body.contains("scheduledAt")) {
    (*email)["scheduled_at"] = c.body["scheduledAt"];
    (*email)["last_event"] = "scheduled";
  }
  return {200, {{"object", "email"}, {"id", (*email)["id"]}}};
}

Reply CancelEmail(State& st, Call& c) {
  json* email = Find(st, c.family, c.last());
  if (!email) return NotFound("Email");
  (*email)["last_event"] = "canceled";
  return {200, {{"object", "email"}, {"id", (*email)["id"]}}};
}

Reply ListAttachments(State& st, Call& c) {
  json* email = Find(st, c.family, c.params.front());
  if (!email) return NotFound("Email");
  return Page(email->value("attachments", json::array()).get<std::vector<json>>(), c.request);
}

Reply GetAttachment(State& st, Call& c) {
  json* email = Find(st, c.family, c.params.front());
  if (!email) return NotFound("Email");
  for (const json& a : email->value("attachments", json::array()))
    if (a["id"] == c.last()) return {200, a};
  return NotFound("Attachment");
}

// ---- Contacts, their segments and topics ----

Reply ListContactsOrGet(State& st, Call& c) {
  // The same path lists the contacts of a segment and names a single contact.
  if (json* segment = Find(st, FamilyNamed("segments"), c.last())) {
    const auto& ids = st.members[(*segment)["id"].get<std::string>()];
    std::vector<json> contacts;
    for (const json& contact : NewestFirst(st.items["contacts"]))
      if (ids.count(contact["id"].get<std::string>())) contacts.push_back(contact);
    return Page(contacts, c.request);
  }
  if (json* contact = Find(st, c.family, c.last())) return {200, *contact};
  return NotFound("Segment");
}

Reply DeleteContact(State& st, Call& c) {
  // An address travels in the query; the path then holds a stand-in segment.
  if (auto email = c.request.query.find("email"); email != c.request.query.end())
    c.params.back() = email->second;
  return Delete(st, c);
}

Reply ListContactTopics(State& st, Call& c) {
  json* contact = Find(st, c.family, c.last());
  if (!contact) return NotFound("Contact");
  const auto& chosen = st.subscriptions[(*contact)["id"].get<std::string>()];
  std::vector<json> topics;
  for (const json& topic : NewestFirst(st.items["topics"])) {
    auto choice = chosen.find(topic["id"].get<std::string>());
    topics.push_back(
        {{"id", topic["id"]},
         {"name", topic.value("name", json())},
         {"description", topic.value("description", json())},
         {"subscription",
          choice != chosen.end() ? json(choice->second) : topic.value("default_subscription", json())}});
  }
  return Page(topics, c.request);
}

Reply UpdateContactTopics(State& st, Call& c) {
  json* contact = Find(st, c.family, c.last());
  if (!contact) return NotFound("Contact");
  const json& topics = c.body.contains("topics") ? c.body["topics"] : json();
  if (!topics.is_array()) return Invalid("The `topics` field must be an array.");
  for (const json& t : topics) {
    if (!t.is_object() || !t.contains("id") || !t["id"].is_string())
      return Invalid("Each topic needs an `id` string.");
    if (!Find(st, FamilyNamed("topics"), t["id"])) return NotFound("Topic");
    if (t.value("subscription", "") != "opt_in" && t.value("subscription", "") != "opt_out")
      return Invalid("The `subscription` field must be opt_in or opt_out.");
  }
  auto& chosen = st.subscriptions[(*contact)["id"].get<std::string>()];
  for (const json& t : topics) chosen[t["id"].get<std::string>()] = t["subscription"].get<std::string>();
  return {200, {{"id", (*contact)["id"]}}};
}

Reply ListContactSegments(State& st, Call& c) {
  json* contact = Find(st, c.family, c.last());
  if (!contact) return NotFound("Contact");
  std::vector<json> segments;
  for (const json& segment : NewestFirst(st.items["segments"]))
    if (st.members[segment["id"].get<std::string>()].count((*contact)["id"].get<std::string>()))
      segments.push_back(segment);
  return Page(segments, c.request);
}

Reply ChangeMembership(State& st, Call& c, bool add) {
  json* contact = Find(st, c.family, c.params.front());
  if (!contact) return NotFound("Contact");
  json* segment = Find(st, FamilyNamed("segments"), c.last());
  if (!segment) return NotFound("Segment");
  auto& ids = st.members[(*segment)["id"].get<std::string>()];
  std::string contact_id = (*contact)["id"];
  if (add) {
    ids.insert(contact_id);
    return {200, {{"id", (*segment)["id"]}}};
  }
  if (!ids.erase(contact_id)) return NotFound("Segment membership");
  return {200, {{"id", (*segment)["id"]}, {"deleted", true}}};
}
Reply AddToSegment(State& st, Call& c) { return ChangeMembership(st, c, true); }
Reply RemoveFromSegment(State& st, Call& c) { return ChangeMembership(st, c, false); }

// ---- Actions on single items ----

Reply SendBroadcast(State& st, Call& c) {
  json* broadcast = Find(st, c.family, c.last());
  if (!broadcast) return NotFound("Broadcast");
  if (c.body.contains("scheduledAt")) {
    (*broadcast)["scheduled_at"] = c.body["scheduledAt"];
    (*broadcast)["status"] = "scheduled";
  } else {
    (*broadcast)["sent_at"] = Now();
    (*broadcast)["status"] = "sent";
  }
  return {200, {{"id", (*broadcast)["id"]}}};
}

Reply VerifyDomain(State& st, Call& c) {
  json* domain = Find(st, c.family, c.last());
  if (!domain) return NotFound("Domain");
  (*domain)["status"] = "pending";
  for (json& r : (*domain)["records"]) r["status"] = "pending";
  return {200, {{"object", "domain"}, {"id", (*domain)["id"]}}};
}

Reply DuplicateTemplate(State& st, Call& c) {
  json* original = Find(st, c.family, c.last());
  if (!original) return NotFound("Template");
  json copy = *original;
  json fresh = NewRecord(c.family);
  copy["id"] = fresh["id"];
  copy["created_at"] = fresh["created_at"];
  copy.erase("updated_at");
  copy["alias"] = nullptr;  // an alias names one template only
  copy["status"] = "draft";
  copy["published_at"] = nullptr;
  st.items["templates"].push_back(copy);
  return {200, {{"object", "template"}, {"id", copy["id"]}}};
}

Reply PublishTemplate(State& st, Call& c) {
  json* tpl = Find(st, c.family, c.last());
  if (!tpl) return NotFound("Template");
  (*tpl)["status"] = "published";
  (*tpl)["published_at"] = Now();
  return {200, {{"object", "template"}, {"id", (*tpl)["id"]}}};
}

// ---- The endpoint table ----

using Handler = Reply (*)(State&, Call&);

struct Route {
  std::string_view method;
  std::string_view pattern;  // ":" marks a path parameter
  Handler handler;
  std::string_view family;
};

// The first matching row wins, so fixed words come before parameters at the same place.
const Route kRoutes[] = {
    {"POST", "/emails", SendEmail, "emails"},
    {"GET", "/emails", List, "emails"},
    {"POST", "/emails/batch", SendBatch, "emails"},
    {"GET", "/emails/receiving", List, "received-emails"},
    {"GET", "/emails/receiving/:id", Get, "received-emails"},
    {"GET", "/emails/receiving/:emailId/attachments", ListAttachments, "received-emails"},
    {"GET", "/emails/receiving/:emailId/attachments/:id", GetAttachment, "received-emails"},
    {"GET", "/emails/:id", Get, "emails"},
    {"PATCH", "/emails/:id", UpdateEmail, "emails"},
    {"POST", "/emails/:id/cancel", CancelEmail, "emails"},
    {"GET", "/emails/:emailId/attachments", ListAttachments, "emails"},
    {"GET", "/emails/:email_id/attachments/:id", GetAttachment, "emails"},

    {"GET", "/broadcasts", List, "broadcasts"},
    {"POST", "/broadcasts", Create, "broadcasts"},
    {"GET", "/broadcasts/:broadcastId", Get, "broadcasts"},
    {"PATCH", "/broadcasts/:id", Update, "broadcasts"},
    {"DELETE", "/broadcasts/:broadcastId", Delete, "broadcasts"},
    {"POST", "/broadcasts/:broadcastId/send", SendBroadcast, "broadcasts"},

    {"POST", "/contacts", Create, "contacts"},
    {"GET", "/contacts", List, "contacts"},
    {"GET", "/contacts/:segmentId", ListContactsOrGet, "contacts"},
    {"PATCH", "/contacts/:id", Update, "contacts"},
    {"DELETE", "/contacts/:id", DeleteContact, "contacts"},
    {"GET", "/contacts/:contact_id/topics", ListContactTopics, "contacts"},
    {"PATCH", "/contacts/:id/topics", UpdateContactTopics, "contacts"},
    {"GET", "/contacts/:id/segments", ListContactSegments, "contacts"},
    {"POST", "/contacts/:contactId/segments/:segmentId", AddToSegment, "contacts"},
    {"DELETE", "/contacts/:contactId/segments/:segmentId", RemoveFromSegment, "contacts"},

    {"GET", "/contact-properties", List, "contact-properties"},
    {"POST", "/contact-properties", Create, "contact-properties"},
    {"GET", "/contact-properties/:contactPropertyId", Get, "contact-properties"},
    {"PATCH", "/contact-properties/:contact_property_id", Update, "contact-properties"},
    {"DELETE", "/contact-properties/:contact_property_id", Delete, "contact-properties"},

    {"GET", "/segments", List, "segments"},
    {"POST", "/segments", Create, "segments"},
    {"GET", "/segments/:segmentId", Get, "segments"},
    {"DELETE", "/segments/:segmentId", Delete, "segments"},

    {"GET", "/audiences", List, "audiences"},
    {"POST", "/audiences", Create, "audiences"},
    {"GET", "/audiences/:audienceId", Get, "audiences"},
    {"DELETE", "/audiences/:audienceId", Delete, "audiences"},

    {"GET", "/topics", List, "topics"},
    {"POST", "/topics", Create, "topics"},
    {"GET", "/topics/:topicId", Get, "topics"},
    {"PATCH", "/topics/:topicId", Update, "topics"},
    {"DELETE", "/topics/:topicId", Delete, "topics"},

    {"GET", "/domains", List, "domains"},
    {"POST", "/domains", Create, "domains"},
    {"GET", "/domains/:domainId", Get, "domains"},
    {"PATCH", "/domains/:domainId", Update, "domains"},
    {"DELETE", "/domains/:domainId", Delete, "domains"},
    {"POST", "/domains/:domainId/verify", VerifyDomain, "domains"},

    {"GET", "/templates", List, "templates"},
    {"POST", "/templates", Create, "templates"},
    {"GET", "/templates/:id", Get, "templates"},
    {"PATCH", "/templates/:id", Update, "templates"},
    {"DELETE", "/templates/:id", Delete, "templates"},
    {"POST", "/templates/:id/duplicate", DuplicateTemplate, "templates"},
    {"POST", "/templates/:id/publish", PublishTemplate, "templates"},

    {"GET", "/webhooks", List, "webhooks"},
    {"POST", "/webhooks", Create, "webhooks"},
    {"GET", "/webhooks/:webhookId", Get, "webhooks"},
    {"PATCH", "/webhooks/:webhookId", Update, "webhooks"},
    {"DELETE", "/webhooks/:webhookId", Delete, "webhooks"},

    {"GET", "/api-keys", List, "api-keys"},
    {"POST", "/api-keys", Create, "api-keys"},
    {"DELETE", "/api-keys/:api_key_id", Delete, "api-keys"},
};

std::vector<std::string_view> SplitPattern(std::string_view pattern) {
  std::vector<std::string_view> parts;
  pattern.remove_prefix(1);
  while (true) {
    size_t slash = pattern.find('/');
    parts.push_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    pattern.remove_prefix(slash + 1);
  }
}

// Path parameters when the segments fit the pattern.
std::optional<std::vector<std::string>> Match(std::string_view pattern,
                                              const std::vector<std::string>& segments) {
  std::vector<std::string_view> parts = SplitPattern(pattern);
  if (parts.size() != segments.size()) return std::nullopt;
  std::vector<std::string> params;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].front() == ':') {
      if (segments[i].empty()) return std::nullopt;
      params.push_back(segments[i]);
    } else if (parts[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

void Seed(State& st) {
  json email = NewRecord(FamilyNamed("received-emails"));
  email.update(
      {{"from", "Ada Example <ada@example.com>"},
       {"to", {"inbox@sandbox.invalid"}},
       {"cc", json::array()},
       {"bcc", json::array()},
       {"reply_to", json::array()},
       {"subject", "Welcome to the sandbox"},
       {"text", "This message waits in every new sandbox so that the receiving commands have mail."},
       {"html", "<p>This message waits in every new sandbox so that the receiving commands have mail.</p>"},
       {"message_id", "<" + NewId() + "@example.com>"},
       {"attachments",
        {{{"object", "attachment"},
          {"id", NewId()},
          {"filename", "notes.txt"},
          {"content_type", "text/plain"},
          {"content_disposition", "attachment"},
          {"size", 42}}}}});
  st.items["received-emails"].push_back(std::move(email));
}

bool Idempotent(const ApiRequest& r) {
  return r.method == "POST" && !r.idempotency_key.empty() && !r.segments.empty() && r.segments.size() <= 2 &&
         r.segments[0] == "emails" && (r.segments.size() == 1 || r.segments[1] == "batch");
}

}  // namespace

std::string ErrorBody(int status, const std::string& name, const std::string& message) {
  return Dump({{"statusCode", status}, {"name", name}, {"message", message}});
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

Api::Api() : state_(std::make_unique<State>()) { Seed(*state_); }
Api::~Api() = default;

ApiAnswer Api::Handle(const ApiRequest& request) {
  const Route* route = nullptr;
  std::vector<std::string> params;
  bool other_method = false;
  for (const Route& r : kRoutes) {
    auto matched = Match(r.pattern, request.segments);
    if (!matched) continue;
    if (r.method != request.method) {
      other_method = true;
      continue;
    }
    route = &r;
    params = std::move(*matched);
    break;
  }
  if (!route) {
    return other_method
               ? ApiAnswer{405, ErrorBody(405, "method_not_allowed", "Method is not allowed.")}
               : ApiAnswer{404, ErrorBody(404, "not_found", "The requested endpoint does not exist.")};
  }

  json body = json::object();
  if ((request.method == "POST" || request.method == "PATCH") && !request.body.empty()) {
    try {
      body = json::parse(request.body);
    } catch (const json::parse_error& e) {
      return {422, ErrorBody(422, "validation_error", std::string("Invalid JSON body: ") + e.what())};
    }
    if (!body.is_object())
      return {422, ErrorBody(422, "validation_error", "The body must be a JSON object.")};
  }

  Call call{request, FamilyNamed(route->family), std::move(params), std::move(body)};
  std::lock_guard lock(state_->mu);
  std::string key;
  if (Idempotent(request)) {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(state_->idempotent,
                  [&](const auto& entry) { return now - entry.second.at > std::chrono::hours(24); });
    key = request.segments.back() + '\n' + request.idempotency_key;
    if (auto it = state_->idempotent.find(key); it != state_->idempotent.end())
      return {it->second.reply.status, Dump(it->second.reply.body)};
  }
  Reply reply = route->handler(*state_, call);
  // Only a success is remembered, so a refused send can be corrected and retried under the same key.
  if (!key.empty() && reply.status / 100 == 2)
    state_->idempotent[key] = {std::chrono::steady_clock::now(), reply};
  return {reply.status, Dump(reply.body)};
}

}  // namespace kestro::sandbox
