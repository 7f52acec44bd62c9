// The data folder's database: the one place that names what a restart keeps and how it is laid out
// on disk. The state in memory stays the working set; each answered change writes what it touched
// (State::touched) in one transaction before the answer leaves, so a change costs what it changed,
// not what is stored. Functions taking State expect its mutex to be held.
#pragma once

#include <memory>
#include <string>

#include "state.h"

namespace kestro::sandbox {

// The schema this sandbox writes, in the database's user_version.
inline constexpr int kStoreVersion = 1;

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the database at `path`, creating it (0600) and its tables when it is new; a message
  // naming the file when it is not a database, is damaged, or was written by a newer schema.
  std::string Open(const std::string& path);
  // Lets go of the database, so that its files may be moved or removed (Windows keeps an open
  // file in place).
  void Close();
  bool IsNew() const;  // it held no tables when opened
  // What it holds, in the form Snapshot writes; a message when a row cannot be read.
  std::string Read(json& snapshot);
  // Writes what the state says it touched since the last commit, in one transaction, and
  // forgets those marks; false (the marks kept for the next try) when the write failed.
  bool Commit(State& st);
  // Reads the database back into a fresh state and compares it with `st`: the difference, or
  // empty. Finds a change that was made without being marked.
  std::string Verify(const State& st);
  // Notes that the state came from the snapshot file, which may now be put aside.
  bool MarkImported();
  bool Imported();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::sandbox
