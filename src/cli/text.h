// Text helpers of the command-line framework: quoting as the messages show
// values, comma-separated splitting of list options, edit distance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kestro::cli {

// A text in double quotes with backslash escapes for quotes, backslashes and
// anything not printable (invalid UTF-8 bytes as \xNN).
std::string Quote(std::string_view s);
// One character in single quotes, escaped like Quote.
std::string QuoteChar(unsigned char c);
// A text in back quotes when it can be written so, else Quote.
std::string BackQuote(std::string_view s);

// Splits one line of comma-separated values (RFC 4180). Items are not trimmed;
// an empty line gives no items.
Result<std::vector<std::string>> SplitCSV(std::string_view line);

// Levenshtein distance, compared without regard to ASCII case.
int EditDistance(std::string_view a, std::string_view b);

// Without the white space at its end.
std::string TrimRight(std::string_view s);

}  // namespace kestro::cli
