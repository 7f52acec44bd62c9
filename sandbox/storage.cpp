#include "storage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "delivery.h"
#include "json_input.h"
#include "platform/platform.h"
#include "records.h"

namespace kestro::sandbox {

namespace {

constexpr const char* kDatabase = "sandbox.db";
// What sandboxes kept before the database: imported once, then renamed state.json.imported.
constexpr const char* kSnapshot = "state.json";
// Far beyond what a test suite keeps, and short of what would exhaust memory reading it.
constexpr std::uint64_t kSnapshotLimit = std::uint64_t{4} << 30;

}  // namespace

json Snapshot(State& st) {
  Flush(st);
  json kept;
  if (std::string e = st.db->Read(kept, true); !e.empty()) throw std::runtime_error(e);
  json members = json::object();
  for (const auto& [segment, contacts] : st.members) members[segment] = contacts;
  kept["members"] = members;
  kept["subscriptions"] = st.subscriptions;
  kept["deliveries"] = st.deliveries;
  kept["ready"] = st.ready;
  kept["clock_offset_ms"] = st.clockOffsetMs;
  kept["changes"] = st.changes;
  kept["failed_timers"] = st.failedTimers;
  return kept;
}

namespace {

// What a damaged snapshot holds instead of what it should: a state kept by this sandbox never
// fails these checks, a file edited or cut short by hand may, and loading it half would either
// end the sandbox later (a timer or a delivery of the wrong shape) or lose what it holds.
class Shape {
 public:
  explicit Shape(const json& snapshot) : root_(snapshot) {}

  // The member of the snapshot, when it has the given type; otherwise the first fault is noted.
  const json* Member(const std::string& name, json::value_t type) { return Check(root_, name, name, type); }
  const json* Check(const json& parent, const std::string& name, const std::string& where,
                    json::value_t type) {
    if (!fault_.empty()) return nullptr;
    auto it = parent.find(name);
    if (it == parent.end()) return Fail(where + " is missing");
    if (!Is(*it, type)) return Fail(where + " must be " + Kind(type));
    return &*it;
  }
  // Every value of an object or array must have the given type.
  bool Each(const json& container, const std::string& where, json::value_t type) {
    if (!fault_.empty()) return false;
    if (container.is_array()) {
      for (size_t i = 0; i < container.size(); ++i)
        if (!Is(container[i], type))
          return Fail(where + "[" + std::to_string(i) + "] must be " + Kind(type)), false;
    } else {
      for (const auto& [key, value] : container.items())
        if (!Is(value, type)) return Fail(where + "." + key + " must be " + Kind(type)), false;
    }
    return true;
  }
  std::nullptr_t Fail(const std::string& fault) {
    if (fault_.empty()) fault_ = fault;
    return nullptr;
  }
  const std::string& fault() const { return fault_; }

 private:
  static bool Is(const json& value, json::value_t type) {
    if (type == json::value_t::number_integer) return value.is_number_integer();
    return value.type() == type;
  }
  static std::string Kind(json::value_t type) {
    switch (type) {
      case json::value_t::object:
        return "an object";
      case json::value_t::array:
        return "an array";
      case json::value_t::string:
        return "a string";
      case json::value_t::number_integer:
        return "an integer";
      default:
        return "of another type";
    }
  }
  const json& root_;
  std::string fault_;
};

// Each kind of timer and the record it names (events.cpp runs them).
constexpr std::pair<std::string_view, std::string_view> kTimerKinds[] = {
    {"email_event", "email_id"}, {"send_email", "email_id"},     {"send_broadcast", "broadcast_id"},
    {"retry", "delivery_id"},    {"verify_domain", "domain_id"},
};

}  // namespace

std::string CheckShape(const json& snapshot) {
  using T = json::value_t;
  if (!snapshot.is_object()) return "the state is not a JSON object";
  Shape shape(snapshot);
  if (const json* version = shape.Member("version", T::number_integer); version && *version != 1)
    return "the state is of version " + version->dump() +
           ", which this kestro-sandbox cannot read (it reads version 1; a newer one wrote it?)";
  const json* items = shape.Member("items", T::object);
  if (items && shape.Each(*items, "items", T::array))
    for (const auto& [family, records] : items->items()) {
      if (!shape.Each(records, "items." + family, T::object)) break;
      for (size_t i = 0; i < records.size(); ++i)
        shape.Check(records[i], "id", "items." + family + "[" + std::to_string(i) + "].id", T::string);
    }
  const json* members = shape.Member("members", T::object);
  if (members && shape.Each(*members, "members", T::array))
    for (const auto& [segment, contacts] : members->items())
      shape.Each(contacts, "members." + segment, T::string);
  const json* subscriptions = shape.Member("subscriptions", T::object);
  if (subscriptions && shape.Each(*subscriptions, "subscriptions", T::object))
    for (const auto& [contact, topics] : subscriptions->items())
      shape.Each(topics, "subscriptions." + contact, T::string);
  const json* events = shape.Member("events", T::object);
  if (events && shape.Each(*events, "events", T::array))
    for (const auto& [email, list] : events->items()) shape.Each(list, "events." + email, T::object);
  const json* deliveries = shape.Member("deliveries", T::array);
  if (deliveries && shape.Each(*deliveries, "deliveries", T::object))
    for (size_t i = 0; i < deliveries->size(); ++i)
      shape.Check((*deliveries)[i], "id", "deliveries[" + std::to_string(i) + "].id", T::string);
  const json* ready = shape.Member("ready", T::array);
  if (ready && shape.Each(*ready, "ready", T::object))
    for (size_t i = 0; i < ready->size(); ++i)
      shape.Check((*ready)[i], "id", "ready[" + std::to_string(i) + "].id", T::string);
  const json* blobs = shape.Member("blobs", T::object);
  if (blobs) shape.Each(*blobs, "blobs", T::string);
  const json* timers = shape.Member("timers", T::array);
  if (timers && shape.Each(*timers, "timers", T::object))
    for (size_t i = 0; i < timers->size(); ++i) {
      std::string where = "timers[" + std::to_string(i) + "]";
      shape.Check((*timers)[i], "due", where + ".due", T::number_integer);
      if (const json* action = shape.Check((*timers)[i], "action", where + ".action", T::object))
        if (const json* kind = shape.Check(*action, "kind", where + ".action.kind", T::string)) {
          auto known = std::find_if(std::begin(kTimerKinds), std::end(kTimerKinds),
                                    [&](const auto& k) { return *kind == k.first; });
          if (known == std::end(kTimerKinds)) {
            shape.Fail(where + ".action.kind names no timer (" + kind->dump() + ")");
          } else {
            shape.Check(*action, std::string(known->second), where + ".action." + std::string(known->second),
                        T::string);
            if (known->first == "email_event") {
              shape.Check(*action, "type", where + ".action.type", T::string);
              if (action->contains("extra") && !(*action)["extra"].is_object())
                shape.Fail(where + ".action.extra must be an object");
            }
          }
        }
    }
  shape.Member("clock_offset_ms", T::number_integer);
  const json* changes = shape.Member("changes", T::number_integer);
  // Written only by sandboxes that record the timers that failed.
  const json* failedTimers =
      snapshot.contains("failed_timers") ? shape.Member("failed_timers", T::array) : nullptr;
  if (failedTimers) shape.Each(*failedTimers, "failed_timers", T::object);
  if (!shape.fault().empty()) return shape.fault();
  if (changes->get<std::int64_t>() < 0) return "changes must not be negative";
  return "";
}

namespace {

// The parts of a snapshot that live in memory, into the state; its shape was checked.
void TakeMemoryParts(State& st, const json& snapshot) {
  const json* members = &snapshot["members"];
  const json* subscriptions = &snapshot["subscriptions"];
  const json* deliveries = &snapshot["deliveries"];
  const json* ready = &snapshot["ready"];
  const json* offset = &snapshot["clock_offset_ms"];
  const json* changes = &snapshot["changes"];
  const json* failedTimers = snapshot.contains("failed_timers") ? &snapshot["failed_timers"] : nullptr;
  ForgetLoaded(st);
  st.members.clear();
  for (const auto& [segment, contacts] : members->items())
    st.members[segment] = contacts.get<std::set<std::string>>();
  st.subscriptions = subscriptions->get<std::map<std::string, std::map<std::string, std::string>>>();
  st.deliveries = deliveries->get<std::vector<json>>();
  st.ready.clear();
  for (const json& item : *ready) st.ready.push_back(item);
  st.readyCount = {};
  st.clockOffsetMs = offset->get<std::int64_t>();
  st.changes = changes->get<std::uint64_t>();
  st.failedTimers = failedTimers ? failedTimers->get<std::vector<json>>() : std::vector<json>();
  if (st.tracking) st.touched.everything = true;
}

}  // namespace

std::string RestoreMemoryParts(State& st, const json& snapshot) {
  if (std::string fault = CheckShape(snapshot); !fault.empty()) return fault;
  TakeMemoryParts(st, snapshot);
  return "";
}

std::string Restore(State& st, const json& snapshot) {
  if (std::string fault = CheckShape(snapshot); !fault.empty()) return fault;
  ForgetLoaded(st);
  if (!st.db->WriteStored(snapshot)) return "the database refused the state";
  TakeMemoryParts(st, snapshot);
  return "";
}

std::optional<StartFailure> Storage::Load(State& st) {
  // Until the folder and its state proved usable, nothing is written there: a refused state
  // stays for its owner to look at.
  store_.reset();
  st.db = nullptr;
  st.tracking = false;
  ForgetLoaded(st);
  if (dir_.empty()) {
    auto store = std::make_unique<Store>();
    if (std::string fault = store->Open(":memory:"); !fault.empty()) return StartFailure{fault, 2};
    store_ = std::move(store);
    st.db = store_.get();
    st.tracking = true;
    return std::nullopt;
  }
  // Another user who can write to the folder could plant the state (its text reaches the inbox
  // and every client) or a link that a write follows.
  auto refused = [&](const std::string& why) {
    return StartFailure{"cannot use --data-dir " + dir_ + ": " + why, 2};
  };
  if (!platform::IsDirectory(dir_)) {
    if (Status made = platform::MakeDirs(dir_, 0700); !made) return refused(made.message());
  }
  if (Status own = platform::CheckPrivate(dir_, true); !own) {
    std::string why = own.message();
    if (why.starts_with(dir_ + ": ")) why.erase(0, dir_.size() + 2);  // the folder is named already
    return refused(why);
  }
  const bool importable = database_.empty() || database_ == kDatabase;
  const std::string database = platform::JoinPath(dir_, importable ? kDatabase : database_);
  const std::string snapshot = platform::JoinPath(dir_, kSnapshot);
  if (importable) platform::RemoveStaleTemporaries(snapshot, std::chrono::seconds(0));
  platform::RemoveStaleTemporaries(database, std::chrono::seconds(0));
  bool had = true;
  if (Status own = platform::CheckPrivate(database, false); !own) {
    if (own.kind() != ErrorKind::kNotFound) return refused(own.message());
    had = false;
  }
  // SQLite writes beside the database, following no check of its own.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    if (Status own = platform::CheckPrivate(database + suffix, false);
        !own && own.kind() != ErrorKind::kNotFound)
      return refused(own.message());
  // A snapshot that cannot be read leaves no new database behind: it is checked before the
  // database is made, and read into it after.
  json imported;
  const bool importing = importable && !had;
  if (importing)
    if (auto failure = ReadSnapshot(snapshot, imported)) return failure;
  if (!had)
    if (Status made = platform::WriteFileAtomic(database, "", 0600); !made) return refused(made.message());
  auto store = std::make_unique<Store>();
  if (std::string fault = store->Open(database); !fault.empty()) return StartFailure{fault, 2};
  st.db = store.get();
  if (!store->IsNew()) {
    std::string fault = store->CheckReadable();
    json kept;
    if (fault.empty()) fault = store->Read(kept, false);
    if (fault.empty()) {
      // The records, events, timers and attachments stay where they are; what lives in memory is read.
      kept["items"] = json::object();
      kept["events"] = json::object();
      kept["timers"] = json::array();
      kept["blobs"] = json::object();
      if (std::string wrong = RestoreMemoryParts(st, kept); !wrong.empty())
        fault = "cannot load the state in " + database + ": " + wrong;
    }
    if (!fault.empty()) {
      st.db = nullptr;
      return StartFailure{fault, 2};
    }
    // An import that ended before its snapshot file was put aside.
    if (importable && store->Imported() && platform::CheckPrivate(snapshot, false))
      (void)platform::Rename(snapshot, snapshot + ".imported");
  } else if (had && importable) {  // made by a start that ended before it wrote anything
    if (auto failure = ReadSnapshot(snapshot, imported)) {
      st.db = nullptr;
      return failure;
    }
  }
  st.touched = Touched();
  st.tracking = true;
  st.loadedAt = st.changes;
  saved_ = st.changes;
  store_ = std::move(store);
  if (!imported.is_null()) {
    if (std::string wrong = Restore(st, imported); !wrong.empty())
      return StartFailure{"cannot load the state in " + snapshot + ": " + wrong, 2};
    st.loadedAt = st.changes;
    if (!store_->Commit(st) || !store_->MarkImported())
      return StartFailure{"cannot write the state to " + database, 2};
    if (Status moved = platform::Rename(snapshot, snapshot + ".imported"); !moved)
      return refused(moved.message());
  }
  return std::nullopt;
}

std::optional<StartFailure> Storage::ReadSnapshot(const std::string& path, json& snapshot) {
  if (Status own = platform::CheckPrivate(path, false); !own) {
    if (own.kind() == ErrorKind::kNotFound) return std::nullopt;
    return StartFailure{"cannot use --data-dir " + dir_ + ": " + own.message(), 2};
  }
  Result<std::string> bytes = platform::ReadRegularFile(path, kSnapshotLimit);
  if (!bytes) return StartFailure{"cannot use --data-dir " + dir_ + ": " + bytes.status().message(), 2};
  std::string fault;
  try {
    ParsedJson parsed = ParseJson(*bytes);
    fault = parsed.ok() ? CheckShape(parsed.value) : "not valid JSON: " + parsed.message;
    if (fault.empty()) snapshot = std::move(parsed.value);
  } catch (const std::exception& e) {
    fault = std::string("unreadable: ") + e.what();
  }
  // The file stays as it is, for its owner to look at or put back.
  if (!fault.empty()) return StartFailure{"cannot load the state in " + path + ": " + fault, 2};
  return std::nullopt;
}

bool Storage::Save(State& st) {
  if (!store_) return true;
  Flush(st);
  if (!store_->InTransaction() && st.touched.Empty() && saved_ == st.changes) {
    ForgetLoaded(st);
    return true;
  }
  if (!store_->Commit(st)) {
    ForgetLoaded(st);
    return false;
  }
  saved_ = st.changes;
  if (verify_) {
    if (std::string difference = Verify(st); !difference.empty()) {
      std::fprintf(stderr, "kestro-sandbox: store verification failed: %s\n", difference.c_str());
      std::abort();
    }
  }
  ForgetLoaded(st);
  return true;
}

std::string Storage::Verify(State& st) {
  // A loaded record changed without its mark would be forgotten now: it must equal what is kept.
  for (const auto& [key, loaded] : st.loaded) {
    std::optional<std::string> kept = store_->Record(loaded.family, loaded.id);
    if (!kept || json::parse(*kept) != loaded.body)
      return "the database differs from the state in memory (a change was not marked?): the record " + key;
  }
  json inStore;
  if (std::string e = store_->Read(inStore, false); !e.empty()) return e;
  State fresh;
  fresh.db = store_.get();
  if (std::string e = RestoreMemoryParts(fresh, inStore); !e.empty())
    return "the database holds a state Restore refuses: " + e;
  auto parts = [](const State& s) {
    json members = json::object();
    for (const auto& [segment, contacts] : s.members)
      if (!contacts.empty()) members[segment] = contacts;
    json subscriptions = json::object();
    for (const auto& [contact, topics] : s.subscriptions)
      if (!topics.empty()) subscriptions[contact] = topics;
    return json{
        {"members", members},  {"subscriptions", subscriptions},  {"deliveries", s.deliveries},
        {"ready", s.ready},    {"failed_timers", s.failedTimers}, {"clock_offset_ms", s.clockOffsetMs},
        {"changes", s.changes}};
  };
  json inMemory = parts(st), stored = parts(fresh);
  if (inMemory == stored) return "";
  std::string shown = Dump(json::diff(stored, inMemory));
  if (shown.size() > 2000) shown = shown.substr(0, 2000) + "...";
  return "the database differs from the state in memory (a change was not marked?): " + shown;
}

void ResetState(State& st) {
  ForgetLoaded(st);
  if (!st.db->ClearStored()) throw std::runtime_error("the store refused a reset");
  st.members.clear();
  st.subscriptions.clear();
  st.deliveries.clear();
  st.ready.clear();
  st.readyCount = {};
  st.failedTimers.clear();
  st.idempotent.clear();
  st.clockOffsetMs = 0;
  Touch(st, Part::kEverything);
}

}  // namespace kestro::sandbox
