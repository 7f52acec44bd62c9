// Rendering a response body for the person or script that asked for it.
#pragma once

#include <iosfwd>
#include <string_view>

namespace kestro::output {

// Writes `body` to `out` in `mode`: "raw" (the bytes as received), "json"
// (indented JSON with sorted members) or anything else for a table. A body that
// is not JSON is written unchanged in every mode; an empty list in table mode
// writes "No results." to `err`. Never fails; write errors are ignored.
void Print(std::string_view body, std::string_view mode, std::ostream& out, std::ostream& err);

}  // namespace kestro::output
