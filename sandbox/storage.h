// Keeping the state across restarts, and loading a seed file. The state is written whole to a
// snapshot file that replaces the previous one atomically, so a crash leaves either the old or
// the new snapshot, never a torn one. Functions taking State expect its mutex to be held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state.h"

namespace kestro::sandbox {

// Why the sandbox cannot start on a state, and the exit status it ends with.
struct StartFailure {
  std::string message;
  int exitStatus = 1;
};

class Storage {
 public:
  // An empty folder keeps the state in memory only.
  explicit Storage(std::string dir) : dir_(std::move(dir)) {}

  // Makes the folder (0700) or checks that it is its user's alone, then reads the snapshot when
  // there is one; why not when the folder or the snapshot cannot be used (exit status 2).
  std::optional<StartFailure> Load(State& st);
  // Writes the state when it changed since the last write; false when the write failed.
  bool Save(State& st);

 private:
  std::string dir_;
  std::uint64_t saved_ = 0;
  bool everSaved_ = false;
  bool loaded_ = false;  // the folder and its state proved usable
};

// Creates the resources of a seed document; an error naming the file's line and column, or the
// item at fault, when it cannot be used. `name` prefixes the message.
std::string LoadSeed(State& st, const std::string& text, const std::string& name);
// The same for a document already parsed. All or nothing: a seed refused at its tenth item
// leaves no trace of the first nine.
std::string ApplySeed(State& st, const json& seed, const std::string& name);

// Everything a restart keeps, as JSON, and back: the snapshot file's content, and what a change
// that must be all or nothing goes back to when it fails.
json Snapshot(const State& st);
// Fills the state from a snapshot when every part of it has the shape Snapshot writes; what is
// wrong otherwise, with the state untouched.
std::string Restore(State& st, const json& snapshot);

// Forgets every resource, event, delivery and timer, and sets the clock back to real time.
void ResetState(State& st);

}  // namespace kestro::sandbox
