/*
 * Keeps the sandbox's state in one SQLite database, through prepared statements on a single
 * connection. Records, events, timers and attachments are read and written as rows the moment a
 * method is called, while members, subscriptions, deliveries and the ready queue live in State and
 * reach their tables only in Commit, guided by the marks in st.touched. The first write opens a
 * transaction that stays open over later writes until Commit ends it, and reads in between see
 * those writes because they use the same connection. Open must succeed before the other methods
 * are used.
 */
#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "ascii.h"
#include "json_input.h"

namespace kestro::sandbox {

namespace {

// The whole schema. Records keep their order by `pos`, which only grows: a new record goes after
// every one before it, and a removal leaves a gap. A record's `alt` is its alternative key or
// unique member (a contact's e-mail address, a domain's name), `search` the lower-case text the
// inbox's filter and the waits look through (an e-mail's addresses and subject), `appeared` the
// change it appeared with. The lists kept whole per key (a segment's members, a contact's topics)
// are one JSON row per key.
constexpr const char* kSchema = R"(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE records (family TEXT NOT NULL, id TEXT NOT NULL, pos INTEGER NOT NULL, body TEXT NOT NULL,
                      alt TEXT, search TEXT, appeared INTEGER NOT NULL DEFAULT 0,
                      PRIMARY KEY (family, id));
CREATE INDEX records_order ON records (family, pos);
CREATE TABLE events (email TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT NOT NULL,
                     appeared INTEGER NOT NULL DEFAULT 0, search TEXT, body TEXT NOT NULL,
                     PRIMARY KEY (email, seq));
CREATE TABLE members (segment TEXT PRIMARY KEY, contacts TEXT NOT NULL);
CREATE TABLE subscriptions (contact TEXT PRIMARY KEY, topics TEXT NOT NULL);
CREATE TABLE deliveries (id TEXT PRIMARY KEY, pos INTEGER NOT NULL, body TEXT NOT NULL);
CREATE INDEX deliveries_order ON deliveries (pos);
CREATE TABLE ready (pos INTEGER PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE timers (seq INTEGER PRIMARY KEY, due INTEGER NOT NULL, action TEXT NOT NULL);
CREATE INDEX timers_order ON timers (due, seq);
CREATE TABLE blobs (id TEXT PRIMARY KEY, content TEXT NOT NULL);
)";
// The indexes of the lookup columns, which version 1 brought up to date gets too.
constexpr const char* kLookups = R"(
CREATE INDEX records_alt ON records (family, alt) WHERE alt IS NOT NULL;
CREATE INDEX records_appeared ON records (family, appeared);
CREATE INDEX events_type ON events (type, appeared, email, seq);
)";

// Meta rows: changes, clock_offset_ms, failed_timers (JSON), imported ("1" once the snapshot
// file's state is in).
constexpr const char* kMemoryTables[] = {"members", "subscriptions", "deliveries", "ready"};
// Tables whose rows have no copy in State: ClearStored empties these, WriteMemoryParts the ones
// above. The meta table is in neither list, since its rows are overwritten one by one through
// PutMeta.
constexpr const char* kStoredTables[] = {"records", "events", "timers", "blobs"};

// Owns one prepared statement and finalizes it once, hence no copies. Parameters are numbered from
// 1 and result columns from 0, as in SQLite itself.
class Statement {
 public:
  // A statement that fails to prepare leaves stmt_ null: ok() is then false and Step answers
  // SQLITE_MISUSE. Only the first statement of the text is prepared, so scripts of several go
  // through Impl::Exec.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int i, const std::string& text) { return Bind(i, std::string_view(text)); }
  Statement& BindNull(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  Statement& Bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so callers may bind temporaries
    // such as the result of Dump, which end before the statement is stepped.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, const char* text) { return Bind(i, std::string_view(text)); }
  Statement& Bind(int i, const std::optional<std::string>& text) {
    // No value is stored as NULL, not as empty text: a NULL alt stays out of the partial index
    // records_alt, and a NULL search matches no needle.
    return text ? Bind(i, *text) : BindNull(i);
  }
  Statement& Bind(int i, std::int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
  // Runs it to its end and makes it ready to run again.
  bool Run() {
    // One step is enough for the INSERT, UPDATE, DELETE and transaction statements run through
    // here, which do their whole work in it. The result code is kept before the reset, and the
    // bindings are cleared so that no value is carried into the next run.
    int rc = Step();
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  std::string Text(int i) const {
    const unsigned char* text = sqlite3_column_text(stmt_, i);
    // The length comes from SQLite, so text with a zero byte in it is returned whole. A NULL
    // column reads as empty text; a caller that must tell them apart needs Type.
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, i)) : "";
  }
  std::int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  int Type(int i) const { return sqlite3_column_type(stmt_, i); }
  // A read that stopped at a row stays open until it is reset, so the lookups below call this once
  // they have copied what they need.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Throws when the text is not JSON: Upgrade turns that into its message, while Events lets it pass
// to the caller. Read uses ParseJson instead, to name the damaged row.
json ParseStored(const std::string& text) { return json::parse(text); }

// The text members of a record that the filter and the waits search, lower case, one a line.
std::optional<std::string> SearchText(const json& record) {
  std::string text;
  auto add = [&](const json& value) {
    if (value.is_string()) text += ToLowerASCII(value.get_ref<const std::string&>()) + '\n';
  };
  for (const char* member : {"subject", "from", "to", "cc", "bcc"}) {
    auto it = record.find(member);
    if (it == record.end()) continue;
    add(*it);
    if (it->is_array())
      for (const json& item : *it) add(item);
  }
  return text;
}

// What a record's lookup columns hold.
struct Columns {
  std::optional<std::string> alt, search;
};
// Derives the lookup columns from the body, so PutRecord and Upgrade fill them alike. A family
// KnownFamily does not find gets NULL in both. When a record holds both the altKey and the unique
// member as strings, the unique one wins, being looked at last.
Columns ColumnsOf(std::string_view family, const json& record) {
  Columns columns;
  const Family* f = KnownFamily(family);
  if (!f) return columns;
  for (std::string_view key : {f->altKey, f->unique}) {
    if (key.empty()) continue;
    auto it = record.find(key);
    if (it != record.end() && it->is_string()) columns.alt = it->get<std::string>();
  }
  if (family == "emails" || family == "received-emails") columns.search = SearchText(record);
  return columns;
}

// An event is searched through its "data" object, by the same members as an e-mail's record, so
// the same needles work on both.
std::string EventSearch(const json& event) {
  auto data = event.find("data");
  return data != event.end() && data->is_object() ? SearchText(*data).value_or("") : "";
}

// The type column is NOT NULL, so an event without a string type is stored under empty text.
std::string EventType(const json& event) {
  auto type = event.find("type");
  return type != event.end() && type->is_string() ? type->get<std::string>() : "";
}

}  // namespace

// The connection and what must be remembered about it between calls; the methods of Store go
// through this one object.
struct Store::Impl {
  sqlite3* db = nullptr;
  std::string path;
  bool isNew = false;
  // Whether the transaction opened by Begin is still running. Open and Upgrade run transactions of
  // their own with Exec, complete within the call, and leave this alone.
  bool inTransaction = false;
  // The clock's offset as last written (a fresh database holds none, hence no value it can have).
  std::optional<std::int64_t> clockWritten;
  // Keyed by the SQL text itself, so statements built at run time, as in Records, are shared
  // whenever their text is the same. It must be emptied before the connection closes, because each
  // entry holds a statement of it.
  std::map<std::string, std::unique_ptr<Statement>> cache;

  ~Impl() {
    cache.clear();
    if (db) sqlite3_close_v2(db);
  }

  // A null connection after sqlite3_open_v2 means that SQLite could not even allocate one, so
  // there is no object to ask for a message.
  std::string Fault() const { return db ? sqlite3_errmsg(db) : "out of memory"; }

  // Runs every statement of a script separated by semicolons and stops at the first that fails. A
  // transaction the script began is then still open, which is why Upgrade rolls back by hand.
  bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // A statement prepared once and kept, reset and ready.
  Statement& Prepared(const char* sql) {
    // Asking for the same SQL again resets the statement, which would end a read still in progress
    // on it. Callers therefore finish with the reference before anything else can ask for that
    // text.
    auto& slot = cache[sql];
    if (!slot) slot = std::make_unique<Statement>(db, sql);
    slot->Reset();
    return *slot;
  }
  bool Run(const char* sql, std::initializer_list<std::string> texts) {
    Statement& s = Prepared(sql);
    // The texts are bound in order to ?1, ?2 and so on; a number used twice in the SQL takes the
    // same value in both places.
    int i = 1;
    for (const std::string& t : texts) s.Bind(i++, t);
    return s.ok() && s.Run();
  }
  // Opens the transaction before the change, so that no write commits on its own ahead of the
  // Commit it belongs to.
  bool Write(const char* sql, std::initializer_list<std::string> texts) { return Begin() && Run(sql, texts); }

  bool Begin() {
    // Calling it again within a change costs nothing, so each write can call it without knowing
    // whether it is the first. IMMEDIATE takes the write lock at the start instead of at the first
    // changed row.
    if (inTransaction) return true;
    if (!db || !Prepared("BEGIN IMMEDIATE").Run()) return false;
    inTransaction = true;
    return true;
  }

  bool PutMeta(const std::string& key, const std::string& value) {
    return Write("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2",
                 {key, value});
  }

  bool PutDelivery(const json& delivery) {
    // A new delivery goes after the highest position: rows at 1, 2 and 5 make the next one 6, and
    // an empty table starts at 1. For an id already there only the body is replaced, so it keeps
    // its place.
    return Write(
        "INSERT INTO deliveries (id, pos, body) VALUES (?1, "
        "(SELECT COALESCE(MAX(pos), 0) + 1 FROM deliveries), ?2) ON CONFLICT (id) DO UPDATE SET body = ?2",
        {delivery["id"].get<std::string>(), Dump(delivery)});
  }
  // pos is the table's INTEGER PRIMARY KEY, which SQLite fills with one more than the largest
  // present when it is not given, so the rows keep the order in which they were added.
  bool AddReady(const json& item) { return Write("INSERT INTO ready (body) VALUES (?1)", {Dump(item)}); }
  // Items leave st.ready one at a time, the first of equal ones first; nearly always from its
  // front, where this looks first.
  bool TakeReady(const json& item) {
    // The row is found by its exact text, so this relies on Dump writing an equal item the same
    // way both times. When no row matches, the inner query gives NULL, nothing is deleted and the
    // call still succeeds.
    return Write("DELETE FROM ready WHERE pos = (SELECT pos FROM ready WHERE body = ?1 ORDER BY pos LIMIT 1)",
                 {Dump(item)});
  }
  // A keyed row of a map that is kept whole per key: written when the key holds a value, removed
  // when it no longer does.
  template <typename Map>
  bool PutKeyed(const char* put, const char* drop, const Map& map, const std::string& key) {
    // Only a key gone from the map removes its row; a key still there with an empty value is
    // written as an empty JSON list or object.
    auto it = map.find(key);
    if (it == map.end()) return Write(drop, {key});
    return Write(put, {key, Dump(json(it->second))});
  }

  bool WriteMemoryParts(State& st) {
    // The tables are emptied first so that deliveries and queue items are numbered afresh, in the
    // order they have in memory. Otherwise a delivery already stored would keep its old position.
    for (const char* table : kMemoryTables)
      if (!Begin() || !Exec((std::string("DELETE FROM ") + table).c_str())) return false;
    for (const auto& [segment, contacts] : st.members)
      if (!Write("INSERT INTO members (segment, contacts) VALUES (?1, ?2)", {segment, Dump(json(contacts))}))
        return false;
    for (const auto& [contact, topics] : st.subscriptions)
      if (!Write("INSERT INTO subscriptions (contact, topics) VALUES (?1, ?2)",
                 {contact, Dump(json(topics))}))
        return false;
    for (const json& d : st.deliveries)
      if (!PutDelivery(d)) return false;
    for (const json& item : st.ready)
      if (!AddReady(item)) return false;
    // The failed timers are one row of meta, which the loop above does not empty; writing the row
    // replaces the old list.
    return PutMeta("failed_timers", Dump(json(st.failedTimers)));
  }

  bool WriteTouched(State& st) {
    Touched& t = st.touched;
    for (const std::string& segment : t.members)
      if (!PutKeyed("INSERT OR REPLACE INTO members (segment, contacts) VALUES (?1, ?2)",
                    "DELETE FROM members WHERE segment = ?1", st.members, segment))
        return false;
    for (const std::string& contact : t.subscriptions)
      if (!PutKeyed("INSERT OR REPLACE INTO subscriptions (contact, topics) VALUES (?1, ?2)",
                    "DELETE FROM subscriptions WHERE contact = ?1", st.subscriptions, contact))
        return false;
    // Deliveries in their order in memory, so that new ones take their places in turn.
    std::vector<std::pair<size_t, const json*>> deliveries;
    for (const std::string& id : t.deliveries) {
      // A marked id that is no longer in memory means the delivery was removed, so its row goes
      // too. Deleting a row that was never written does no harm.
      json* d = st.deliveriesById.Find(st.deliveries, id);
      if (!d) {
        if (!Write("DELETE FROM deliveries WHERE id = ?1", {id})) return false;
        continue;
      }
      deliveries.emplace_back(d - st.deliveries.data(), d);
    }
    // The marks need not come in the order of the deliveries, but PutDelivery numbers new rows in
    // the order it gets them. Sorting by index means that new deliveries at indexes 7 and 9 are
    // written as 7, then 9, whatever their ids.
    std::sort(deliveries.begin(), deliveries.end());
    for (const auto& [at, d] : deliveries)
      if (!PutDelivery(*d)) return false;
    // The marks are replayed in the order they were made: an item both added and taken within one
    // change must be inserted before its row can be found and deleted.
    for (const auto& [added, item] : t.ready)
      if (!(added ? AddReady(item) : TakeReady(item))) return false;
    if (t.failedTimers && !PutMeta("failed_timers", Dump(json(st.failedTimers)))) return false;
    return true;
  }

  // Version 1 kept an e-mail's events as one JSON list and had no lookup columns.
  std::string Upgrade(std::int64_t from) {
    // Brings the tables up to date in one transaction: the new columns and table, their content,
    // the indexes and the version number. A start that ends halfway leaves version 1 as it was, to
    // be tried again.
    if (from != 1) return "unknown schema version " + std::to_string(from);
    if (!Exec("BEGIN IMMEDIATE")) return Fault();
    // The message is made before this is called, and so before ROLLBACK can replace the
    // connection's last error with its own result.
    auto failed = [&](const std::string& why) {
      Exec("ROLLBACK");
      return why;
    };
    // The old table is moved aside because the new one takes its name; its lists are then spread
    // over the new table, one row per event, and it is dropped at the end.
    if (!Exec("ALTER TABLE records ADD COLUMN alt TEXT; ALTER TABLE records ADD COLUMN search TEXT; "
              "ALTER TABLE records ADD COLUMN appeared INTEGER NOT NULL DEFAULT 0; "
              "ALTER TABLE events RENAME TO events_v1; "
              "CREATE TABLE events (email TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT NOT NULL, "
              "appeared INTEGER NOT NULL DEFAULT 0, search TEXT, body TEXT NOT NULL, PRIMARY KEY (email, "
              "seq));"))
      return failed(Fault());
    try {
      {
        // The block ends both statements before the script below drops a table, which SQLite
        // refuses while a read of that table is open on the connection.
        Statement q(db, "SELECT family, id, body FROM records");
        // Only columns outside the primary key change, and the indexes on them are not made yet,
        // so the rows do not move under the SELECT that is walking them.
        Statement put(db, "UPDATE records SET alt = ?3, search = ?4 WHERE family = ?1 AND id = ?2");
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
          Columns c = ColumnsOf(q.Text(0), ParseStored(q.Text(2)));
          if (!put.Bind(1, q.Text(0)).Bind(2, q.Text(1)).Bind(3, c.alt).Bind(4, c.search).Run())
            return failed(Fault());
        }
        if (rc != SQLITE_DONE) return failed(Fault());
      }
      {
        Statement q(db, "SELECT email, list FROM events_v1");
        Statement put(db, "INSERT INTO events (email, seq, type, search, body) VALUES (?1, ?2, ?3, ?4, ?5)");
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
          json list = ParseStored(q.Text(1));
          if (!list.is_array()) return failed("the events of " + q.Text(0) + " are not a list");
          // The place in the list becomes seq, counted from 0: three events get 0, 1 and 2, and
          // AddEvent goes on with 3. The column appeared keeps its default 0, which marks them as
          // older than any change of this run.
          for (size_t i = 0; i < list.size(); ++i)
            if (!put.Bind(1, q.Text(0))
                     .Bind(2, static_cast<std::int64_t>(i))
                     .Bind(3, EventType(list[i]))
                     .Bind(4, EventSearch(list[i]))
                     .Bind(5, Dump(list[i]))
                     .Run())
              return failed(Fault());
        }
        if (rc != SQLITE_DONE) return failed(Fault());
      }
    } catch (const std::exception& e) {
      return failed(std::string("a row is not valid JSON: ") + e.what());
    }
    std::string finish = std::string("DROP TABLE events_v1; ") + kLookups +
                         "PRAGMA user_version = " + std::to_string(kStoreVersion) + "; COMMIT;";
    if (!Exec(finish.c_str())) return failed(Fault());
    return "";
  }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header's users
// do not see.
Store::~Store() = default;

// A transaction still open is not committed: SQLite rolls it back as the connection closes. Commit
// answers false from then on.
void Store::Close() {
  impl_->cache.clear();
  if (impl_->db) sqlite3_close_v2(impl_->db);
  impl_->db = nullptr;
  impl_->inTransaction = false;
}

// Tells whether the database held no tables when Open looked at it. It stays true after Open has
// made the schema, which is how Storage::Load knows that there is no earlier state to read.
bool Store::IsNew() const { return impl_->isNew; }

// Returns empty text on success, otherwise why not, with the connection closed. The order matters:
// the version is checked before the journal mode is changed or a table made, so a database refused
// for its version is turned away before this code writes to it.
std::string Store::Open(const std::string& path) {
  Impl& s = *impl_;
  s.path = path;
  auto refused = [&](std::string why) {
    // The low byte is the primary code under SQLite's extended ones: SQLITE_BUSY_RECOVERY is 261,
    // or 5 + 256, and masks to 5, SQLITE_BUSY. The code is read before the connection is closed.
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
  // Only a database in memory is created by SQLite. A file must exist already: Storage::Load makes
  // an empty one with mode 0600 first, and SQLite takes an empty file as a database without
  // tables.
  if (path == ":memory:") flags |= SQLITE_OPEN_CREATE;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  // SQLite usually hands back a connection even when opening fails; the message is read from it,
  // and refused then closes it.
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
  if (!s.isNew && found != kStoreVersion && found != 1)
    return refused("it holds tables but no kestro-sandbox state (schema version " + std::to_string(found) +
                   ")");
  // WAL with NORMAL syncing: a commit is in the log (in the system's cache) before the answer
  // leaves, which a killed sandbox keeps; only a power cut can lose the last commits.
  if (!s.Exec("PRAGMA journal_mode = WAL") || !s.Exec("PRAGMA synchronous = NORMAL"))
    return refused(s.Fault());
  // Takes the lock now, so that a second sandbox is refused at its start, not at its first change.
  if (!s.Exec("BEGIN IMMEDIATE; COMMIT")) return refused(s.Fault());
  // The tables and the version number commit together, so a start that ends here leaves either no
  // tables, which counts as new again next time, or the whole schema.
  if (s.isNew) {
    std::string create = std::string("BEGIN; ") + kSchema + kLookups +
                         "PRAGMA user_version = " + std::to_string(kStoreVersion) + "; COMMIT;";
    if (!s.Exec(create.c_str())) return refused(s.Fault());
  } else if (found != kStoreVersion) {
    if (std::string why = s.Upgrade(found); !why.empty()) return refused("bringing it up to date: " + why);
  }
  return "";
}

// Empty when the database can be read, otherwise the first fault found. Storage::Load calls it
// before Read, and only for a database that already held tables.
std::string Store::CheckReadable() {
  Impl& s = *impl_;
  // quick_check reads every page of every table and index, a few milliseconds a megabyte.
  Statement q(s.db, "PRAGMA quick_check(1)");
  if (!q.ok()) return "cannot read the database " + s.path + ": " + s.Fault();
  int rc = q.Step();
  if (rc != SQLITE_ROW) return "cannot read the database " + s.path + ": " + s.Fault();
  if (std::string found = q.Text(0); found != "ok") {
    // One line: SQLite's report names the database and its page on lines of their own.
    std::replace(found.begin(), found.end(), '\n', ' ');
    return "cannot read the database " + s.path + ": damaged: " + found;
  }
  return "";
}

bool Store::Begin() { return impl_->Begin(); }
bool Store::InTransaction() const { return impl_->inTransaction; }

// Writes the parts kept in memory into the open transaction and ends it, so that they and the rows
// written since the last commit become lasting together. The marks in st.touched are cleared only
// on success; after a failure they remain for the next attempt.
bool Store::Commit(State& st) {
  Impl& s = *impl_;
  if (!s.db) return false;
  bool ok = st.touched.everything ? s.WriteMemoryParts(st) : s.WriteTouched(st);
  // Written at each commit, changed or not; through PutMeta it also makes sure that a transaction
  // is open for the COMMIT below.
  ok = ok && s.PutMeta("changes", std::to_string(st.changes));
  // An empty clockWritten differs from every offset, so the first commit after opening writes the
  // row even when the offset is 0. It is updated only after the COMMIT succeeded, so a failed
  // write is repeated.
  const bool clock = st.clockOffsetMs != s.clockWritten;
  ok = ok && (!clock || s.PutMeta("clock_offset_ms", std::to_string(st.clockOffsetMs)));
  if (ok && s.Prepared("COMMIT").Run()) {
    if (clock) s.clockWritten = st.clockOffsetMs;
    s.inTransaction = false;
    st.touched = Touched();
    return true;
  }
  // SQLite may have ended the transaction itself (a full disk); the next change begins another.
  s.inTransaction = !sqlite3_get_autocommit(s.db);
  return false;
}

// Starts a part of the change that can be taken back alone, keeping what the transaction already
// holds. Each successful Mark needs one Undo or Keep after it.
bool Store::Mark() { return impl_->Begin() && impl_->Exec("SAVEPOINT attempt"); }
// ROLLBACK TO takes back the writes but leaves the savepoint in place, so RELEASE must remove it
// as well.
void Store::Undo() { impl_->Exec("ROLLBACK TO attempt; RELEASE attempt"); }
// Joins the writes to the surrounding transaction; they are lasting only once Commit succeeds.
void Store::Keep() { impl_->Exec("RELEASE attempt"); }

// ---- Records ----

std::optional<std::string> Store::Record(std::string_view family, const std::string& id) {
  Statement& q = impl_->Prepared("SELECT body FROM records WHERE family = ?1 AND id = ?2");
  q.Bind(1, family).Bind(2, id);
  std::optional<std::string> body;
  // Copied before the reset, because the column's text belongs to SQLite and is valid only until
  // then. The other lookups follow the same order.
  if (q.Step() == SQLITE_ROW) body = q.Text(0);
  q.Reset();
  return body;
}

// Gives the position that Records compares with range.from, or nothing when there is no such
// record.
std::optional<std::int64_t> Store::PosOf(std::string_view family, const std::string& id) {
  Statement& q = impl_->Prepared("SELECT pos FROM records WHERE family = ?1 AND id = ?2");
  q.Bind(1, family).Bind(2, id);
  std::optional<std::int64_t> pos;
  if (q.Step() == SQLITE_ROW) pos = q.Int(0);
  q.Reset();
  return pos;
}

std::optional<std::string> Store::IdByAlt(std::string_view family, const std::string& alt,
                                          const std::string& except) {
  // The id in `except` is left out, so that a record being changed does not collide with itself.
  // The comparison is exact, including case, and when several records match the one with the
  // lowest position is taken.
  Statement& q = impl_->Prepared(
      "SELECT id FROM records WHERE family = ?1 AND alt = ?2 AND id <> ?3 ORDER BY pos LIMIT 1");
  q.Bind(1, family).Bind(2, alt).Bind(3, except);
  std::optional<std::string> id;
  if (q.Step() == SQLITE_ROW) id = q.Text(0);
  q.Reset();
  return id;
}

bool Store::PutRecord(std::string_view family, const json& record, bool added, std::uint64_t appeared) {
  if (!impl_->Begin()) return false;
  // Worked out again at every write, so the lookup columns follow the body.
  Columns c = ColumnsOf(family, record);
  const std::string id = record["id"].get<std::string>();
  if (added) {
    // Positions are counted within each family. If the id exists already, body, alt and search are
    // replaced, but the record keeps its position and the change it appeared with.
    Statement& s = impl_->Prepared(
        "INSERT INTO records (family, id, pos, body, alt, search, appeared) VALUES (?1, ?2, "
        "(SELECT COALESCE(MAX(pos), 0) + 1 FROM records WHERE family = ?1), ?3, ?4, ?5, ?6) "
        "ON CONFLICT (family, id) DO UPDATE SET body = ?3, alt = ?4, search = ?5");
    return s.Bind(1, family)
        .Bind(2, id)
        .Bind(3, Dump(record))
        .Bind(4, c.alt)
        .Bind(5, c.search)
        .Bind(6, static_cast<std::int64_t>(appeared))
        .Run();
  }
  // An update leaves pos and appeared alone and does not use the `appeared` argument. An id that
  // is not there changes no row, and the call still returns true.
  Statement& s =
      impl_->Prepared("UPDATE records SET body = ?3, alt = ?4, search = ?5 WHERE family = ?1 AND id = ?2");
  return s.Bind(1, family).Bind(2, id).Bind(3, Dump(record)).Bind(4, c.alt).Bind(5, c.search).Run();
}

bool Store::DeleteRecord(std::string_view family, const std::string& id) {
  return impl_->Write("DELETE FROM records WHERE family = ?1 AND id = ?2", {std::string(family), id});
}

size_t Store::CountRecords(std::string_view family, const std::string& needle) {
  // The needle must already be lower case, since instr tells cases apart and the search column is
  // lower case. Without a needle the clause has to go altogether: in families whose search is
  // NULL, instr gives NULL and no row would be counted.
  Statement& q =
      needle.empty()
          ? impl_->Prepared("SELECT count(*) FROM records WHERE family = ?1")
          : impl_->Prepared("SELECT count(*) FROM records WHERE family = ?1 AND instr(search, ?2) > 0");
  q.Bind(1, family);
  if (!needle.empty()) q.Bind(2, needle);
  size_t count = q.Step() == SQLITE_ROW ? static_cast<size_t>(q.Int(0)) : 0;
  q.Reset();
  return count;
}

std::vector<StoredRecord> Store::Records(std::string_view family, const RecordRange& range) {
  // The bound is exclusive. With positions 1 to 5, a `from` of 4 and a limit of 2, kOlder gives 3
  // and 2, while the other direction gives only 5. Without `from` the range starts at the newest
  // or the oldest record.
  std::string sql = "SELECT id, pos, appeared, body FROM records WHERE family = ?1";
  if (range.from) sql += range.direction == RecordRange::kOlder ? " AND pos < ?2" : " AND pos > ?2";
  if (!range.needle.empty()) sql += " AND instr(search, ?3) > 0";
  sql += range.direction == RecordRange::kOlder ? " ORDER BY pos DESC" : " ORDER BY pos";
  sql += " LIMIT ?4";
  Statement& q = impl_->Prepared(sql.c_str());
  q.Bind(1, family);
  // The parameter numbers are fixed whichever clauses are present, so a missing bound or needle
  // leaves a number unused instead of shifting the limit.
  if (range.from) q.Bind(2, *range.from);
  if (!range.needle.empty()) q.Bind(3, range.needle);
  q.Bind(4, static_cast<std::int64_t>(range.limit));
  std::vector<StoredRecord> found;
  while (q.Step() == SQLITE_ROW)
    found.push_back({q.Text(0), q.Int(1), static_cast<std::uint64_t>(q.Int(2)), q.Text(3)});
  q.Reset();
  return found;
}

void Store::EachRecord(std::string_view family, const std::function<bool(const StoredRecord&)>& each) {
  // Read whole before `each` sees a row, so that it may use the store (and this statement) again.
  Statement& q =
      impl_->Prepared("SELECT id, pos, appeared, body FROM records WHERE family = ?1 ORDER BY pos");
  q.Bind(1, family);
  std::vector<StoredRecord> rows;
  while (q.Step() == SQLITE_ROW)
    rows.push_back({q.Text(0), q.Int(1), static_cast<std::uint64_t>(q.Int(2)), q.Text(3)});
  q.Reset();
  for (const StoredRecord& row : rows)
    if (!each(row)) break;
}

namespace {

// " AND instr(search, ?N) > 0" for each needle, bound from `first` on.
std::string NeedleClauses(const std::vector<std::string>& needles, int first) {
  // Two needles with `first` 3 give clauses on ?3 and ?4, and a row must contain both. Only
  // numbers go into the SQL; the caller binds the needles in the same order from the same number.
  // No needles add no clause.
  std::string sql;
  for (size_t i = 0; i < needles.size(); ++i)
    sql += " AND instr(search, ?" + std::to_string(first + static_cast<int>(i)) + ") > 0";
  return sql;
}

// What a wait considers, in its order: what came back with a restart first (it counts as change 0,
// in the order it is kept; only when the wait names no change to come after), then what appeared
// since, in the order it appeared. `phase` gets the bound on `appeared` (?2) and whether it reads
// the restored rows, and says whether to go on.
void InAppearedOrder(std::optional<std::uint64_t> after, std::uint64_t loadedAt,
                     const std::function<bool(std::int64_t bound, bool restored)>& phase) {
  // With loadedAt 40 and no `after`, the first phase covers appeared up to 40 and the second what
  // is above 40. With `after` 45 only rows above 45 are read; with `after` 10 the bound is still
  // 40, because the restored rows were not asked for.
  if (!after && !phase(static_cast<std::int64_t>(loadedAt), true)) return;
  phase(static_cast<std::int64_t>(std::max(after.value_or(0), loadedAt)), false);
}

}  // namespace

void Store::EachAppeared(std::string_view family, std::optional<std::uint64_t> after, std::uint64_t loadedAt,
                         const std::vector<std::string>& needles,
                         const std::function<bool(const StoredRecord&)>& each) {
  InAppearedOrder(after, loadedAt, [&](std::int64_t bound, bool restored) {
    // A statement of its own instead of a cached one: `each` runs between the steps, and a nested
    // call with the same SQL would reset a shared statement and lose this read's place.
    Statement q(impl_->db, ("SELECT id, pos, appeared, body FROM records WHERE family = ?1 AND appeared " +
                            std::string(restored ? "<=" : ">") + " ?2" + NeedleClauses(needles, 3) +
                            (restored ? " ORDER BY pos" : " ORDER BY appeared, pos"))
                               .c_str());
    q.Bind(1, family).Bind(2, bound);
    for (size_t i = 0; i < needles.size(); ++i) q.Bind(3 + static_cast<int>(i), needles[i]);
    // Restored rows are handed out with appeared 0, whatever the column holds. When `each` returns
    // false, that ends this phase and keeps the next from starting.
    while (q.Step() == SQLITE_ROW)
      if (!each({q.Text(0), q.Int(1), restored ? 0 : static_cast<std::uint64_t>(q.Int(2)), q.Text(3)}))
        return false;
    return true;
  });
}

// ---- Events ----

bool Store::AddEvent(const std::string& email, const json& event, std::uint64_t appeared) {
  if (!impl_->Begin()) return false;
  // seq counts from 0 for each e-mail: without rows MAX is NULL, NULL + 1 is NULL too, and
  // COALESCE makes it 0. With a highest seq of 2 the next is 3.
  Statement& s = impl_->Prepared(
      "INSERT INTO events (email, seq, type, appeared, search, body) VALUES (?1, "
      "(SELECT COALESCE(MAX(seq) + 1, 0) FROM events WHERE email = ?1), ?2, ?3, ?4, ?5)");
  return s.Bind(1, email)
      .Bind(2, EventType(event))
      .Bind(3, static_cast<std::int64_t>(appeared))
      .Bind(4, EventSearch(event))
      .Bind(5, Dump(event))
      .Run();
}

// The events of one e-mail in the order they were added; an e-mail without events gives an empty
// list.
std::vector<json> Store::Events(const std::string& email) {
  Statement& q = impl_->Prepared("SELECT body FROM events WHERE email = ?1 ORDER BY seq");
  q.Bind(1, email);
  std::vector<json> events;
  while (q.Step() == SQLITE_ROW) events.push_back(ParseStored(q.Text(0)));
  q.Reset();
  return events;
}

void Store::EachEvent(const std::string& type, const std::string& email, std::optional<std::uint64_t> after,
                      std::uint64_t loadedAt, const std::vector<std::string>& needles,
                      const std::function<bool(const StoredEvent&)>& each) {
  InAppearedOrder(after, loadedAt, [&](std::int64_t bound, bool restored) {
    std::string sql = "SELECT email, seq, appeared, body FROM events WHERE type = ?1 AND appeared " +
                      std::string(restored ? "<=" : ">") + " ?2";
    // ?3 is set aside for the e-mail even when none is asked for, so the needles start at ?4 in
    // both cases.
    if (!email.empty()) sql += " AND email = ?3";
    sql += NeedleClauses(needles, 4);
    // The restored events all count as change 0, so they are ordered by e-mail and then by seq,
    // which keeps each e-mail's own events in turn.
    sql += restored ? " ORDER BY email, seq" : " ORDER BY appeared, email, seq";
    Statement q(impl_->db, sql.c_str());
    q.Bind(1, type).Bind(2, bound);
    if (!email.empty()) q.Bind(3, email);
    for (size_t i = 0; i < needles.size(); ++i) q.Bind(4 + static_cast<int>(i), needles[i]);
    while (q.Step() == SQLITE_ROW)
      if (!each({q.Text(0), q.Int(1), restored ? 0 : static_cast<std::uint64_t>(q.Int(2)), q.Text(3)}))
        return false;
    return true;
  });
}

// ---- Timers ----

bool Store::AddTimer(std::int64_t due, const json& action) {
  if (!impl_->Begin()) return false;
  // seq is left to SQLite, which takes one more than the largest present, so timers due at the
  // same moment are taken in the order they were added.
  Statement& s = impl_->Prepared("INSERT INTO timers (due, action) VALUES (?1, ?2)");
  return s.Bind(1, due).Bind(2, Dump(action)).Run();
}

std::optional<std::pair<std::int64_t, json>> Store::TakeDue(std::int64_t now) {
  // Takes the earliest timer that is due. With timers due at 90, 100 and 100 and a `now` of 100,
  // three calls give the 90 first, then the two others by seq. Nothing is returned when none is
  // due or when the removal fails.
  Statement& q =
      impl_->Prepared("SELECT seq, due, action FROM timers WHERE due <= ?1 ORDER BY due, seq LIMIT 1");
  q.Bind(1, now);
  if (q.Step() != SQLITE_ROW) {
    q.Reset();
    return std::nullopt;
  }
  const std::int64_t seq = q.Int(0), due = q.Int(1);
  // The values are copied and the read is ended before the row they came from is deleted.
  const std::string action = q.Text(2);
  q.Reset();
  if (!impl_->Begin()) return std::nullopt;
  Statement& drop = impl_->Prepared("DELETE FROM timers WHERE seq = ?1");
  if (!drop.Bind(1, seq).Run()) return std::nullopt;
  // A damaged action still leaves the table: the timer runs (and fails) once, as it did in memory.
  ParsedJson parsed = ParseJson(action);
  // An action that is not JSON is handed over as a plain JSON string holding its text.
  return std::pair{due, parsed.ok() ? std::move(parsed.value) : json(action)};
}

// The time may already have passed: the query does not compare it with the clock. Nothing is
// returned when no timer is left.
std::optional<std::int64_t> Store::NextDue() {
  Statement& q = impl_->Prepared("SELECT due FROM timers ORDER BY due, seq LIMIT 1");
  std::optional<std::int64_t> due;
  if (q.Step() == SQLITE_ROW) due = q.Int(0);
  q.Reset();
  return due;
}

size_t Store::CountTimers() {
  Statement& q = impl_->Prepared("SELECT count(*) FROM timers");
  size_t count = q.Step() == SQLITE_ROW ? static_cast<size_t>(q.Int(0)) : 0;
  q.Reset();
  return count;
}

// ---- Attachments ----

bool Store::PutBlob(const std::string& id, const std::string& content) {
  return impl_->Write("INSERT OR REPLACE INTO blobs (id, content) VALUES (?1, ?2)", {id, content});
}

// The optional tells an attachment that is not there from one with empty content.
std::optional<std::string> Store::Blob(const std::string& id) {
  Statement& q = impl_->Prepared("SELECT content FROM blobs WHERE id = ?1");
  q.Bind(1, id);
  std::optional<std::string> content;
  if (q.Step() == SQLITE_ROW) content = q.Text(0);
  q.Reset();
  return content;
}

// Empties only the tables without a copy in State. ResetState clears the parts in memory itself
// and marks everything as touched, so the other tables follow at the next Commit.
bool Store::ClearStored() {
  for (const char* table : kStoredTables)
    if (!impl_->Begin() || !impl_->Exec((std::string("DELETE FROM ") + table).c_str())) return false;
  return true;
}

// Builds the whole state as one JSON object in the shape CheckShape expects. Without `stored`, the
// records, events, timers and attachments are left as empty containers, which spares a start from
// reading them. `snapshot` is assigned only at the end, so a fault leaves it as it was.
std::string Store::Read(json& snapshot, bool stored) {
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
    // The loop also ends on an error, so only SQLITE_DONE means that the table was read to its
    // end. Text returned by the row callback stops the read at once.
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
  struct Keyed {
    const char* sql;
    json* into;
    const char* what;
  };
  for (const Keyed& k :
       {Keyed{"SELECT segment, contacts FROM members", &members, "the members of "},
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
  if (stored) {
    if (e = each("SELECT family, id, body FROM records ORDER BY family, pos",
                 [&](Statement& q) {
                   json record;
                   std::string err = parse(q.Text(2), "the record " + q.Text(0) + "/" + q.Text(1), record);
                   // The first push_back turns the family's missing entry into an array, so a
                   // family without records has no member in `items`. The ordering by pos keeps
                   // the records in turn.
                   items[q.Text(0)].push_back(std::move(record));
                   return err;
                 });
        !e.empty())
      return e;
    if (e = each("SELECT email, seq, body FROM events ORDER BY email, seq",
                 [&](Statement& q) {
                   json event;
                   std::string err = parse(q.Text(2), "the events of " + q.Text(0), event);
                   events[q.Text(0)].push_back(std::move(event));
                   return err;
                 });
        !e.empty())
      return e;
    if (e = each("SELECT due, action FROM timers ORDER BY due, seq",
                 [&](Statement& q) {
                   // An INTEGER column in SQLite can still hold text, which sqlite3_column_int64
                   // would quietly read as a number such as 0, so the stored type is checked
                   // first.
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
  }
  auto integer = [&](const char* key, json& out) -> std::string {
    // A row not yet written counts as 0. The number must fill the whole text: "-500" is read as
    // -500, while "12x" and empty text are refused.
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
  // This version is that of the snapshot's format, which CheckShape requires to be 1; it is
  // separate from the schema version in kStoreVersion.
  snapshot = {{"version", 1},       {"items", items},
              {"members", members}, {"subscriptions", subscriptions},
              {"events", events},   {"deliveries", deliveries},
              {"ready", ready},     {"blobs", blobs},
              {"timers", timers},   {"clock_offset_ms", offset},
              {"changes", changes}, {"failed_timers", failedTimers}};
  return "";
}

bool Store::WriteStored(const json& snapshot) {
  // Replaces the stored tables with the snapshot's content, whose shape Restore has checked
  // before. Everything stays in the open transaction until the caller commits. Appeared is given
  // as 0, so the rows count as restored and not as new changes.
  if (!ClearStored()) return false;
  for (const auto& [family, records] : snapshot["items"].items())
    for (const json& record : records)
      if (!PutRecord(family, record, true, 0)) return false;
  for (const auto& [email, list] : snapshot["events"].items())
    for (const json& event : list)
      if (!AddEvent(email, event, 0)) return false;
  // Added in the order of the list, so timers due at the same time keep their turn.
  for (const json& t : snapshot["timers"])
    if (!AddTimer(t["due"].get<std::int64_t>(), t["action"])) return false;
  for (const auto& [id, content] : snapshot["blobs"].items())
    if (!PutBlob(id, content.get<std::string>())) return false;
  return true;
}

bool Store::MarkImported() {
  Impl& s = *impl_;
  // The mark gets a transaction of its own, as Storage::Load calls this after Commit has stored
  // the imported state. COMMIT goes through Exec here, so the flag below must be cleared by hand.
  if (!s.PutMeta("imported", "1") || !s.Exec("COMMIT")) return false;
  s.inTransaction = false;
  return true;
}

// True once MarkImported has succeeded. Storage::Load then only puts a leftover snapshot file
// aside and does not read it again.
bool Store::Imported() {
  Statement q(impl_->db, "SELECT value FROM meta WHERE key = 'imported'");
  return q.Step() == SQLITE_ROW && q.Text(0) == "1";
}

}  // namespace kestro::sandbox
