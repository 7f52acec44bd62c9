/*
 * Formats a double as JSON number text: std::to_chars picks the shortest digits that round-trip,
 * then the decimal point or exponent is placed around them, so no digit is ever rounded here.
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "json/json.h"

namespace kestro::json {

Digits ShortestDigits(double d) {
  // Scientific form gives "d.ddde+XX": the digits and the exponent with no
  // rounding decisions of our own.
  char buf[40];
  // The sign is dropped because the loop below would copy a '-' as a digit; to_chars writes no
  // terminator, so res.ptr bounds the parsing.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Digits out{};
  const char* p = buf;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') out.digits[out.count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool neg = *p == '-';
  ++p;
  int e = 0;
  while (p < res.ptr) e = e * 10 + (*p++ - '0');
  out.exponent = neg ? -e : e;
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
  return out;
}

void AppendNumber(std::string& s, double d) {
  if (!std::isfinite(d)) {
    s += "null";
    return;
  }
  if (d == 0) {
    // -0.0 == 0 holds too, so only signbit tells them apart.
    s += std::signbit(d) ? "-0" : "0";
    return;
  }
  const Digits dg = ShortestDigits(d);
  const int k = dg.count;
  const int n = dg.exponent + 1;  // the decimal point comes after the first n digits
  if (d < 0) s += '-';
  if (k <= n && n <= 21) {
    // 1500 has digits 15 and n = 4, so two zeros are appended.
    s.append(dg.digits, k);
    s.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    s.append(dg.digits, n);
    s += '.';
    s.append(dg.digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    // 0.00123 has digits 123 and n = -2, giving "0." then "00" then "123".
    s += "0.";
    s.append(-n, '0');
    s.append(dg.digits, k);
  } else {
    s += dg.digits[0];
    if (k > 1) {
      s += '.';
      s.append(dg.digits + 1, k - 1);
    }
    s += 'e';
    s += n - 1 < 0 ? '-' : '+';
    s += std::to_string(std::abs(n - 1));
  }
}

}  // namespace kestro::json
