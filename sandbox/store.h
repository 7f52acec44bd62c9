// The database: the one place that names what the sandbox keeps and how it is laid out. It is a
// file of the data folder, or kept in memory (":memory:") without one, so that both run the same
// code. The records of every family, the e-mails' events, the timers and the attachments' bytes
// live only here: lookups go through its indexes and what the process holds does not grow with
// what is stored (records.h). The parts kept in memory beside them (segments' members, contacts'
// topics, webhook deliveries and their queue, failed timers) are written by what each change
// touched (State::touched). A change runs in one transaction, begun by its first write and
// committed before its answer leaves. Functions taking State expect its mutex to be held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

namespace kestro::sandbox {

// The schema this sandbox writes, in the database's user_version. Version 1 (one row of events
// per e-mail, no lookup columns) is brought up to date when it is opened.
inline constexpr int kStoreVersion = 2;

// One stored record as a query finds it.
struct StoredRecord {
  std::string id;
  std::int64_t pos = 0;
  std::uint64_t appeared = 0;
  std::string body;  // JSON text
};

// One stored event of an e-mail.
struct StoredEvent {
  std::string email;
  std::int64_t seq = 0;
  std::uint64_t appeared = 0;
  std::string body;
};

// What a page of a family reads: newest first from the start, or from a cursor's place.
struct RecordRange {
  enum Direction { kOlder, kNewer } direction = kOlder;  // kOlder: newest first
  std::optional<std::int64_t> from = {};                 // a record's pos, left out itself
  size_t limit = 20;
  std::string needle = {};  // not empty: only records whose search text holds it (lower case)
};

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the database at `path` (":memory:" for one in memory), creating its tables when it is
  // new and bringing an older schema up to date; a message naming the file when it is not a
  // database, is damaged, or was written by a newer schema.
  std::string Open(const std::string& path);
  // Lets go of the database, so that its files may be moved or removed (Windows keeps an open
  // file in place).
  void Close();
  bool IsNew() const;  // it held no tables when opened
  // Reads every table's pages once, so that a damaged file is refused at the start rather than
  // at the request that meets the damage: a message when one cannot be read.
  std::string CheckReadable();

  // ---- The change under way ----
  // Begins the change's transaction unless one is open: every write calls it.
  bool Begin();
  bool InTransaction() const;
  // Writes what the parts in memory say they touched, the counter and the clock, and commits;
  // false (the marks and the transaction kept for the next try) when that failed.
  bool Commit(State& st);
  // All or nothing over several writes inside the change: Mark, then Undo or Keep.
  bool Mark();
  void Undo();
  void Keep();

  // ---- Records ----
  std::optional<std::string> Record(std::string_view family, const std::string& id);
  std::optional<std::int64_t> PosOf(std::string_view family, const std::string& id);
  // The id of the first record whose alternative key (or unique member) is `alt`, other than `except`.
  std::optional<std::string> IdByAlt(std::string_view family, const std::string& alt,
                                     const std::string& except);
  // Writes a record; `added` puts it after every record of its family.
  bool PutRecord(std::string_view family, const json& record, bool added, std::uint64_t appeared);
  bool DeleteRecord(std::string_view family, const std::string& id);
  size_t CountRecords(std::string_view family, const std::string& needle = "");
  std::vector<StoredRecord> Records(std::string_view family, const RecordRange& range);
  // Every record of a family, oldest first, while `each` says go on.
  void EachRecord(std::string_view family, const std::function<bool(const StoredRecord&)>& each);
  // The records of a family that appeared after change `after` (all when none), in the order they
  // appeared, with those that may hold every needle first; `each` says whether to go on.
  void EachAppeared(std::string_view family, std::optional<std::uint64_t> after, std::uint64_t loadedAt,
                    const std::vector<std::string>& needles,
                    const std::function<bool(const StoredRecord&)>& each);

  // ---- Events ----
  bool AddEvent(const std::string& email, const json& event, std::uint64_t appeared);
  std::vector<json> Events(const std::string& email);
  // The events of a type (of one e-mail when `email` is not empty) in the order a wait considers
  // them: the change they appeared with, then the e-mail's id, then their place.
  void EachEvent(const std::string& type, const std::string& email, std::optional<std::uint64_t> after,
                 std::uint64_t loadedAt, const std::vector<std::string>& needles,
                 const std::function<bool(const StoredEvent&)>& each);

  // ---- Timers (sandbox time in ms; equal times keep their order) ----
  bool AddTimer(std::int64_t due, const json& action);
  // The first timer due at or before `now`, taken out of the table.
  std::optional<std::pair<std::int64_t, json>> TakeDue(std::int64_t now);
  std::optional<std::int64_t> NextDue();
  size_t CountTimers();

  // ---- Attachments' bytes, in base64 ----
  bool PutBlob(const std::string& id, const std::string& content);
  std::optional<std::string> Blob(const std::string& id);

  // Forgets every record, event, timer and attachment (a reset).
  bool ClearStored();

  // What the whole database holds, in the form Snapshot writes; a message when a row cannot be read.
  // `stored`: the records, events, timers and attachments too, not only the parts kept in memory.
  std::string Read(json& snapshot, bool stored = true);
  // Fills the database's tables from a snapshot whose shape was checked (Restore).
  bool WriteStored(const json& snapshot);
  // Notes that the state came from the snapshot file, which may now be put aside.
  bool MarkImported();
  bool Imported();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::sandbox
