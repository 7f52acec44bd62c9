// Keeping the state across restarts, and loading a seed file. The state is kept in a database
// (store.h): a file of the data folder, or one in memory without a folder; each change writes
// what it touched before its answer leaves. A snapshot file of older sandboxes (state.json) is
// imported into it once. Functions taking State expect its mutex to be held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "state.h"
#include "store.h"

namespace kestro::sandbox {

// Why the sandbox cannot start on a state, and the exit status it ends with.
struct StartFailure {
  std::string message;
  int exitStatus = 1;
};

class Storage {
 public:
  // An empty folder keeps the database in memory only. `verify`: after each write, read the
  // database back and end the program when it differs from the state in memory. `database`
  // names the database's file in the folder; only the default one, sandbox.db, imports a snapshot.
  explicit Storage(std::string dir, bool verify = false, std::string database = "")
      : dir_(std::move(dir)), database_(std::move(database)), verify_(verify) {}

  // Makes the folder (0700) or checks that it is its user's alone, then opens its database (made
  // when new, importing a snapshot file when there is one) and reads it; why not when the folder,
  // the database or the snapshot cannot be used (exit status 2).
  std::optional<StartFailure> Load(State& st);
  // Ends a change: writes what it changed since the last write, in one commit, and forgets the
  // records it loaded; false when the write failed.
  bool Save(State& st);
  // Reads the parts in memory back from the database and compares them with `st`, and each
  // loaded record with what is kept: the difference, or empty. Finds a change that was made
  // without being marked.
  std::string Verify(State& st);

 private:
  // Reads and checks the snapshot file of older sandboxes: left null when there is none.
  std::optional<StartFailure> ReadSnapshot(const std::string& path, json& snapshot);

  std::string dir_;
  std::string database_;
  bool verify_ = false;
  std::unique_ptr<Store> store_;
  std::uint64_t saved_ = 0;
};

// Everything a restart keeps, as JSON, and back: the snapshot file's content (older sandboxes
// kept the state in one), read whole from the database.
json Snapshot(State& st);
// What is wrong with a snapshot's shape, or empty.
std::string CheckShape(const json& snapshot);
// Fills the state and its database from a snapshot when every part of it has the shape Snapshot
// writes; what is wrong otherwise, with the state untouched.
std::string Restore(State& st, const json& snapshot);
// Only the parts of a snapshot that live in memory (a restart's, which leaves the rest in the
// database).
std::string RestoreMemoryParts(State& st, const json& snapshot);

// Forgets every resource, event, delivery and timer, and sets the clock back to real time.
void ResetState(State& st);

}  // namespace kestro::sandbox
