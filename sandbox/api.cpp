/*
 * Answers REST and control requests over one shared state, and keeps that state written and its
 * waiters told. A REST request is matched against a table, its body is parsed, and then, under the
 * state's mutex, due timers run, the handler acts, the state is saved and waiting threads are
 * notified. The timer thread, the control routes and the long waits share that mutex and the
 * `changed` condition variable, so a wait can see what any of them did. The generic handlers learn
 * how to treat a resource from its family descriptor, so most table rows need no code of their
 * own. Open comes before Start; Stop ends the deliveries, then the ticker, and saves a last time.
 */
#include "api.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ascii.h"
#include "clock.h"
#include "control_routes.h"
#include "crypto.h"
#include "delivery.h"
#include "events.h"
#include "json_input.h"
#include "records.h"
#include "routes.h"
#include "seed.h"
#include "storage.h"
#include "wait.h"

namespace kestro::sandbox {

namespace {

// Turns an object name into the words of an error message: "contact_property" becomes "Contact
// property". The name must not be empty and must begin with a lowercase ASCII letter, since the
// first character is shifted without a check.
std::string Title(const Family& family) {
  std::string t(family.object);
  std::replace(t.begin(), t.end(), '_', ' ');
  t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

}  // namespace

// The wording equals what ScheduleProblem gives for the path `scheduledAt`; keep the two texts in
// step.
Reply UnreadableSchedule() {
  return Invalid("The `scheduledAt` field must be an ISO 8601 date or a phrase such as \"in 1 hour\".");
}

// An empty result means that the value is good. The check goes through ScheduleOf, so it accepts
// exactly what the later conversion accepts.
std::optional<std::string> ScheduleProblem(const State& st, const json& value, const std::string& path) {
  if (ScheduleOf(st, value)) return std::nullopt;
  return "The `" + path + "` field must be an ISO 8601 date or a phrase such as \"in 1 hour\".";
}

// A value that is not a string gives the same empty result as one that cannot be parsed. "Now" is
// the sandbox clock, so a phrase such as "in 1 hour" follows sandbox time.
std::optional<std::int64_t> ScheduleOf(const State& st, const json& scheduledAt) {
  if (!scheduledAt.is_string()) return std::nullopt;
  return ParseSchedule(scheduledAt, SandboxNowMs(st));
}

// An explicit null counts as missing. Only the first missing member is named, in the order of the
// family's list.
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
    // Assignment replaces a value the record already holds, with null too, while members the body
    // leaves out stay. Update relies on both.
    record[Snake(key)] = value;
  }
}

// Refuses a record that would share its alternative key or unique member with another item.
json NewRecord(const Family& family, const State& st) {
  // Creation time comes from the sandbox clock, not the system's.
  return {{"object", family.object}, {"id", NewId()}, {"created_at", IsoTime(SandboxNowMs(st))}};
}

namespace {

// Must run before the record is stored or assigned. The record's own id goes along because on an
// update the stored item with that id usually holds the same value already.
std::optional<Reply> Clash(State& st, const Family& family, const json& record) {
  for (std::string_view key : {family.altKey, family.unique}) {
    // An empty key name means that the family has no such key. Absent, null and non-string values
    // are not compared.
    if (key.empty() || !record.contains(key) || record[std::string(key)].is_null()) continue;
    const json& value = record[std::string(key)];
    if (value.is_string() &&
        KeyTaken(st, family.name, value.get<std::string>(), record["id"].get<std::string>()))
      return Fail(409, "conflict",
                  "A " + std::string(family.object) + " with this " + std::string(key) + " already exists.");
  }
  return std::nullopt;
}

// Fills what the platform decides itself when something is created; `reply` is the create answer.
void Complete(State& st, const Family& family, json& record, json& reply) {
  (void)st;
  // Runs after Merge, so a `contains` test tells whether the request gave the member. Members set
  // without such a test, like the status of a domain or template, replace what the request said.
  if (family.name == "contacts") {
    if (!record.contains("unsubscribed")) record["unsubscribed"] = false;
  } else if (family.name == "broadcasts") {
    // `send` is an instruction rather than a property, so it is read and then dropped from the
    // record.
    bool send = record.value("send", false);
    record.erase("send");
    // With send true and a scheduled_at the status is "scheduled"; with send true alone it is
    // "sent"; without send it is "draft", even when scheduled_at is given.
    record["status"] = !send ? "draft" : record.contains("scheduled_at") ? "scheduled" : "sent";
  } else if (family.name == "topics") {
    if (!record.contains("visibility")) record["visibility"] = "private";
  } else if (family.name == "domains") {
    if (!record.contains("region")) record["region"] = "us-east-1";
    record["status"] = "not_started";
    if (!record.contains("capabilities")) record["capabilities"] = json::object();
    // emplace leaves an existing key alone: a request with only {"receiving": "enabled"} keeps
    // that value and gains "sending": "enabled".
    record["capabilities"].emplace("sending", "enabled");
    record["capabilities"].emplace("receiving", "disabled");
    // Built last because it needs the region's default. A region that is not a string falls back
    // to "us-east-1" for the records.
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
    if (!record.contains("status")) record["status"] = "enabled";
    // A seed or a test may fix the secret, so that the application's tests hold it beforehand.
    if (!record.contains("signing_secret")) record["signing_secret"] = "whsec_" + NewSecret(32);
    // Copied after the default is set, so the answer shows the secret whether it was given or
    // generated.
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
  // Members are kept per segment and subscriptions per contact. Deleting a segment therefore drops
  // one entry, while deleting a contact or a topic has to search every entry for its id. Touch is
  // called only where something was erased, so untouched entries are not marked as changed.
  if (family.name == "segments") {
    if (st.members.erase(id)) Touch(st, Part::kMembers, id);
  } else if (family.name == "contacts") {
    for (auto& [segment, contacts] : st.members)
      if (contacts.erase(id)) Touch(st, Part::kMembers, segment);
    if (st.subscriptions.erase(id)) Touch(st, Part::kSubscriptions, id);
  } else if (family.name == "topics") {
    for (auto& [contact, topics] : st.subscriptions)
      if (topics.erase(id)) Touch(st, Part::kSubscriptions, contact);
  }
}

}  // namespace

// ---- Generic handlers of a resource family ----

// Newest first, read from the family's index from the cursor's place: a page costs what it
// shows, not what the family holds.
Reply List(State& st, Call& c) {
  auto page = ReadPaging(c.request);
  if (Reply* refused = std::get_if<Reply>(&page)) return *refused;
  const Paging& p = std::get<Paging>(page);
  // One item more than the page is asked for, only to learn whether more exist: with a limit of
  // 20, a 21st item sets has_more and is then dropped.
  RecordRange range{.limit = p.limit + 1};
  if (p.cursor) {
    // The comma operator runs Flush first, because PosOf asks the database and would otherwise
    // miss records whose changes are still only in memory.
    std::optional<std::int64_t> at = (Flush(st, c.family.name), st.db->PosOf(c.family.name, *p.cursor));
    if (!at) return Invalid("The cursor `" + *p.cursor + "` does not name an item of this list.");
    range.from = at;
    if (p.before) range.direction = RecordRange::kNewer;
  }
  std::vector<json> items = RecordPage(st, c.family.name, range);
  const bool hasMore = items.size() > p.limit;
  // The extra item is the one farthest from the cursor, so it must go before the order is
  // reversed. With limit 2 and items 4, 5 and 6 newer than cursor 3, the read gives 4, 5, 6; the
  // cut leaves 4, 5; the reverse answers 5, 4.
  items.resize(std::min(items.size(), p.limit));
  if (range.direction == RecordRange::kNewer) std::reverse(items.begin(), items.end());
  return {200, {{"object", "list"}, {"has_more", hasMore}, {"data", std::move(items)}}};
}

Reply Create(State& st, Call& c) {
  // Every refusal comes before Complete and AddRecord, so a refused create generates no secret and
  // stores nothing.
  if (auto missing = MissingMember(c.family, c.body)) return *missing;
  if (auto bad = CheckMembers(st, c.family.members, c.body, kOnCreate)) return *bad;
  json record = NewRecord(c.family, st);
  Merge(record, c.body);
  if (auto clash = Clash(st, c.family, record)) return *clash;
  // The reply takes its copy of the id here because the record is moved into the state below.
  json reply = {{"object", c.family.object}, {"id", record["id"]}};
  Complete(st, c.family, record, reply);
  AddRecord(st, c.family.name, std::move(record));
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
  if (auto bad = CheckMembers(st, c.family.members, c.body, kOnUpdate)) return *bad;
  // Changes are made on a copy, so a clash leaves the stored item as it was.
  json updated = *item;
  Merge(updated, c.body);
  if (auto clash = Clash(st, c.family, updated)) return *clash;
  updated["updated_at"] = IsoTime(SandboxNowMs(st));
  *item = std::move(updated);
  // Assigning through the pointer changes only the item in memory; this call reports the change to
  // the record store.
  TouchRecord(st, *item);
  return {200, {{"object", c.family.object}, {"id", (*item)["id"]}}};
}

Reply Delete(State& st, Call& c) {
  json* item = Find(st, c.family, c.last());
  if (!item) return NotFound(Title(c.family));
  // Copied out first: `item` points into the state and must not be used once the record is
  // removed, yet Unlink and the answer still need the id.
  std::string id = (*item)["id"];
  RemoveRecord(st, c.family.name, id);
  Unlink(st, c.family, id);
  return {200, {{"object", c.family.object}, {"id", id}, {"deleted", true}}};
}

namespace {

// ---- The endpoint table ----

struct Route {
  std::string_view method;
  std::string_view pattern;  // ":" marks a path parameter
  // Also serves as the row's identity: ApiRoutes compares this pointer to choose which body to
  // document.
  Handler handler;
  // Looked up with FamilyNamed for each request. It tells a shared handler what to work on, so
  // List serves both "emails" and "received-emails".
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
    {"POST", "/broadcasts", CreateBroadcast, "broadcasts"},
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

// "/emails/:id" gives "emails" and ":id". The parts are views into the pattern, which must outlive
// them, and the pattern must not be empty because its leading slash is cut off unchecked.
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
  // Nothing matches a variable number of segments, so the counts must be equal.
  if (parts.size() != segments.size()) return std::nullopt;
  std::vector<std::string> params;
  for (size_t i = 0; i < parts.size(); ++i) {
    // front() needs a part that is not empty, so a pattern in the table must have no doubled or
    // trailing slash.
    if (parts[i].front() == ':') {
      if (segments[i].empty()) return std::nullopt;
      // Values are kept by position and the parameter's name is dropped: /emails/e1/attachments/a2
      // gives {"e1", "a2"}. Handlers depend on the order in the pattern, not on names such as
      // `emailId`.
      params.push_back(segments[i]);
    } else if (parts[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

// The members a request gave that the API ignored, told in a header so that the body keeps the
// platform's shape.
ApiAnswer WithWarning(ApiAnswer answer, const std::string& warning) {
  if (!warning.empty()) answer.headers.emplace_back(kWarningHeader, warning);
  return answer;
}

// True only for POST /emails and POST /emails/batch with a key. POST /emails/e1/cancel has three
// segments, so a key sent with it has no effect.
bool Idempotent(const ApiRequest& r) {
  return r.method == "POST" && !r.idempotencyKey.empty() && !r.segments.empty() && r.segments.size() <= 2 &&
         r.segments[0] == "emails" && (r.segments.size() == 1 || r.segments[1] == "batch");
}

}  // namespace

// The path is rebuilt from the segments for the report, while the client gets only the fixed
// message.
ApiAnswer InternalError(const ApiRequest& request) {
  std::string path;
  for (const std::string& segment : request.segments) path += "/" + segment;
  ReportInternalError(request.method + " " + path);
  return {500, ErrorBody(500, "internal_error", kInternalErrorMessage)};
}

// The order of the members matters: `storage` is built from `options`, and `deliverer` is given a
// reference to `st`, so both must be declared after what they use.
struct Api::Impl {
  ApiOptions options;
  State st;
  Storage storage;
  Deliverer deliverer;
  // Holds a thread only between Start and Stop.
  std::thread ticker;
  bool waitsEnd = false;  // guarded by st.mu: the server is stopping, waits answer at once
  // Requests now inside Wait. Capped by kMaxWaits, shown by the control route "state", and watched
  // by EndWaits until it reaches zero.
  int waiters = 0;        // guarded by st.mu

  // The initializers read `options` and not `o`, which has been moved from by then.
  explicit Impl(ApiOptions o)
      : options(std::move(o)),
        storage(options.dataDir, options.verifyStore, options.database),
        deliverer(
            st,
            [this] {
              // Saves before it notifies, so a client woken by a delivery's change does not act on
              // it before the write was tried.
              Persist();
              st.changed.notify_all();
            },
            options.transport ? options.transport : PostWebhook) {
    st.policy = options.policy;
    st.account = options.account;
    if (options.clock) st.clock = options.clock;
  }

  // With the mutex held. A failed write is told once per failure streak, not per request.
  void Persist() {
    // For the results failed, failed, written, failed, the message is printed twice: at the first
    // failure and at the last.
    static bool warned = false;
    bool ok = storage.Save(st);
    if (!ok && !warned) std::fprintf(stderr, "kestro-sandbox: cannot write the state to --data-dir\n");
    warned = !ok;
  }

  // A new state: the welcome message and the seed.
  std::string Fresh() {
    // Gives an empty string on success and the seed's error otherwise. The old state is already
    // gone by the time a seed fails, so a caller that wants it back must hold an Attempt, as Reset
    // does.
    ResetState(st);
    SeedWelcome(st);
    if (!options.seedText.empty()) return LoadSeed(st, options.seedText, options.seedName);
    return "";
  }

  ApiAnswer Handle(const ApiRequest& request);
  // A control route's answer under the state's mutex; `handler` null: a path that none matches.
  std::optional<ApiAnswer> Control(const ApiRequest& request, StateHandler handler);
  ApiAnswer Reset();
  ApiAnswer Wait(const ApiRequest& request);

  // With the mutex held: the answer, stamped with the change counter it was made at, so that a
  // client can wait for what comes after it (GET /_sandbox/wait?after=N).
  ApiAnswer Stamped(ApiAnswer answer) {
    answer.headers.emplace_back(kChangeHeader, std::to_string(st.changes));
    return answer;
  }

  // With the mutex held.
  void RunTimers() {
    // RunDue records a timer that fails; what fails besides must not end the thread either.
    try {
      bool ran = RunDue(st);
      // The write is tried on every pass, but waiters are woken only when a timer ran.
      Persist();
      if (ran) st.changed.notify_all();
    } catch (...) {
      ForgetLoaded(st);
      ReportInternalError("the timer thread");
    }
  }

  // Holds the mutex for the whole loop except inside wait_for, so `stopping` and the timers are
  // read under it.
  void Tick() {
    std::unique_lock lock(st.mu);
    while (!st.stopping) {
      RunTimers();
      // Wake for the next timer, and at least a few times a second in case the clock jumped.
      auto wait = std::chrono::milliseconds(200);
      // A timer due in 50 ms gives a wait of 50 ms, one due in 5 s leaves 200 ms, and one already
      // past gives 0 rather than a negative wait.
      if (std::optional<std::int64_t> next = NextTimerDue(st))
        wait = std::min(wait, std::chrono::milliseconds(std::max<std::int64_t>(0, *next - SandboxNowMs(st))));
      // Set only while this thread sleeps, to the sandbox time at which it will wake by itself.
      // Both writes happen under the mutex, so another thread that reads a value here knows that
      // the ticker is asleep.
      st.tickerDueMs = SandboxNowMs(st) + wait.count();
      st.wake.wait_for(lock, wait);
      st.tickerDueMs = 0;
    }
  }
};

Api::Api(ApiOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Destroying a std::thread that is still joinable ends the program, so the ticker must be joined
// here if the owner did not call Stop.
Api::~Api() { Stop(); }

std::optional<StartFailure> Api::Open() {
  std::lock_guard lock(impl_->st.mu);
  try {
    if (auto failure = impl_->storage.Load(impl_->st)) return failure;
    // A zero counter marks a state with no history, which is filled anew. With any other count the
    // loaded state stays and the seed is not read.
    if (impl_->st.changes == 0) {
      if (std::string error = impl_->Fresh(); !error.empty()) return StartFailure{error};
    }
  } catch (...) {
    ReportInternalError("loading the state");
    return StartFailure{"the state or the seed could not be loaded"};
  }
  // A data folder that cannot be written is refused at startup; later on, a failed write is only
  // reported on stderr.
  if (!impl_->storage.Save(impl_->st))
    return StartFailure{"cannot write the state to --data-dir " + impl_->options.dataDir};
  return std::nullopt;
}

void Api::SetBaseUrl(const std::string& url) {
  std::lock_guard lock(impl_->st.mu);
  impl_->st.baseUrl = url;
}

// Call it once, after Open. Assigning a new thread while the old one is still joinable ends the
// program.
void Api::Start() {
  impl_->deliverer.Start();
  impl_->ticker = std::thread([this] { impl_->Tick(); });
}

size_t Api::RunOnce() {
  {
    // The lock ends with this block, so the deliveries below run without it and can include those
    // that these timers made ready.
    std::lock_guard lock(impl_->st.mu);
    impl_->RunTimers();
  }
  return impl_->deliverer.RunOnce();
}

void Api::Stop() {
  impl_->deliverer.Stop();  // also sets `stopping`, which ends the ticker
  // Joined without holding the mutex: the ticker has to take it again to leave its wait, so
  // holding it here would deadlock.
  if (impl_->ticker.joinable()) impl_->ticker.join();
  std::lock_guard lock(impl_->st.mu);
  // Comes last, when the ticker can no longer change the state, so the final write includes its
  // last pass.
  impl_->Persist();
}

ApiAnswer Api::Impl::Handle(const ApiRequest& request) {
  const Route* route = nullptr;
  std::vector<std::string> params;
  bool otherMethod = false;
  for (const Route& r : kRoutes) {
    auto matched = Match(r.pattern, request.segments);
    if (!matched) continue;
    if (r.method != request.method) {
      // Remembered while the search goes on, since a later row may have the right method. GET
      // /emails passes over the POST row and finds its own; DELETE /emails finds none and gets
      // 405; an unknown path gets 404.
      otherMethod = true;
      continue;
    }
    route = &r;
    params = std::move(*matched);
    break;
  }
  if (!route) {
    return otherMethod
               ? ApiAnswer{405, ErrorBody(405, "method_not_allowed", "Method is not allowed.")}
               : ApiAnswer{404, ErrorBody(404, "not_found", "The requested endpoint does not exist.")};
  }

  // Stays an empty object when there is no body, so handlers can look up members without a special
  // case. A body sent with GET or DELETE is not parsed.
  json body = json::object();
  if ((request.method == "POST" || request.method == "PATCH") && !request.body.empty()) {
    ParsedJson parsed = ParseJson(request.body);
    // Nesting that is too deep answers 400, while other faults in the JSON answer 422.
    if (parsed.fault == ParsedJson::kTooDeep) return {400, ErrorBody(400, "bad_request", parsed.message)};
    if (!parsed.ok())
      return {422, ErrorBody(422, "validation_error", "Invalid JSON body: " + parsed.message)};
    body = std::move(parsed.value);
    if (!body.is_object())
      return {422, ErrorBody(422, "validation_error", "The body must be a JSON object.")};
  }

  Call call{request, FamilyNamed(route->family), std::move(params), std::move(body)};
  // Taken only after routing and parsing, so a large or broken body does not hold up other
  // requests.
  std::lock_guard lock(st.mu);
  // Read before RunDue, so that the comparison after the handler also notices changes made by
  // timers, even when the handler refuses.
  std::uint64_t before = st.changes;
  RunDue(st);  // what became due since the last tick is visible to this request
  std::string key;
  if (Idempotent(request)) {
    auto now = std::chrono::steady_clock::now();
    // Old keys are dropped when the next request with a key arrives, not by a timer. Their age is
    // real time, so moving the sandbox clock does not expire them.
    std::erase_if(st.idempotent,
                  [&](const auto& entry) { return now - entry.second.at > std::chrono::hours(24); });
    // The endpoint is part of the key: the same client key gives "emails\nk1" for a single send
    // and "batch\nk1" for a batch, so the two do not answer for each other.
    key = request.segments.back() + '\n' + request.idempotencyKey;
    // A repeat gets the remembered status, body and warning, and the handler does not run again.
    // The new body is not compared with the first.
    if (auto it = st.idempotent.find(key); it != st.idempotent.end())
      return Stamped(WithWarning({it->second.reply.status, Dump(it->second.reply.body)}, it->second.warning));
  }
  // The handler's checks collect names here, so those of an earlier request must go first.
  st.unknownMembers.clear();
  Reply reply = route->handler(st, call);
  const std::string warning = reply.status / 100 == 2 ? UnknownMembersWarning(st) : "";
  // Reads and refusals do not advance the counter by themselves, so they do not look like news to
  // a waiting client.
  if (request.method != "GET" && reply.status / 100 == 2) MarkChanged(st);
  // Only a success is remembered, so a refused send can be corrected and retried under the same key.
  if (!key.empty() && reply.status / 100 == 2)
    st.idempotent[key] = {std::chrono::steady_clock::now(), reply, warning};
  // Written before the answer leaves, so that an answered change survives a kill.
  Persist();
  if (st.changes != before) st.changed.notify_all();
  return Stamped(WithWarning({reply.status, Dump(reply.body)}, warning));
}

ApiAnswer Api::Impl::Reset() {
  std::lock_guard lock(st.mu);
  RunDue(st);
  // All or nothing: a seed that no longer loads leaves the state as it was.
  Attempt attempt(st);
  std::string error = Fresh();
  if (error.empty())
    attempt.Keep();
  else
    attempt.Undo();
  Persist();
  // The ticker may be sleeping until a timer of the old state; waking it makes it work out its
  // wait from the new one.
  st.wake.notify_all();
  st.changed.notify_all();
  if (!error.empty()) return Stamped({422, ErrorBody(422, "validation_error", error)});
  return Stamped({200, Dump({{"reset", true}, {"changes", st.changes}})});
}

std::optional<ApiAnswer> Api::Impl::Control(const ApiRequest& request, StateHandler handler) {
  std::lock_guard lock(st.mu);
  // Unlike Handle, this function never calls MarkChanged: the counter moves only if the handler or
  // a timer moves it.
  std::uint64_t before = st.changes;
  RunDue(st);
  ControlContext context{{}, {}, false};
  st.unknownMembers.clear();
  // A body that is no JSON is refused before the path is looked at.
  std::variant<json, Reply> parsed = ParseControlBody(request);
  std::optional<Reply> reply;
  if (Reply* refused = std::get_if<Reply>(&parsed))
    reply = std::move(*refused);
  else if (handler)
    reply = handler(st, request, &std::get<json>(parsed), context);
  // No handler, or one that gave no reply: the empty result tells the caller that the path is not
  // answered here. What the timers changed is still saved.
  if (!reply) {
    Persist();
    return std::nullopt;
  }
  // How many requests wait now: a test can see its wait begin before it makes it happen.
  if (request.method == "GET" && request.segments.size() == 1 && request.segments[0] == "state")
    reply->body["waits"] = waiters;
  if (std::string warning = UnknownMembersWarning(st); !warning.empty() && reply->status / 100 == 2)
    context.headers.emplace_back(kWarningHeader, warning);
  Persist();
  if (st.changes != before) st.changed.notify_all();
  // A raw answer carries the bytes and content type the handler put in the context; only the
  // status is taken from the reply.
  if (context.raw)
    return Stamped({reply->status, std::move(context.bytes), std::move(context.contentType),
                    std::move(context.headers)});
  return Stamped({reply->status, Dump(reply->body), "application/json", std::move(context.headers)});
}

ApiAnswer Api::Impl::Wait(const ApiRequest& request) {
  std::unique_lock lock(st.mu);
  auto parsed = ParseWait(request.query);
  if (Reply* refused = std::get_if<Reply>(&parsed)) return Stamped({refused->status, Dump(refused->body)});
  const WaitQuery& query = std::get<WaitQuery>(parsed);
  auto stopping = [&] {
    return Stamped(
        {503, ErrorBody(503, "sandbox_stopping", "The sandbox is stopping; nothing more will happen.")});
  };
  // Checked before the request is counted, so that EndWaits does not wait for late arrivals.
  if (waitsEnd) return stopping();
  // Each wait holds its calling thread, so this cap bounds how many threads can be held at once.
  if (waiters >= kMaxWaits)
    return Stamped({429, ErrorBody(429, "too_many_waits",
                                   "Too many waiting requests (at most " + std::to_string(kMaxWaits) +
                                       "); wait for fewer things at once.")});
  ++waiters;
  struct Leave {
    int& count;
    std::condition_variable& left;
    ~Leave() {  // before `lock` lets go: declared after it
      --count;
      left.notify_all();  // a stop waits for the last waiter to have its answer
    }
  } leave{waiters, st.changed};
  std::uint64_t before = st.changes;
  RunDue(st);  // what became due since the last tick counts, as for every other request
  Persist();
  if (st.changes != before) st.changed.notify_all();
  // Every change notifies `changed`: a request's, a timer's, a delivery's, the stop's. Waiting
  // costs no CPU in between, and the deadline is real time, not the sandbox clock.
  const auto deadline = std::chrono::steady_clock::now() + query.timeout;
  while (true) {
    // Looks before it sleeps, so something that has already happened is answered at once, and a
    // spurious wake costs only another look. A match also wins over a stop seen at the same wake.
    if (std::optional<json> match = FindMatch(st, query)) return Stamped({200, Dump(*match)});
    if (waitsEnd) return stopping();
    // No last look past the deadline: every change notifies, and a missed notice must show.
    if (st.changed.wait_until(lock, deadline) == std::cv_status::timeout)
      return Stamped({408, ErrorBody(408, "timeout",
                                     "Nothing that matches happened within " +
                                         std::to_string(query.timeout.count()) + " s.")});
  }
}

ApiAnswer Api::Handle(const ApiRequest& request) {
  try {
    // By the time the catch runs, unwinding has released the state's mutex.
    return impl_->Handle(request);
  } catch (...) {
    return InternalError(request);
  }
}

// `change` runs with the mutex held, so it must not call back into this Api: the mutex is not
// recursive. Unlike Handle, there is no idempotency key and no warning for ignored members.
Reply Api::Apply(const std::function<Reply(State&)>& change) {
  State& st = impl_->st;
  std::lock_guard lock(st.mu);
  try {
    std::uint64_t before = st.changes;
    RunDue(st);
    st.unknownMembers.clear();
    Reply reply = change(st);
    if (reply.status / 100 == 2) MarkChanged(st);
    impl_->Persist();
    if (st.changes != before) st.changed.notify_all();
    return reply;
  } catch (...) {
    ReportInternalError("a message from the SMTP listener");
    return Fail(500, "internal_error", kInternalErrorMessage);
  }
}

std::uint64_t Api::Changes() {
  std::lock_guard lock(impl_->st.mu);
  return impl_->st.changes;
}

void Api::EndWaits() {
  std::unique_lock lock(impl_->st.mu);
  impl_->waitsEnd = true;
  impl_->st.changed.notify_all();
  // Waiting releases the mutex, which the waiters need in order to see `waitsEnd` and answer. Each
  // one notifies `changed` as it leaves, so the count is looked at again until it is zero.
  impl_->st.changed.wait_for(lock, std::chrono::seconds(1), [&] { return impl_->waiters == 0; });
}

std::uint64_t Api::WaitForChange(std::uint64_t seen, std::chrono::milliseconds wait) {
  State& st = impl_->st;
  std::unique_lock lock(st.mu);
  // Timers and deliveries change the state without a request; the bounded wait sees those too.
  st.changed.wait_for(lock, wait, [&] { return st.changes != seen; });
  return st.changes;
}

std::optional<ApiAnswer> Api::Control(const ApiRequest& request) {
  try {
    const ControlRoute* route = FindControlRoute(request.method, request.segments);
    // A route of the server's layer is treated like an unknown one, so the caller gets nullopt and
    // can handle it itself.
    if (route && route->layer == ControlLayer::kServer) route = nullptr;
    if (route)
      if (const ApiHandler* own = std::get_if<ApiHandler>(&route->handler)) return (this->**own)(request);
    // Called even with a null handler, so that a body that is not JSON is refused on an unknown
    // path too.
    return impl_->Control(request, route ? std::get<StateHandler>(route->handler) : nullptr);
  } catch (...) {
    return InternalError(request);
  }
}

ApiAnswer Api::Reset(const ApiRequest&) { return impl_->Reset(); }

ApiAnswer Api::Wait(const ApiRequest& request) { return impl_->Wait(request); }

std::vector<RouteDoc> ApiRoutes() {
  std::vector<RouteDoc> routes;
  for (const Route& r : kRoutes) {
    RouteDoc doc;
    doc.method = r.method;
    doc.pattern = r.pattern;
    doc.family = r.family;
    const Family& family = FamilyNamed(r.family);
    // The body is chosen by comparing handler pointers. A handler named in no branch, such as
    // CancelEmail or PublishTemplate, leaves the entry's body at its default, so a new handler
    // that reads a body needs a branch here.
    if (r.handler == SendBatch) {
      doc.body = kBatchBody;
      doc.mode = kOnCreate;
    } else if (r.handler == SendBroadcast) {
      doc.body = kBroadcastSendBody;
      doc.mode = kOnCreate;
    } else if (r.handler == UpdateContactTopics) {
      doc.body = kContactTopicsBody;
      doc.mode = kOnUpdate;
    } else if (r.handler == Create || r.handler == SendEmail || r.handler == CreateBroadcast) {
      doc.body = family.members;
      doc.mode = kOnCreate;
      // Only creating routes list required members; an update may leave any of them out.
      doc.required = family.required;
    } else if (r.handler == Update || r.handler == UpdateEmail) {
      doc.body = family.members;
      doc.mode = kOnUpdate;
    }
    routes.push_back(std::move(doc));
  }
  return routes;
}

}  // namespace kestro::sandbox
