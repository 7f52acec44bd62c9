// Every JSON text the sandbox reads from outside itself goes through ParseJson: request bodies,
// seed files, scripted faults and the kept state at start. nlohmann/json parses any nesting, but
// copying, dumping and destroying the result recurse once per level: a body of a few megabytes
// nested a million deep would overflow the stack. The depth is measured first, by a linear scan.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestro::sandbox {

// As deep as kestro's own reader goes (src/json/reader.cpp).
inline constexpr int kMaxJsonDepth = 1000;

// The message a body nested deeper than kMaxJsonDepth gets, with status 400.
inline constexpr std::string_view kTooDeepMessage = "The JSON body is nested deeper than 1000 levels.";

struct ParsedJson {
  enum Fault { kNone, kTooDeep, kSyntax, kNumberTooLarge };
  nlohmann::json value;  // discarded unless fault is kNone
  Fault fault = kNone;
  // kSyntax: nlohmann's description ("[json.exception.parse_error.101] parse error at line 1, ...");
  // kNumberTooLarge: ours, naming the number (shortened) and where it is.
  std::string message;
  std::size_t byte = 0;  // where the fault was found, counted from 1
  bool ok() const { return fault == kNone; }
};

// True when arrays and objects nest deeper than kMaxJsonDepth outside strings.
bool NestedTooDeep(std::string_view text);

ParsedJson ParseJson(std::string_view text);

// "line 3, column 7" of a byte offset (from 0).
std::string LineAndColumn(std::string_view text, std::size_t offset);

}  // namespace kestro::sandbox
