// The records of the resource families, their e-mails' events, the timers and the attachments'
// bytes, as the handlers reach them. They live in the database (store.h), never whole in memory:
// a change loads the records it needs into State::loaded, edits them there and marks them with
// TouchRecord; the end of the change (EndChange) writes the marked ones back and forgets them
// all, so that what the sandbox holds in memory does not grow with what it stores. Every
// function expects the state's mutex held; a pointer to a loaded record stays good until the
// change ends.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "store.h"

namespace kestro::sandbox {

// The record of a family with this id; nullptr when there is none.
json* FindById(State& st, std::string_view family, const std::string& id);
// By id, or else by the family's alternative key (a contact's e-mail address, a template's alias).
json* Find(State& st, const Family& family, const std::string& ref);
// Appends a new record to its family (newest), marked already.
json& AddRecord(State& st, std::string_view family, json record);
void RemoveRecord(State& st, std::string_view family, const std::string& id);
// Whether another record of the family than `exceptId` has `value` as its alternative key or
// unique member.
bool KeyTaken(State& st, std::string_view family, const std::string& value, const std::string& exceptId);
size_t CountRecords(State& st, std::string_view family);
// Every record of a family, oldest first: for the families a test keeps a handful of (segments,
// topics, webhooks, domains), or where each record counts (a broadcast's contacts).
std::vector<json> AllRecords(State& st, std::string_view family);
// A page of a family read from the database, each record as the change sees it.
std::vector<json> RecordPage(State& st, std::string_view family, const RecordRange& range,
                             std::vector<StoredRecord>* rows = nullptr);
// Writes the marked records of the change (of one family, when given) into its transaction, so
// that a query sees them.
void Flush(State& st, std::optional<std::string_view> family = std::nullopt);

// ---- Events of an e-mail, in order ----
std::vector<json> EventsOf(State& st, const std::string& emailId);
// Appends an event, noted as appearing with the change under way (wait.h).
void AppendEvent(State& st, const std::string& emailId, const json& event);

// ---- Attachments' bytes, in base64 ----
void PutBlob(State& st, const std::string& id, const std::string& content);
std::optional<std::string> BlobOf(State& st, const std::string& id);

// ---- Timers ----
void AddTimer(State& st, std::int64_t dueMs, const json& action);
std::optional<std::pair<std::int64_t, json>> TakeDueTimer(State& st, std::int64_t nowMs);
std::optional<std::int64_t> NextTimerDue(State& st);
size_t CountTimers(State& st);

// ---- All or nothing ----
// What a change that must be whole goes back to when it fails: the database's savepoint and a
// copy of the parts kept in memory and of the change counter. Keep() keeps what was done; an
// attempt left without Keep() or Undo() (an exception) is undone.
class Attempt {
 public:
  explicit Attempt(State& st);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  void Undo();
  void Keep();

 private:
  State& st_;
  bool open_ = false;
  decltype(State::members) members_;
  decltype(State::subscriptions) subscriptions_;
  std::vector<json> deliveries_, failedTimers_;
  std::deque<json> ready_;
  std::int64_t clockOffsetMs_ = 0;
  std::uint64_t changes_ = 0;
  Touched touched_;
};

// Forgets the loaded records and the marks of a change that is over: written (EndChange) or
// undone.
void ForgetLoaded(State& st);

}  // namespace kestro::sandbox
