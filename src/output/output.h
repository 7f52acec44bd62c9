// Rendering a response body for the person or script that asked for it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "error.h"

namespace kestro::output {

// What the server's text must not show: `text` (the key in use) is written as `shown`.
struct Secret {
  std::string_view text, shown;
};

// Writes `body` to `out` in `mode`: "raw" (the bytes as received), "json"
// (indented JSON with sorted members) or anything else for a table. A body that
// is not JSON is written unchanged in every mode; an empty list in table mode
// writes "No results." to `err`. Write errors are ignored.
//
// The table and JSON modes mask `secret`, and on a terminal (`out` a
// TerminalSafeStream) also show line breaks inside table cells and keys escaped.
// They fail, before writing anything, for an answer whose rendering would be
// larger than kMaxGrowth times it plus 1 MiB, or whose decoding would take the
// program past four times its size in memory (a small one: a few MiB): a small
// answer must not fill a disk or the memory; --raw still prints it.
Status Print(std::string_view body, std::string_view mode, std::ostream& out, std::ostream& err,
             const Secret& secret = {});

inline constexpr std::uint64_t kMaxGrowth = 64;

}  // namespace kestro::output
