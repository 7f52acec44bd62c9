// The string literal of the JSON writing rules, shared by the writers of
// values and of documents.
#pragma once

#include <string>
#include <string_view>

namespace kestro::json {

// What a byte that is not part of well-formed UTF-8 becomes in a string literal.
enum class InvalidUtf8 {
  kReplacement,  // the character U+FFFD itself, as the reader makes of it
  kEscape,       // the escape \ufffd, which keeps the literal ASCII-safe
};

// Appends `s` in double quotes with the escapes the writing rules ask for.
void AppendQuoted(std::string& out, std::string_view s, InvalidUtf8 invalid = InvalidUtf8::kReplacement);

}  // namespace kestro::json
