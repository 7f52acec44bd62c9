// The shared shape of the commands' request tables: one row is a command line and what it must
// send (or the error it must stop with, sending nothing). The rows run in-process, through the
// whole command layer down to a transport that records the request: as fast as a unit test.
// The sandbox tests beside them run the built program for the same commands.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace kestro::e2e {

struct RequestRow {
  std::string name = {};
  std::vector<std::string> args = {};  // after the program name; key and base URL are added
  // The request that must go out, when the command is to send one.
  std::string method = {};
  std::string path = {};                            // raw, as sent
  std::string query = {};                           // raw, without "?"
  std::optional<std::string> body = {};             // exact bytes; nullopt: no body and no Content-Type
  std::map<std::string, std::string> headers = {};  // further headers that must be there (lower-case names)
  // Otherwise the error line the command stops with (without "Error: "): exit 1, nothing sent.
  std::string error = {};
};

inline void PrintTo(const RequestRow& row, std::ostream* os) { *os << row.name; }

// Runs the row; the request is answered with {"object":"test"}.
void CheckRow(const RequestRow& row);

}  // namespace kestro::e2e
