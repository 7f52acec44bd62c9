/*
 * Turns numbers into cell text and puts column keys in display order. FormatNumber stands alone;
 * sortKeys ranks each key through keyWeight and settles equal ranks by the key's bytes. Nothing is
 * kept between calls.
 */
#include "output/table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "json/number.h"

namespace kestro::output {

std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // 2^63 is exact as a double while the largest int64 is not, so the strict upper bound keeps the
  // cast in range.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
    return std::to_string(static_cast<std::int64_t>(d));  // -0 becomes 0 here
  }
  const json::Digits dg = json::ShortestDigits(d);
  const int exp = dg.exponent;
  std::string s;
  if (d < 0) s += '-';
  // The exponent is that of the first digit: 1234567.5 has 6 and becomes "1.2345675e+06".
  if (exp < -4 || exp >= 6) {
    s += dg.digits[0];
    if (dg.count > 1) {
      s += '.';
      s.append(dg.digits + 1, dg.count - 1);
    }
    s += 'e';
    s += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) s += '0';
    s += std::to_string(a);
  } else if (exp < 0) {
    s += "0.";
    // For 0.05 the exponent is -2, so one zero goes between the point and the 5.
    s.append(-exp - 1, '0');
    s.append(dg.digits, dg.count);
  } else {
    const int whole = exp + 1;
    if (dg.count <= whole) {
      s.append(dg.digits, dg.count);
      s.append(whole - dg.count, '0');
    } else {
      s.append(dg.digits, whole);
      s += '.';
      s.append(dg.digits + whole, dg.count - whole);
    }
  }
  return s;
}

int keyWeight(std::string_view key) {
  // Lower case as Unicode's simple mapping has it; only two non-ASCII
  // letters lower-case into ASCII ones.
  std::string lower;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC4\xB0") {  // capital I with dot above
      lower += 'i';
      // Skips the letter's second byte; the loop's own step skips the first.
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // Kelvin sign
      lower += 'k';
      i += 2;
    } else {
      lower += c;
    }
  }
  if (lower == "id") return -2;
  if (lower == "name" || lower == "title") return -1;
  if (lower == "body" || lower == "content" || lower == "description") return 1;
  return 0;
}

void sortKeys(std::vector<std::string>& keys) {
  std::vector<std::pair<int, std::string>> weighted;
  weighted.reserve(keys.size());
  // std::move is only a cast here: the string moves when the pair is built, after keyWeight has
  // returned.
  for (auto& k : keys) weighted.emplace_back(keyWeight(k), std::move(k));
  std::sort(weighted.begin(), weighted.end());  // std::string compares bytes as unsigned
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = std::move(weighted[i].second);
}

}  // namespace kestro::output
