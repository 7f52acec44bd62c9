// JSON values, the reader and the writer the whole program shares.
//
// Values are nlohmann::json with its default std::map objects, so members are
// always kept in byte order of their keys. The reader holds every number as a
// double; the writer writes every number through a double.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "error.h"

namespace kestro::json {

using Value = nlohmann::json;

// The deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 10000;

// Decodes exactly one JSON value, optionally surrounded by white space. Numbers
// become doubles, the last of duplicate members wins, an invalid UTF-8 byte in a
// string and an escaped lone surrogate become U+FFFD. On failure `out` is left
// unspecified and the message is a short lower-case description naming the byte
// offset ("invalid character 'x' at offset 3", "unexpected end of input").
Status Read(std::string_view text, Value& out);

// As Read, for JSON the user typed: an integer written without fraction or exponent that a
// double cannot hold exactly fails, naming it and suggesting a string, instead of going out
// silently as another number ("the integer 12345678901234567890 at offset 7 cannot be sent
// exactly (it would go out as 12345678901234567000); send it as a string: ...").
Status ReadExact(std::string_view text, Value& out);

// A value the writer writes as `jsonText`, byte for byte: for text that is
// already JSON and must go out as it came (a number with the digits it was
// typed with, never through a double). The text is not checked; it must be
// one JSON value. The reader never makes one.
Value Verbatim(std::string_view jsonText);

// Compact form: no white space anywhere. Numbers are written as by
// WriteIndented (doc.h): shortest round-trip digits in ECMAScript's form, but
// -0 for negative zero; non-finite values, which JSON cannot hold, as null.
std::string Write(const Value& v);

// The value's kind as messages name it ("a string", "an object"): the same words as
// KindName over a Doc's kind.
const char* KindName(const Value& v);

// One JSON string literal, quotes included.
std::string Quote(std::string_view s);

}  // namespace kestro::json
