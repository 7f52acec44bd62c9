#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "api.h"
#include "json_input.h"
#include "storage.h"

namespace kestro::sandbox {

// ---- Marking changes ----

void MarkChanged(State& st) {
  ++st.changes;
  st.changed.notify_all();
}

void Touch(State& st, Part part, const std::string& key) {
  if (st.tracking) {
    Touched& t = st.touched;
    switch (part) {
      case Part::kEvents:
        t.events.insert(key);
        break;
      case Part::kDelivery:
        t.deliveries.insert(key);
        break;
      case Part::kMembers:
        t.members.insert(key);
        break;
      case Part::kSubscriptions:
        t.subscriptions.insert(key);
        break;
      case Part::kBlob:
        t.blobs.insert(key);
        break;
      case Part::kFailedTimers:
        t.failedTimers = true;
        break;
      case Part::kClock:  // the clock's offset goes with every commit
        break;
      case Part::kEverything:
        t.everything = true;
        break;
    }
  }
  if (part == Part::kDelivery)
    if (const json* d = st.deliveriesById.Find(st.deliveries, key))
      st.deliveryIndex.Restate(st.deliveries, static_cast<size_t>(d - st.deliveries.data()));
  MarkChanged(st);
}

void TouchRecord(State& st, std::string_view family, const std::string& id) {
  if (st.tracking) st.touched.records.emplace(std::string(family), id);
  MarkChanged(st);
}

void TouchRecord(State& st, const json& record) {
  for (const auto& [family, records] : st.items)
    if (!records.empty() && &record >= records.data() && &record < records.data() + records.size()) {
      auto id = record.find("id");
      if (id != record.end() && id->is_string()) return TouchRecord(st, family, id->get<std::string>());
    }
  // Not a stored record, or one without an id: only a whole write can keep it.
  Touch(st, Part::kEverything);
}

void TouchTimer(State& st, bool added, std::int64_t due, const json& action) {
  if (st.tracking) st.touched.timers.emplace_back(added, due, action);
  MarkChanged(st);
}

void TouchReady(State& st, bool added, const json& item) {
  if (st.tracking) st.touched.ready.emplace_back(added, item);
  MarkChanged(st);
}

// ---- The database ----

namespace {

// The whole schema. Records keep their order by `pos`, which only grows: a new record goes after
// every one before it, and a removal leaves a gap. Lists that are read and written whole per key
// (an e-mail's events, a segment's members, a contact's topics) are one JSON row per key.
constexpr const char* kSchema = R"(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE records (family TEXT NOT NULL, id TEXT NOT NULL, pos INTEGER NOT NULL, body TEXT NOT NULL,
                      PRIMARY KEY (family, id));
CREATE INDEX records_order ON records (family, pos);
CREATE TABLE events (email TEXT PRIMARY KEY, list TEXT NOT NULL);
CREATE TABLE members (segment TEXT PRIMARY KEY, contacts TEXT NOT NULL);
CREATE TABLE subscriptions (contact TEXT PRIMARY KEY, topics TEXT NOT NULL);
CREATE TABLE deliveries (id TEXT PRIMARY KEY, pos INTEGER NOT NULL, body TEXT NOT NULL);
CREATE INDEX deliveries_order ON deliveries (pos);
CREATE TABLE ready (pos INTEGER PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE timers (seq INTEGER PRIMARY KEY, due INTEGER NOT NULL, action TEXT NOT NULL);
CREATE INDEX timers_order ON timers (due, seq);
CREATE TABLE blobs (id TEXT PRIMARY KEY, content TEXT NOT NULL);
)";

// Meta rows: changes, clock_offset_ms, failed_timers (JSON), imported ("1" once the snapshot
// file's state is in).
constexpr const char* kTables[] = {"meta",       "records", "events", "members", "subscriptions",
                                   "deliveries", "ready",   "timers", "blobs"};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, std::int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
  // Runs it to its end and makes it ready to run again.
  bool Run() {
    int rc = Step();
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  std::string Text(int i) const {
    const unsigned char* text = sqlite3_column_text(stmt_, i);
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, i)) : "";
  }
  std::int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  int Type(int i) const { return sqlite3_column_type(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Empty containers are what reading a map with [] leaves behind: the same state as none.
json WithoutEmpties(json snapshot) {
  for (const char* part : {"items", "members", "subscriptions", "events"}) {
    json& map = snapshot[part];
    for (auto it = map.begin(); it != map.end();) it = it->empty() ? map.erase(it) : std::next(it);
  }
  return snapshot;
}

}  // namespace

struct Store::Impl {
  sqlite3* db = nullptr;
  std::string path;
  bool isNew = false;
  std::map<std::string, std::unique_ptr<Statement>> cache;

  ~Impl() {
    cache.clear();
    if (db) sqlite3_close_v2(db);
  }

  std::string Fault() const { return db ? sqlite3_errmsg(db) : "out of memory"; }

  bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // A statement prepared once and kept.
  Statement& Prepared(const char* sql) {
    auto& slot = cache[sql];
    if (!slot) slot = std::make_unique<Statement>(db, sql);
    return *slot;
  }
  bool Run(const char* sql, std::initializer_list<std::string> texts) {
    Statement& s = Prepared(sql);
    int i = 1;
    for (const std::string& t : texts) s.Bind(i++, t);
    return s.ok() && s.Run();
  }

  bool PutMeta(const std::string& key, const std::string& value) {
    return Run("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2",
               {key, value});
  }

  bool PutRecord(const std::string& family, const json& record) {
    // A record new to the table goes after every one of its family; one it holds keeps its place.
    return Run(
        "INSERT INTO records (family, id, pos, body) VALUES (?1, ?2, "
        "(SELECT COALESCE(MAX(pos), 0) + 1 FROM records WHERE family = ?1), ?3) "
        "ON CONFLICT (family, id) DO UPDATE SET body = ?3",
        {family, record["id"].get<std::string>(), Dump(record)});
  }
  bool PutDelivery(const json& delivery) {
    return Run(
        "INSERT INTO deliveries (id, pos, body) VALUES (?1, "
        "(SELECT COALESCE(MAX(pos), 0) + 1 FROM deliveries), ?2) ON CONFLICT (id) DO UPDATE SET body = ?2",
        {delivery["id"].get<std::string>(), Dump(delivery)});
  }
  bool PutReady(const std::deque<json>& ready) {
    if (!Exec("DELETE FROM ready")) return false;
    for (const json& item : ready)
      if (!AddReady(item)) return false;
    return true;
  }
  bool AddReady(const json& item) { return Run("INSERT INTO ready (body) VALUES (?1)", {Dump(item)}); }
  // Items leave st.ready one at a time, the first of equal ones first; nearly always from its
  // front, where this looks first.
  bool TakeReady(const json& item) {
    return Run("DELETE FROM ready WHERE pos = (SELECT pos FROM ready WHERE body = ?1 ORDER BY pos LIMIT 1)",
               {Dump(item)});
  }
  bool AddTimer(std::int64_t due, const json& action) {
    Statement& s = Prepared("INSERT INTO timers (due, action) VALUES (?1, ?2)");
    return s.Bind(1, due).Bind(2, Dump(action)).Run();
  }
  // Timers leave st.timers from its front, so the first of equal ones is the one that left.
  bool DropTimer(std::int64_t due, const json& action) {
    Statement& s = Prepared(
        "DELETE FROM timers WHERE seq = (SELECT seq FROM timers WHERE due = ?1 AND action = ?2 "
        "ORDER BY seq LIMIT 1)");
    return s.Bind(1, due).Bind(2, Dump(action)).Run();
  }
  // A keyed row of a map that is kept whole per key: written when the key holds a value, removed
  // when it no longer does.
  template <typename Map>
  bool PutKeyed(const char* put, const char* drop, const Map& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return Run(drop, {key});
    if constexpr (std::is_same_v<typename Map::mapped_type, std::string>)
      return Run(put, {key, it->second});
    else
      return Run(put, {key, Dump(json(it->second))});
  }

  bool WriteEverything(State& st) {
    for (const char* table : kTables) {
      std::string sql = std::string("DELETE FROM ") + table + " WHERE 1";
      if (std::string_view(table) == "meta") sql += " AND key <> 'imported'";
      if (!Exec(sql.c_str())) return false;
    }
    for (const auto& [family, records] : st.items)
      for (const json& record : records)
        if (!PutRecord(family, record)) return false;
    for (const auto& [email, list] : st.events)
      if (!Run("INSERT INTO events (email, list) VALUES (?1, ?2)", {email, Dump(json(list))})) return false;
    for (const auto& [segment, contacts] : st.members)
      if (!Run("INSERT INTO members (segment, contacts) VALUES (?1, ?2)", {segment, Dump(json(contacts))}))
        return false;
    for (const auto& [contact, topics] : st.subscriptions)
      if (!Run("INSERT INTO subscriptions (contact, topics) VALUES (?1, ?2)", {contact, Dump(json(topics))}))
        return false;
    for (const json& d : st.deliveries)
      if (!PutDelivery(d)) return false;
    if (!PutReady(st.ready)) return false;
    for (const auto& [due, action] : st.timers)
      if (!AddTimer(due, action)) return false;
    for (const auto& [id, content] : st.blobs)
      if (!Run("INSERT INTO blobs (id, content) VALUES (?1, ?2)", {id, content})) return false;
    return PutMeta("failed_timers", Dump(json(st.failedTimers)));
  }

  bool WriteTouched(State& st) {
    Touched& t = st.touched;
    // Records of a family in their order in memory, so that new ones take their places in turn.
    std::map<std::string, std::vector<std::pair<size_t, const json*>>> present;
    for (const auto& [family, id] : t.records) {
      json* record = FindById(st, family, id);
      if (!record) {
        if (!Run("DELETE FROM records WHERE family = ?1 AND id = ?2", {family, id})) return false;
        continue;
      }
      present[family].emplace_back(record - st.items[family].data(), record);
    }
    for (auto& [family, records] : present) {
      std::sort(records.begin(), records.end());
      for (const auto& [at, record] : records)
        if (!PutRecord(family, *record)) return false;
    }
    for (const std::string& email : t.events)
      if (!PutKeyed("INSERT OR REPLACE INTO events (email, list) VALUES (?1, ?2)",
                    "DELETE FROM events WHERE email = ?1", st.events, email))
        return false;
    for (const std::string& segment : t.members)
      if (!PutKeyed("INSERT OR REPLACE INTO members (segment, contacts) VALUES (?1, ?2)",
                    "DELETE FROM members WHERE segment = ?1", st.members, segment))
        return false;
    for (const std::string& contact : t.subscriptions)
      if (!PutKeyed("INSERT OR REPLACE INTO subscriptions (contact, topics) VALUES (?1, ?2)",
                    "DELETE FROM subscriptions WHERE contact = ?1", st.subscriptions, contact))
        return false;
    for (const std::string& id : t.blobs)
      if (!PutKeyed("INSERT OR REPLACE INTO blobs (id, content) VALUES (?1, ?2)",
                    "DELETE FROM blobs WHERE id = ?1", st.blobs, id))
        return false;
    std::vector<std::pair<size_t, const json*>> deliveries;
    for (const std::string& id : t.deliveries) {
      json* d = st.deliveriesById.Find(st.deliveries, id);
      if (!d) {
        if (!Run("DELETE FROM deliveries WHERE id = ?1", {id})) return false;
        continue;
      }
      deliveries.emplace_back(d - st.deliveries.data(), d);
    }
    std::sort(deliveries.begin(), deliveries.end());
    for (const auto& [at, d] : deliveries)
      if (!PutDelivery(*d)) return false;
    for (const auto& [added, item] : t.ready)
      if (!(added ? AddReady(item) : TakeReady(item))) return false;
    for (const auto& [added, due, action] : t.timers)
      if (!(added ? AddTimer(due, action) : DropTimer(due, action))) return false;
    if (t.failedTimers && !PutMeta("failed_timers", Dump(json(st.failedTimers)))) return false;
    return true;
  }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
Store::~Store() = default;

void Store::Close() {
  impl_->cache.clear();
  if (impl_->db) sqlite3_close_v2(impl_->db);
  impl_->db = nullptr;
}

bool Store::IsNew() const { return impl_->isNew; }

std::string Store::Open(const std::string& path) {
  Impl& s = *impl_;
  s.path = path;
  auto refused = [&](std::string why) {
    if (s.db && (sqlite3_errcode(s.db) & 0xff) == SQLITE_BUSY) why = "another kestro-sandbox is using it";
    std::string message = "cannot use the database " + path + ": " + why;
    s.cache.clear();
    // A statement still open where this is returned from ends after it: close_v2 frees the
    // connection then, where sqlite3_close would refuse and leave it.
    if (s.db) sqlite3_close_v2(s.db);
    s.db = nullptr;
    return message;
  };
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  if (sqlite3_open_v2(path.c_str(), &s.db, flags, nullptr) != SQLITE_OK) return refused(s.Fault());
  sqlite3_extended_result_codes(s.db, 1);
  // One sandbox at a time: a second one on the same folder finds it locked instead of writing
  // over the first. Exclusive locking also keeps the WAL's index in memory (no -shm file).
  if (!s.Exec("PRAGMA locking_mode = EXCLUSIVE")) return refused(s.Fault());
  std::int64_t found = 0;
  {  // each statement ends its read before the journal mode may change
    Statement version(s.db, "PRAGMA user_version");
    if (version.Step() != SQLITE_ROW) return refused(s.Fault());
    found = version.Int(0);
  }
  {
    Statement tables(s.db, "SELECT count(*) FROM sqlite_master");
    if (tables.Step() != SQLITE_ROW) return refused(s.Fault());
    s.isNew = tables.Int(0) == 0;
  }
  if (!s.isNew && found > kStoreVersion)
    return refused("it is of schema version " + std::to_string(found) +
                   ", which this kestro-sandbox cannot read (it reads version " +
                   std::to_string(kStoreVersion) + "; a newer one wrote it?)");
  if (!s.isNew && found != kStoreVersion)
    return refused("it holds tables but no kestro-sandbox state (schema version " + std::to_string(found) +
                   ")");
  // WAL with NORMAL syncing: a commit is in the log (in the system's cache) before the answer
  // leaves, which a killed sandbox keeps; only a power cut can lose the last commits.
  if (!s.Exec("PRAGMA journal_mode = WAL") || !s.Exec("PRAGMA synchronous = NORMAL"))
    return refused(s.Fault());
  // Takes the lock now, so that a second sandbox is refused at its start, not at its first change.
  if (!s.Exec("BEGIN IMMEDIATE; COMMIT")) return refused(s.Fault());
  if (s.isNew) {
    std::string create = std::string("BEGIN; ") + kSchema +
                         "PRAGMA user_version = " + std::to_string(kStoreVersion) + "; COMMIT;";
    if (!s.Exec(create.c_str())) return refused(s.Fault());
  }
  return "";
}

std::string Store::Read(json& snapshot) {
  Impl& s = *impl_;
  auto fault = [&](const std::string& where, const std::string& why) {
    return "cannot load the state in " + s.path + ": " + where + ": " + why;
  };
  auto parse = [&](const std::string& text, const std::string& where, json& out) -> std::string {
    ParsedJson parsed = ParseJson(text);
    if (!parsed.ok()) return fault(where, "not valid JSON: " + parsed.message);
    out = std::move(parsed.value);
    return "";
  };
  // Each query reads a table whole; a damaged page shows as a failed step.
  auto each = [&](const char* sql, auto&& row) -> std::string {
    Statement q(s.db, sql);
    if (!q.ok()) return fault(sql, s.Fault());
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW)
      if (std::string e = row(q); !e.empty()) return e;
    return rc == SQLITE_DONE ? "" : fault(sql, s.Fault());
  };
  json items = json::object(), members = json::object(), subscriptions = json::object(),
       events = json::object(), deliveries = json::array(), ready = json::array(), blobs = json::object(),
       timers = json::array();
  json meta = json::object();
  std::string e;
  if (e = each("SELECT key, value FROM meta",
               [&](Statement& q) {
                 meta[q.Text(0)] = q.Text(1);
                 return std::string();
               });
      !e.empty())
    return e;
  if (e = each("SELECT family, id, body FROM records ORDER BY family, pos",
               [&](Statement& q) {
                 json record;
                 std::string err = parse(q.Text(2), "the record " + q.Text(0) + "/" + q.Text(1), record);
                 items[q.Text(0)].push_back(std::move(record));
                 return err;
               });
      !e.empty())
    return e;
  struct Keyed {
    const char* sql;
    json* into;
    const char* what;
  };
  for (const Keyed& k :
       {Keyed{"SELECT email, list FROM events", &events, "the events of "},
        Keyed{"SELECT segment, contacts FROM members", &members, "the members of "},
        Keyed{"SELECT contact, topics FROM subscriptions", &subscriptions, "the topics of "}})
    if (e = each(k.sql,
                 [&](Statement& q) {
                   json value;
                   std::string err = parse(q.Text(1), k.what + q.Text(0), value);
                   (*k.into)[q.Text(0)] = std::move(value);
                   return err;
                 });
        !e.empty())
      return e;
  if (e = each("SELECT id, body FROM deliveries ORDER BY pos",
               [&](Statement& q) {
                 json d;
                 std::string err = parse(q.Text(1), "the delivery " + q.Text(0), d);
                 deliveries.push_back(std::move(d));
                 return err;
               });
      !e.empty())
    return e;
  if (e = each("SELECT body FROM ready ORDER BY pos",
               [&](Statement& q) {
                 json item;
                 std::string err = parse(q.Text(0), "the delivery queue", item);
                 ready.push_back(std::move(item));
                 return err;
               });
      !e.empty())
    return e;
  if (e = each("SELECT due, action FROM timers ORDER BY due, seq",
               [&](Statement& q) {
                 if (q.Type(0) != SQLITE_INTEGER) return fault("a timer", "its time is not an integer");
                 json action;
                 std::string err = parse(q.Text(1), "a timer", action);
                 timers.push_back({{"due", q.Int(0)}, {"action", std::move(action)}});
                 return err;
               });
      !e.empty())
    return e;
  if (e = each("SELECT id, content FROM blobs",
               [&](Statement& q) {
                 blobs[q.Text(0)] = q.Text(1);
                 return std::string();
               });
      !e.empty())
    return e;
  auto integer = [&](const char* key, json& out) -> std::string {
    std::string text = meta.value(key, "0");
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end) return fault(std::string("meta.") + key, "not an integer");
    out = static_cast<std::int64_t>(value);
    return "";
  };
  json offset, changes, failedTimers = json::array();
  if (e = integer("clock_offset_ms", offset); !e.empty()) return e;
  if (e = integer("changes", changes); !e.empty()) return e;
  if (meta.contains("failed_timers"))
    if (e = parse(meta["failed_timers"], "meta.failed_timers", failedTimers); !e.empty()) return e;
  snapshot = {{"version", 1},       {"items", items},
              {"members", members}, {"subscriptions", subscriptions},
              {"events", events},   {"deliveries", deliveries},
              {"ready", ready},     {"blobs", blobs},
              {"timers", timers},   {"clock_offset_ms", offset},
              {"changes", changes}, {"failed_timers", failedTimers}};
  return "";
}

bool Store::Commit(State& st) {
  Impl& s = *impl_;
  if (!s.db) return false;
  if (!s.Exec("BEGIN IMMEDIATE")) return false;
  bool ok = st.touched.everything ? s.WriteEverything(st) : s.WriteTouched(st);
  ok = ok && s.PutMeta("changes", std::to_string(st.changes)) &&
       s.PutMeta("clock_offset_ms", std::to_string(st.clockOffsetMs));
  if (ok && s.Exec("COMMIT")) {
    st.touched = Touched();
    return true;
  }
  s.Exec("ROLLBACK");
  return false;
}

std::string Store::Verify(const State& st) {
  json kept;
  if (std::string e = Read(kept); !e.empty()) return e;
  State fresh;
  if (std::string e = Restore(fresh, kept); !e.empty())
    return "the database holds a state Restore refuses: " + e;
  json inMemory = WithoutEmpties(Snapshot(st)), inStore = WithoutEmpties(Snapshot(fresh));
  if (inMemory == inStore) return "";
  json patch = json::diff(inStore, inMemory);
  std::string shown = Dump(patch);
  if (shown.size() > 2000) shown = shown.substr(0, 2000) + "...";
  return "the database differs from the state in memory (a change was not marked?): " + shown;
}

bool Store::MarkImported() { return impl_->PutMeta("imported", "1"); }

bool Store::Imported() {
  Statement q(impl_->db, "SELECT value FROM meta WHERE key = 'imported'");
  return q.Step() == SQLITE_ROW && q.Text(0) == "1";
}

}  // namespace kestro::sandbox
