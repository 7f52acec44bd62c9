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
#include <variant>
#include <vector>

#include "clock.h"
#include "delivery_index.h"
#include "handler_kit.h"
#include "id_index.h"

namespace kestro::sandbox {

using json = nlohmann::json;

struct ApiRequest;

// What an account enforces beyond the API's own checks.
struct Policy {
  // The `from` domain must be added and verified, and a request member the API does not know is
  // refused; otherwise it is ignored and the answer warns of it.
  bool strict = false;
  std::int64_t deliveryDelayMs = 1000;  // sandbox time from sent to delivered at ordinary addresses
};

// What changed in the parts of the state that live in memory since they were last written to the
// database, so that a change writes only what it touched (store.cpp). Marked by Touch, never
// directly. Records, events, timers and attachments live in the database itself (records.h).
struct Touched {
  std::set<std::string> deliveries, members, subscriptions;
  // Deliveries put at the end of the queue to attempt now (true) or taken off it, in order.
  std::vector<std::pair<bool, json>> ready;
  bool failedTimers = false;
  bool everything = false;  // a reset or a restore: every table of the parts in memory written again
  bool Empty() const {
    return deliveries.empty() && members.empty() && subscriptions.empty() && ready.empty() && !failedTimers &&
           !everything;
  }
};

class Store;

// The key of State::loaded: a family's name holds no "/".
inline std::string LoadedKey(std::string_view family, std::string_view id) {
  std::string key(family);
  key += '/';
  key += id;
  return key;
}

// A record of the database loaded for the change under way (records.h): the change reads and
// edits this copy, and its end writes back the ones marked with TouchRecord and forgets them all.
struct Loaded {
  std::string family, id;
  json body;
  bool dirty = false;       // marked: written back at the end of the change
  bool added = false;       // not in the database yet: takes the place after every record of its family
  std::uint64_t order = 0;  // added records are written in the order they were added
};

struct State {
  std::mutex mu;
  std::condition_variable wake;     // a timer or a delivery became due, or the sandbox is stopping
  std::condition_variable changed;  // a request changed the state (watching pages wait for it)
  bool stopping = false;
  // The sandbox time the timer thread sleeps until; 0 while it is awake (or there is none).
  std::int64_t tickerDueMs = 0;
  Policy policy;

  // The database that holds the records, their events, the timers and the attachments' bytes: a
  // file of the data folder, or kept in memory (store.h). Set once by Storage::Load.
  Store* db = nullptr;
  // The records the change under way loaded, by family and id; emptied at the end of each change,
  // so that what stays in memory does not grow with what is stored.
  std::map<std::string, Loaded, std::less<>> loaded;  // by LoadedKey
  std::uint64_t loadedOrder = 0;
  // The change each e-mail appeared with, until its record is written beside it (wait.h).
  std::map<std::string, std::uint64_t> noted;
  std::map<std::string, std::set<std::string>> members;                     // segment id -> contact ids
  std::map<std::string, std::map<std::string, std::string>> subscriptions;  // contact -> topic -> choice
  std::vector<json> deliveries;  // webhook deliveries, oldest first, each with its attempts
  std::deque<json> ready;        // deliveries to attempt now: {"id","manual"}
  // How many of `ready` wait for each endpoint, so that a delivery worker sees at once that all of
  // them wait for endpoints with an attempt in flight (delivery.cpp). What replaces `ready` whole
  // (a load, a reset) sets it back to nothing, and it is counted again.
  struct ReadyCount {
    std::map<std::string, size_t, std::less<>> byEndpoint;
    size_t total = 0;
  } readyCount;
  IdIndex deliveriesById;
  DeliveryIndex deliveryIndex;     // by webhook and status, by e-mail
  std::int64_t clockOffsetMs = 0;  // sandbox time minus real time
  // Real time, what sandbox time runs ahead of and webhook signatures are dated with: the
  // system's clock, or the one a test sets.
  std::function<std::int64_t()> clock = RealNowMs;
  std::string baseUrl;  // where clients reach the sandbox, for download links
  // The account this state is, for the download links that reach it without a key (the server's
  // accounts); empty for the default account.
  std::string account;
  std::vector<json> failedTimers;  // timers that threw: {"due","action","error"}
  // Counts every change, so that a reader (storage, a watching page) can tell that something moved.
  std::uint64_t changes = 0;
  // The change each delivery attempt appeared with (wait.h), beside the deliveries so that no
  // answer or kept state shows it; what a restart brought back counts as change 0. E-mails and
  // events keep theirs in the database.
  std::map<std::string, std::uint64_t> appeared;
  // The change counter when this process loaded the state: what appeared at or before it came
  // back with a restart, and counts as change 0.
  std::uint64_t loadedAt = 0;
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
// that is not marked is lost at the end of the change (a record) or at the next restart (the
// parts in memory); the store's verification (KESTRO_SANDBOX_VERIFY_STORE) finds one in the tests.

// The parts of the state kept in memory, each keyed as its map is.
enum class Part {
  kDelivery,       // key: the delivery's id
  kMembers,        // key: the segment's id
  kSubscriptions,  // key: the contact's id
  kFailedTimers,   // the whole list
  kClock,          // the clock's offset (always written)
  kEverything,     // a reset or a restore
};

void Touch(State& st, Part part, const std::string& key = "");
// A record loaded or added by this change (records.h), changed: written back at its end.
void TouchRecord(State& st, const json& record);
// A delivery put at the end of st.ready (`added`), or the first one equal to `item` taken off it.
void TouchReady(State& st, bool added, const json& item);
// A change that touched nothing a restart keeps, or that was written already (counted only).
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
// nullptr for a name no family has (a record kept by another version).
const Family* KnownFamily(std::string_view name);

// One matched request, as the handlers see it.
struct Call {
  const ApiRequest& request;
  const Family& family;
  std::vector<std::string> params;  // path parameters in path order
  json body;                        // always an object
  const std::string& last() const { return params.back(); }
};

using Handler = Reply (*)(State&, Call&);

Reply UnreadableSchedule();
// The member tables' check of a schedule: UnreadableSchedule's message when it is not one.
std::optional<std::string> ScheduleProblem(const State& st, const json& value, const std::string& path);
// The sandbox time in ms a request's `scheduledAt` names; nullopt when it is not readable.
std::optional<std::int64_t> ScheduleOf(const State& st, const json& scheduledAt);

std::string NewId();
std::string NewSecret(size_t length);
json NewRecord(const Family& family, const State& st);

std::optional<Reply> MissingMember(const Family& family, const json& body);
// Copies request members into a record under their answer names.
void Merge(json& record, const json& body);

// The generic handlers.
Reply List(State& st, Call& c);
Reply Create(State& st, Call& c);
Reply Get(State& st, Call& c);
Reply Update(State& st, Call& c);
Reply Delete(State& st, Call& c);

}  // namespace kestro::sandbox
