// Shortest round-trip decimal digits of a double, the common ground of the
// JSON number form and the table's cell form.
#pragma once

#include <string>

namespace kestro::json {

struct Digits {
  char digits[20];  // the significant digits, no leading or trailing zero
  int count;        // how many of them
  int exponent;     // |value| = d1.d2d3... x 10^exponent
};

// For a finite, non-zero `d`: the fewest digits that read back as |d|, the one
// closest to it when several qualify.
Digits ShortestDigits(double d);

// Appends the JSON form of `d` (see Write in json.h).
void AppendNumber(std::string& s, double d);

}  // namespace kestro::json
