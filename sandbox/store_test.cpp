// The database: what a change marks is what a restart finds, in its order; a change that goes
// back leaves nothing; a database of the first schema is brought up to date; and the
// verification the tests run on every commit finds a change that was not marked.
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include "records.h"
#include "storage.h"

namespace kestro::sandbox::store_test {
namespace {

// Exercises the storage layer against a real SQLite file in a temporary folder and checks what a
// reload brings back. The fixture pairs one State with the Storage that loaded it. Tests change
// the State, mark the change with the matching Touch call, Save, then call Open and compare the
// fresh State with what they expect. Memory and marks are separate: a change made without its mark
// stays in memory and is missing from the database, which the last test relies on.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = (std::filesystem::temp_directory_path() / ("kestro-store-" + std::to_string(random()))).string();
    std::filesystem::remove_all(dir_);
    Open();
  }
  // The storage goes before its folder, so that remove_all does not run while the database is
  // still in use.
  void TearDown() override {
    storage_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A new process on the same folder.
  void Open() {
    // The old Storage is destroyed while the State it loaded still exists; the next line then
    // frees that State. A reference taken from *st_ before this call dangles after it, so tests go
    // back to *st_.
    storage_.reset();
    st_ = std::make_unique<State>();
    storage_ = std::make_unique<Storage>(dir_ + "/data");
    auto failure = storage_->Load(*st_);
    ASSERT_FALSE(failure) << failure->message;
  }

  static json Record(const std::string& id, int n) { return {{"object", "email"}, {"id", id}, {"n", n}}; }
  static json Ready(const std::string& id, bool manual) { return {{"id", id}, {"manual", manual}}; }
  // Pushes to the vector and marks the same item; true stands for an item added, false for one
  // taken out. One without the other would let memory and database drift apart.
  void Queue(const json& item) {
    st_->ready.push_back(item);
    TouchReady(*st_, true, item);
  }
  // Ids come in the order AllRecords gives them, so comparing with a list checks the order as well
  // as the content.
  std::vector<std::string> Ids(const std::string& family) {
    std::vector<std::string> ids;
    for (const json& r : AllRecords(*st_, family)) ids.push_back(r["id"]);
    return ids;
  }

  std::string dir_;
  std::unique_ptr<State> st_;
  std::unique_ptr<Storage> storage_;
};

TEST_F(StoreTest, MarkedChangesAreWhatARestartFinds) {
  State& st = *st_;
  for (int i = 0; i < 5; ++i) AddRecord(st, "emails", Record("e" + std::to_string(i), i));
  // Both timers are due at 5, so nothing but their order of insertion tells which one runs first.
  AddTimer(st, 5, {{"kind", "retry"}, {"delivery_id", "d1"}});
  AddTimer(st, 5, {{"kind", "retry"}, {"delivery_id", "d2"}});
  for (const json& item : {Ready("d1", false), Ready("d2", false), Ready("d1", true), Ready("d2", false)})
    Queue(item);
  // Saving here puts rows in the database, so the changes below have to update, remove and append
  // to existing rows instead of writing a fresh set.
  ASSERT_TRUE(storage_->Save(st));

  // A removal in the middle, an update, appends after it, and the first of two equal-time timers
  // run: each keeps its order.
  RemoveRecord(st, "emails", "e1");
  json* e3 = FindById(st, "emails", "e3");
  ASSERT_NE(e3, nullptr);
  (*e3)["n"] = 30;
  // Writing through the pointer changes memory alone; this call is what gets the new body written.
  TouchRecord(st, *e3);
  // e9 is added before e5 on purpose: sorting by id would swap them, keeping the order of
  // insertion does not.
  AddRecord(st, "emails", Record("e9", 9));
  AddRecord(st, "emails", Record("e5", 5));
  // A timer due at 5 counts as due at time 5. This takes the one for d1 and leaves d2.
  ASSERT_TRUE(TakeDueTimer(st, 5));
  AppendEvent(st, "e0", {{"type", "email.sent"}});
  st.members["s1"].insert("c1");
  Touch(st, Part::kMembers, "s1");
  PutBlob(st, "a1", "aGk=");
  st.clockOffsetMs = 3600000;
  Touch(st, Part::kClock);
  // A queued delivery taken from the middle, the first of two equal ones, and one queued after.
  TouchReady(st, false, st.ready[1]);
  // Marked before it is erased, because index 1 names another item afterwards. The queue d1, d2,
  // d1 manual, d2 becomes d1, d1 manual, d2, and d3 then goes to the end.
  st.ready.erase(st.ready.begin() + 1);
  Queue(Ready("d3", false));
  ASSERT_TRUE(storage_->Save(st));
  // Copied by value, since st refers to a State that Open is about to free.
  const std::uint64_t changes = st.changes;

  Open();
  EXPECT_EQ(Ids("emails"), (std::vector<std::string>{"e0", "e2", "e3", "e4", "e9", "e5"}));
  EXPECT_EQ((*FindById(*st_, "emails", "e3"))["n"], 30);
  json kept = Snapshot(*st_);
  EXPECT_EQ(kept["timers"], json({{{"due", 5}, {"action", {{"kind", "retry"}, {"delivery_id", "d2"}}}}}));
  EXPECT_EQ(kept["events"], json({{"e0", {{{"type", "email.sent"}}}}}));
  EXPECT_EQ(kept["blobs"], json({{"a1", "aGk="}}));
  EXPECT_EQ(kept["members"], json({{"s1", {"c1"}}}));
  EXPECT_EQ(kept["ready"],
            json({Ready("d1", false), Ready("d1", true), Ready("d2", false), Ready("d3", false)}));
  EXPECT_EQ(kept["clock_offset_ms"], 3600000);
  EXPECT_EQ(kept["changes"], changes);
}

// The name "kept" is saved first, so undoing has to restore an older value as well as drop new
// records.
TEST_F(StoreTest, AnAttemptUndoneLeavesNothingOfIt) {
  State& st = *st_;
  AddRecord(st, "segments", {{"object", "segment"}, {"id", "s1"}, {"name", "kept"}});
  ASSERT_TRUE(storage_->Save(st));
  {
    Attempt attempt(st);
    AddRecord(st, "segments", {{"object", "segment"}, {"id", "s2"}, {"name", "gone"}});
    (*FindById(st, "segments", "s1"))["name"] = "renamed";
    // The name was already overwritten when this mark is made, yet undoing must still bring back
    // the earlier one.
    TouchRecord(st, *FindById(st, "segments", "s1"));
    st.members["s1"].insert("c1");
    Touch(st, Part::kMembers, "s1");
    AddTimer(st, 1, {{"kind", "retry"}, {"delivery_id", "d"}});
    attempt.Undo();
  }
  try {  // left by an exception: undone too
    Attempt attempt(st);
    AddRecord(st, "segments", {{"object", "segment"}, {"id", "s3"}, {"name", "thrown"}});
    // Unwinding destroys the attempt without Undo having been called, so the destructor has to do
    // the work.
    throw std::runtime_error("a fault no check foresaw");
  } catch (const std::runtime_error&) {
  }
  // Saving after both attempts shows that no mark of theirs is left waiting to be written.
  ASSERT_TRUE(storage_->Save(st));
  Open();
  EXPECT_EQ(Ids("segments"), std::vector<std::string>{"s1"});
  EXPECT_EQ((*FindById(*st_, "segments", "s1"))["name"], "kept");
  EXPECT_TRUE(st_->members.empty());
  EXPECT_EQ(CountTimers(*st_), 0u);
}

TEST_F(StoreTest, AlternativeKeysAndUniqueMembersAreFoundThroughTheirColumn) {
  State& st = *st_;
  AddRecord(st, "contacts", {{"object", "contact"}, {"id", "c1"}, {"email", "ada@example.com"}});
  AddRecord(st, "domains", {{"object", "domain"}, {"id", "d1"}, {"name", "example.com"}});
  json* byAddress = Find(st, FamilyNamed("contacts"), "ada@example.com");
  ASSERT_NE(byAddress, nullptr);
  EXPECT_EQ((*byAddress)["id"], "c1");
  // A domain's name is unique, but it addresses no domain: only its id does.
  EXPECT_EQ(Find(st, FamilyNamed("domains"), "example.com"), nullptr);
  // The last argument is the id of the record that asks: d1 holds the name itself, so it is taken
  // for d2 but free for d1.
  EXPECT_TRUE(KeyTaken(st, "domains", "example.com", "d2"));
  EXPECT_FALSE(KeyTaken(st, "domains", "example.com", "d1"));
  // A changed address is the one found from then on.
  (*byAddress)["email"] = "grace@example.com";
  // The lookup goes by a column, so the new address has to be marked before it can be found and
  // the old one forgotten.
  TouchRecord(st, *byAddress);
  ASSERT_TRUE(storage_->Save(st));
  EXPECT_EQ(Find(st, FamilyNamed("contacts"), "ada@example.com"), nullptr);
  EXPECT_NE(Find(st, FamilyNamed("contacts"), "grace@example.com"), nullptr);
}

TEST_F(StoreTest, ADatabaseOfTheFirstSchemaIsBroughtUpToDate) {
  // The database made by SetUp is let go and deleted, so that the hand-written one can take its
  // path.
  storage_.reset();
  const std::string path = dir_ + "/data/sandbox.db";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Addresses are stored in mixed case here and searched for in lower case below, so the upgrade
  // has to fill its lookup text in a form that matches both.
  const char* v1 = R"(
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
    INSERT INTO meta VALUES ('changes', '7'), ('clock_offset_ms', '0');
    INSERT INTO records VALUES ('emails', 'e1', 1, '{"id":"e1","object":"email","subject":"Old","to":["Ada@Example.com"]}');
    INSERT INTO records VALUES ('contacts', 'c1', 1, '{"email":"ada@example.com","id":"c1","object":"contact"}');
    INSERT INTO events VALUES ('e1', '[{"type":"email.sent","data":{"to":["Ada@Example.com"]}},{"type":"email.delivered"}]');
    PRAGMA user_version = 1;
  )";
  ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // sqlite3_open made the file with the process's default permissions; they are narrowed to the
  // owner before Storage opens it.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  Open();
  State& st = *st_;
  EXPECT_EQ(st.changes, 7u);
  EXPECT_EQ(EventsOf(st, "e1").size(), 2u);
  EXPECT_NE(Find(st, FamilyNamed("contacts"), "ada@example.com"), nullptr);
  // The lookup columns are filled: the filter's text and the waits' events by type.
  EXPECT_EQ(st.db->CountRecords("emails", "ada@example.com"), 1u);
  size_t delivered = 0;
  st.db->EachEvent("email.delivered", "", std::nullopt, st.loadedAt, {}, [&](const StoredEvent& e) {
    // Positions count from 0, so the delivered event, second in the list of e1, has seq 1.
    delivered += e.email == "e1" && e.seq == 1;
    return true;
  });
  EXPECT_EQ(delivered, 1u);
  // An event appended after the upgrade must land behind the two that were carried over.
  AppendEvent(st, "e1", {{"type", "email.opened"}});
  EXPECT_EQ(EventsOf(st, "e1").back()["type"], "email.opened");
}

TEST_F(StoreTest, VerificationFindsAChangeThatWasNotMarked) {
  AddRecord(*st_, "emails", Record("e1", 1));
  ASSERT_TRUE(storage_->Save(*st_));
  struct Case {
    const char* name;
    std::function<void(State&)> change;
  };
  // One case each for a record's body, a keyed map and the ready queue, changed directly and
  // without a Touch call.
  const Case cases[] = {
      {"record changed", [](State& st) { (*FindById(st, "emails", "e1"))["n"] = 2; }},
      {"subscription", [](State& st) { st.subscriptions["c1"]["t1"] = "opt_in"; }},
      {"ready",
       [](State& st) {
         st.ready.push_back({{"id", "d1"}, {"manual", false}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*st_);
    MarkChanged(*st_);  // counted, but not said what
    Flush(*st_);
    // The commit itself succeeds, as it writes what was marked; the difference shows when Verify
    // compares the database with memory.
    ASSERT_TRUE(st_->db->Commit(*st_));
    EXPECT_NE(storage_->Verify(*st_).find("differs from the state in memory"), std::string::npos);
    Open();  // what was kept, and nothing more
    // An empty report means the two agree, so the next case starts from the saved e1 and not from
    // the last case's change.
    EXPECT_EQ(storage_->Verify(*st_), "");
  }
}

}  // namespace
}  // namespace kestro::sandbox::store_test
