// The platform's stored state and the helpers every resource group's handlers share. One mutex
// guards it all: the API, the event engine, the delivery workers and storage take it in turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "clock.h"
#include "delivery_index.h"
#include "id_index.h"

namespace kestro::sandbox {

using json = nlohmann::json;

struct ApiRequest;

struct Reply {
  int status = 200;
  json body;
};

// What an account enforces beyond the API's own checks.
struct Policy {
  // The `from` domain must be added and verified, and a request member the API does not know is
  // refused; otherwise it is ignored and the answer warns of it.
  bool strict = false;
  std::int64_t deliveryDelayMs = 1000;  // sandbox time from sent to delivered at ordinary addresses
};

// What changed since the state was last written to the data folder's database, so that a change
// writes only what it touched (store.cpp). Marked by Touch and TouchRecord, never directly.
struct Touched {
  std::set<std::pair<std::string, std::string>> records;  // family, id
  std::set<std::string> events;                           // e-mail ids
  std::set<std::string> deliveries, members, subscriptions, blobs;
  // Timers added (true) and run or dropped (false), in the order it happened.
  std::vector<std::tuple<bool, std::int64_t, json>> timers;
  // Deliveries put at the end of the queue to attempt now (true) or taken off it, in order.
  std::vector<std::pair<bool, json>> ready;
  bool failedTimers = false;
  bool everything = false;  // a reset or a restore: every table is written again
  bool Empty() const {
    return records.empty() && events.empty() && deliveries.empty() && members.empty() &&
           subscriptions.empty() && blobs.empty() && timers.empty() && ready.empty() && !failedTimers &&
           !everything;
  }
};

struct State {
  std::mutex mu;
  std::condition_variable wake;     // a timer or a delivery became due, or the sandbox is stopping
  std::condition_variable changed;  // a request changed the state (watching pages wait for it)
  bool stopping = false;
  Policy policy;

  std::map<std::string, std::vector<json>> items;                           // family -> records, oldest first
  std::map<std::string, std::set<std::string>> members;                     // segment id -> contact ids
  std::map<std::string, std::map<std::string, std::string>> subscriptions;  // contact -> topic -> choice
  std::map<std::string, std::vector<json>> events;                          // e-mail id -> events, in order
  std::vector<json> deliveries;              // webhook deliveries, oldest first, each with its attempts
  std::deque<json> ready;                    // deliveries to attempt now: {"id","manual"}
  // How many of `ready` wait for each endpoint, so that a delivery worker sees at once that all of
  // them wait for endpoints with an attempt in flight (delivery.cpp). What replaces `ready` whole
  // (a load, a reset) sets it back to nothing, and it is counted again.
  struct ReadyCount {
    std::map<std::string, size_t, std::less<>> byEndpoint;
    size_t total = 0;
  } readyCount;
  std::multimap<std::int64_t, json> timers;  // sandbox time in ms -> action; equal times keep their order
  std::map<std::string, std::string> blobs;  // attachment id -> its content in base64
  std::map<std::string, IdIndex, std::less<>> byId;  // family -> its records by id
  IdIndex deliveriesById;
  DeliveryIndex deliveryIndex;  // by webhook and status, by e-mail
  std::int64_t clockOffsetMs = 0;  // sandbox time minus real time
  // Real time, what sandbox time runs ahead of and webhook signatures are dated with: the
  // system's clock, or the one a test sets.
  std::function<std::int64_t()> clock = RealNowMs;
  std::string baseUrl;             // where clients reach the sandbox, for download links
  // The account this state is, for the download links that reach it without a key (the server's
  // accounts); empty for the default account.
  std::string account;
  std::vector<json> failedTimers;  // timers that threw: {"due","action","error"}
  // Counts every change, so that a reader (storage, a watching page) can tell that something moved.
  std::uint64_t changes = 0;
  // The change each e-mail, event and delivery attempt appeared with (wait.h), beside the records
  // so that no answer or kept state shows it; what a restart brought back counts as change 0.
  std::map<std::string, std::uint64_t> appeared;
  bool tracking = false;  // a database keeps the state: Touch notes what changed
  Touched touched;

  struct Remembered {
    std::chrono::steady_clock::time_point at;
    Reply reply;
    std::string warning;
  };
  std::map<std::string, Remembered> idempotent;  // path + key -> first answer

  // The members the request being handled gave that the API does not know: each one's path, and
  // the request's spelling when the name is that of an answer ("scheduled_at" for "scheduledAt").
  // Kept for the request's answer only; the handlers read none of it.
  struct UnknownMember {
    std::string path, spelling;
  };
  std::vector<UnknownMember> unknownMembers;
};

// ---- Marking changes ----
//
// Every change to what a restart keeps goes through these: they count it, wake the pages that
// watch the state, tell storage what to write, and keep the deliveries' index in step. A change
// that is not marked is lost at the next restart; the store's verification
// (KESTRO_SANDBOX_VERIFY_STORE) finds one in the tests.

// The parts of the state beside the records, each keyed as its map is.
enum class Part {
  kEvents,         // key: the e-mail's id
  kDelivery,       // key: the delivery's id
  kMembers,        // key: the segment's id
  kSubscriptions,  // key: the contact's id
  kBlob,           // key: the attachment's id
  kFailedTimers,   // the whole list
  kClock,          // the clock's offset (always written)
  kEverything,     // a reset or a restore
};

void Touch(State& st, Part part, const std::string& key = "");
// A record of a family, created, changed or removed.
void TouchRecord(State& st, std::string_view family, const std::string& id);
// A record held in st.items, by its place there.
void TouchRecord(State& st, const json& record);
// A timer added (`added`) or taken out of st.timers.
void TouchTimer(State& st, bool added, std::int64_t due, const json& action);
// A delivery put at the end of st.ready (`added`), or the first one equal to `item` taken off it.
void TouchReady(State& st, bool added, const json& item);
// A change that touched nothing a restart keeps (counted only).
void MarkChanged(State& st);

// ---- What a request body may hold ----
//
// Every member of every body is checked against a table of these before anything changes: a
// value of the wrong type stored once would be read by a timer or the delivery thread later,
// and at every start after that. The tables are in families.cpp, beside the families.

// The JSON types a value may have, or'ed together.
enum JsonType : unsigned { kNull = 1, kBoolean = 2, kNumber = 4, kString = 8, kArray = 16, kObject = 32 };

// When a member may be given: in a create, in an update, in a seed's item.
enum When : unsigned {
  kOnCreate = 1,
  kOnUpdate = 2,
  kInSeed = 4,
  kCreateOnly = kOnCreate | kInSeed,
  kAnyTime = 7
};

// A further rule for a value of the right type (an address, base64, a URL, a time): the whole
// message when it is broken. `path` names the member as the request did ("attachments[0].content").
using ValueCheck = std::optional<std::string> (*)(const State& st, const json& value,
                                                  const std::string& path);

struct Member {
  std::string_view name;               // as the request spells it; "*": any name not listed
  unsigned types = 0;                  // JsonType bits
  unsigned elements = 0;               // of an array: its elements' JsonType bits
  std::span<const Member> shape = {};  // of an object, or of an array's objects: their members
  ValueCheck check = nullptr;
  unsigned when = kAnyTime;
  bool required = false;  // inside `shape` (a family's own required members are in Family::required)
};

// Refuses (422, validation_error) a body with a member of the wrong type, one that breaks its
// check, and one of the shape given when it may not be changed (`mode` is one When bit, or
// kCreateOnly for a seed's item); nested members are named by their path. A member `shape` does
// not list (or not at this time) is refused under --strict and in a seed; otherwise it is taken
// out of `body`, so that nothing stores it, and noted in State::unknownMembers. `body` is an object.
std::optional<Reply> CheckMembers(State& st, std::span<const Member> shape, json& body, unsigned mode);

// A request member's name in answers and records: "scheduledAt" -> "scheduled_at".
std::string Snake(std::string_view name);
// The Sandbox-Warning header's value for State::unknownMembers, which a request that succeeds
// carries; empty when there are none.
std::string UnknownMembersWarning(const State& st);

// A resource family: one collection that the generic handlers create, list, fetch, update and delete.
struct Family {
  std::string_view name;                   // store key
  std::string_view object;                 // the "object" member of its records
  std::vector<std::string_view> required;  // members a create must carry
  std::string_view altKey;                 // a stored member that addresses an item as well as its id; unique
  std::string_view unique;                 // a stored member no two items may share
  std::span<const Member> members = {};    // what its create and update bodies may hold
};

const Family& FamilyNamed(std::string_view name);

// One matched request, as the handlers see it.
struct Call {
  const ApiRequest& request;
  const Family& family;
  std::vector<std::string> params;  // path parameters in path order
  json body;                        // always an object
  const std::string& last() const { return params.back(); }
};

using Handler = Reply (*)(State&, Call&);

// Our own answers may quote stored text that came from a client; never let a stray byte
// turn an answer into an exception.
std::string Dump(const json& value);

Reply Fail(int status, const std::string& name, const std::string& message);
Reply NotFound(const std::string& what);
Reply Invalid(const std::string& message);

Reply UnreadableSchedule();
// The member tables' check of a schedule: UnreadableSchedule's message when it is not one.
std::optional<std::string> ScheduleProblem(const State& st, const json& value, const std::string& path);
// "Only a scheduled e-mail can be canceled; this one is delivered."
Reply WrongStatus(const std::string& what, const std::string& action, const json& status);
// The sandbox time in ms a request's `scheduledAt` names; nullopt when it is not readable.
std::optional<std::int64_t> ScheduleOf(const State& st, const json& scheduledAt);

std::string NewId();
std::string NewSecret(size_t length);
json NewRecord(const Family& family, const State& st);

json* Find(State& st, const Family& family, const std::string& ref);
// The record of a family with this id, found through the family's index.
json* FindById(State& st, std::string_view family, const std::string& id);
Reply Page(const std::vector<json>& items, const ApiRequest& request);
std::vector<json> NewestFirst(const std::vector<json>& items);
std::optional<Reply> MissingMember(const Family& family, const json& body);
// Copies request members into a record under their answer names.
void Merge(json& record, const json& body);

// The generic handlers.
Reply List(State& st, Call& c);
Reply Create(State& st, Call& c);
Reply Get(State& st, Call& c);
Reply Update(State& st, Call& c);
Reply Delete(State& st, Call& c);

// The welcome message every new sandbox holds, so that the receiving commands have mail.
void SeedWelcome(State& st);

}  // namespace kestro::sandbox
