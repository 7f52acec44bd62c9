// The string literal of the JSON writing rules, shared by the writers of
// values and of documents.
#pragma once

#include <string>
#include <string_view>

namespace kestro::json {

// Appends `s` in double quotes with the escapes the writing rules ask for.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace kestro::json
