/*
 * Edits stored records through a per-change cache, State::loaded, laid over the database. A lookup
 * parses a row into the cache and hands out a pointer to it; edits are marked dirty there and
 * reach the database when Flush runs. Functions that let the database search, count or list
 * records call Flush first, since a query sees rows and not the cache. Writes end in MarkChanged,
 * which raises the change counter and wakes waiters. Attempt brackets a group of changes with a
 * savepoint and copies of in-memory parts, so that the group can be taken back.
 */
#include "records.h"

#include <algorithm>

#include "clock.h"

namespace kestro::sandbox {

// ---- Marking changes ----

void MarkChanged(State& st) {
  ++st.changes;
  st.changed.notify_all();
}

// Notes what changed by key or, for failed timers and kEverything, by a flag. Without tracking
// nothing is noted, yet the change still counts and wakes waiters.
void Touch(State& st, Part part, const std::string& key) {
  if (st.tracking) {
    Touched& t = st.touched;
    switch (part) {
      case Part::kDelivery:
        t.deliveries.insert(key);
        break;
      case Part::kMembers:
        t.members.insert(key);
        break;
      case Part::kSubscriptions:
        t.subscriptions.insert(key);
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
  // Runs whether or not tracking is on. The index wants a position, got by subtracting the
  // vector's start from the element's address: the third delivery gives 2. A key that is not in
  // the list is passed over.
  if (part == Part::kDelivery)
    if (const json* d = st.deliveriesById.Find(st.deliveries, key))
      st.deliveryIndex.Restate(st.deliveries, static_cast<size_t>(d - st.deliveries.data()));
  MarkChanged(st);
}

// The record is recognised by its address, not its id, so the caller must pass the very reference
// that FindById, Find or AddRecord gave; an equal copy from AllRecords or RecordPage ends in the
// throw.
void TouchRecord(State& st, const json& record) {
  for (auto& [key, loaded] : st.loaded)
    if (&loaded.body == &record) {
      loaded.dirty = true;
      return MarkChanged(st);
    }
  // Not a record of the store: a copy whose change would be lost. Never silently.
  throw std::logic_error("a change was marked on a record that was not loaded from the store");
}

void TouchReady(State& st, bool added, const json& item) {
  if (st.tracking) st.touched.ready.emplace_back(added, item);
  MarkChanged(st);
}

// ---- Records ----

namespace {

// Looks in the cache before the database, so a second lookup in the same change returns the edited
// copy rather than the stored row. An unknown id leaves no cache entry behind.
Loaded* Load(State& st, std::string_view family, const std::string& id) {
  const std::string key = LoadedKey(family, id);
  auto it = st.loaded.find(key);
  if (it != st.loaded.end()) return &it->second;
  std::optional<std::string> body = st.db->Record(family, id);
  if (!body) return nullptr;
  Loaded& loaded = st.loaded[key];
  loaded.family = family;
  loaded.id = id;
  loaded.body = json::parse(*body);
  return &loaded;
}

// The record a query row names, as this change sees it.
json Seen(State& st, std::string_view family, const StoredRecord& row) {
  auto it = st.loaded.find(LoadedKey(family, row.id));
  return it != st.loaded.end() ? it->second.body : json::parse(row.body);
}

}  // namespace

json* FindById(State& st, std::string_view family, const std::string& id) {
  Loaded* loaded = Load(st, family, id);
  return loaded ? &loaded->body : nullptr;
}

json* Find(State& st, const Family& family, const std::string& ref) {
  if (json* item = FindById(st, family.name, ref)) return item;
  if (family.altKey.empty()) return nullptr;
  // An alternative key edited earlier in this change may still be only in the cache; without this
  // write the search could miss the new value or match the old one.
  Flush(st, family.name);
  std::optional<std::string> id = st.db->IdByAlt(family.name, ref, "");
  if (!id) return nullptr;
  // The column holds the unique member too; only the alternative key addresses a record.
  json* item = FindById(st, family.name, *id);
  auto key = item ? item->find(family.altKey) : json::iterator();
  return item && key != item->end() && *key == ref ? item : nullptr;
}

json& AddRecord(State& st, std::string_view family, json record) {
  // Read before the record is moved from below; a record without a string id throws here.
  const std::string id = record["id"].get<std::string>();
  Loaded& loaded = st.loaded[LoadedKey(family, id)];
  loaded.family = family;
  loaded.id = id;
  loaded.body = std::move(record);
  loaded.dirty = true;
  loaded.added = true;
  // Flush sorts by this rising number, so records numbered 4 and 5 are stored in that order.
  loaded.order = ++st.loadedOrder;
  MarkChanged(st);
  return loaded.body;
}

void RemoveRecord(State& st, std::string_view family, const std::string& id) {
  auto it = st.loaded.find(LoadedKey(family, id));
  bool stored = true;
  if (it != st.loaded.end()) {
    // A record added in this change and not yet flushed has no row, so dropping the cache entry is
    // enough. Flush clears `added`, and from then on the row must be deleted too. A record that
    // was not loaded is taken to be stored.
    stored = !it->second.added;
    st.loaded.erase(it);
  }
  if (stored && !st.db->DeleteRecord(family, id)) throw std::runtime_error("the store refused a removal");
  MarkChanged(st);
}

bool KeyTaken(State& st, std::string_view family, const std::string& value, const std::string& exceptId) {
  Flush(st, family);
  return st.db->IdByAlt(family, value, exceptId).has_value();
}

size_t CountRecords(State& st, std::string_view family) {
  Flush(st, family);
  return st.db->CountRecords(family);
}

// Flush puts records added in this change among the rows, and Seen prefers a loaded copy to
// parsing the row. The results are copies, so an edit meant to last must go through FindById.
std::vector<json> AllRecords(State& st, std::string_view family) {
  Flush(st, family);
  std::vector<StoredRecord> rows;
  st.db->EachRecord(family, [&](const StoredRecord& row) {
    rows.push_back(row);
    return true;
  });
  std::vector<json> records;
  records.reserve(rows.size());
  for (const StoredRecord& row : rows) records.push_back(Seen(st, family, row));
  return records;
}

std::vector<json> RecordPage(State& st, std::string_view family, const RecordRange& range,
                             std::vector<StoredRecord>* rows) {
  Flush(st, family);
  std::vector<StoredRecord> found = st.db->Records(family, range);
  std::vector<json> records;
  records.reserve(found.size());
  for (const StoredRecord& row : found) records.push_back(Seen(st, family, row));
  // Moved out last, because the loop above still reads the rows.
  if (rows) *rows = std::move(found);
  return records;
}

// Can run several times in one change: written records stay loaded but lose their marks, so a
// later call writes only what was marked since.
void Flush(State& st, std::optional<std::string_view> family) {
  std::vector<Loaded*> dirty;
  for (auto& [key, loaded] : st.loaded)
    if (loaded.dirty && (!family || loaded.family == *family)) dirty.push_back(&loaded);
  if (dirty.empty()) return;
  // New records take their places in the order they were added.
  std::sort(dirty.begin(), dirty.end(), [](const Loaded* a, const Loaded* b) { return a->order < b->order; });
  for (Loaded* loaded : dirty) {
    std::uint64_t appeared = 0;
    // Only a record being added uses up its noted number; an update leaves the note alone and
    // passes 0.
    if (auto noted = st.noted.find(loaded->id); noted != st.noted.end() && loaded->added) {
      appeared = noted->second;
      st.noted.erase(noted);
    }
    if (!st.db->PutRecord(loaded->family, loaded->body, loaded->added, appeared))
      throw std::runtime_error("the store refused a record");
    loaded->dirty = false;
    loaded->added = false;
  }
}

void ForgetLoaded(State& st) {
  st.loaded.clear();
  st.noted.clear();
}

// ---- Events ----

std::vector<json> EventsOf(State& st, const std::string& emailId) { return st.db->Events(emailId); }

void AppendEvent(State& st, const std::string& emailId, const json& event) {
  // The event carries the number the counter will have once MarkChanged has run: with changes at
  // 41 it is stored under 42, and the counter then becomes 42.
  if (!st.db->AddEvent(emailId, event, st.changes + 1))
    throw std::runtime_error("the store refused an event");
  MarkChanged(st);
}

// ---- Attachments ----

void PutBlob(State& st, const std::string& id, const std::string& content) {
  if (!st.db->PutBlob(id, content)) throw std::runtime_error("the store refused an attachment");
  MarkChanged(st);
}

std::optional<std::string> BlobOf(State& st, const std::string& id) { return st.db->Blob(id); }

// ---- Timers ----

void AddTimer(State& st, std::int64_t dueMs, const json& action) {
  if (!st.db->AddTimer(dueMs, action)) throw std::runtime_error("the store refused a timer");
  MarkChanged(st);
}

std::optional<std::pair<std::int64_t, json>> TakeDueTimer(State& st, std::int64_t nowMs) {
  auto due = st.db->TakeDue(nowMs);
  // Counted only when a timer was taken, so asking with nothing due wakes nobody.
  if (due) MarkChanged(st);
  return due;
}

std::optional<std::int64_t> NextTimerDue(State& st) { return st.db->NextDue(); }
size_t CountTimers(State& st) { return st.db->CountTimers(); }

// ---- All or nothing ----

Attempt::Attempt(State& st) : st_(st) {
  // Edits made before the attempt are written ahead of the savepoint; Undo empties the cache, and
  // unwritten ones would be lost with it.
  Flush(st);
  if (!st.db->Mark()) throw std::runtime_error("the store cannot mark a change");
  open_ = true;
  members_ = st.members;
  subscriptions_ = st.subscriptions;
  deliveries_ = st.deliveries;
  failedTimers_ = st.failedTimers;
  ready_ = st.ready;
  clockOffsetMs_ = st.clockOffsetMs;
  changes_ = st.changes;
  touched_ = st.touched;
}

Attempt::~Attempt() {
  // Left without a word: an exception is on its way, and what was begun goes back.
  if (open_) Undo();
}

// Clearing open_ first makes a second Undo, or the destructor after one, do nothing. Record
// pointers obtained earlier are invalid afterwards, because the cache is emptied. The counter goes
// back as well: raised from 7 to 9, it returns to 7.
void Attempt::Undo() {
  if (!open_) return;
  open_ = false;
  st_.db->Undo();
  ForgetLoaded(st_);
  st_.members = std::move(members_);
  st_.subscriptions = std::move(subscriptions_);
  st_.deliveries = std::move(deliveries_);
  st_.failedTimers = std::move(failedTimers_);
  st_.ready = std::move(ready_);
  // The constructor takes no copy of this, so it is reset instead of put back.
  st_.readyCount = {};
  st_.clockOffsetMs = clockOffsetMs_;
  st_.changes = changes_;  // nothing happened
  st_.touched = std::move(touched_);
}

void Attempt::Keep() {
  if (!open_) return;
  open_ = false;
  // Pending edits must be in the database before it is told to keep the change. The cache is not
  // emptied here, so record pointers stay good.
  Flush(st_);
  st_.db->Keep();
}

}  // namespace kestro::sandbox
