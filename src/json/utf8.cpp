/*
 * Checks the lead byte and then each following byte against the range allowed after it, and counts
 * characters by stepping over the lengths found this way.
 */
#include "json/utf8.h"

namespace kestro::json {

std::size_t Utf8SequenceLength(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // The bounds test comes first, so a sequence cut short fails without reading past the end.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

std::size_t CountCharacters(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
    } else {
      const std::size_t len = Utf8SequenceLength(s.substr(i));
      // Moving on by one after a 0 keeps the loop advancing: \xE2\x82 alone counts as two.
      i += len == 0 ? 1 : len;
    }
    ++count;
  }
  return count;
}

}  // namespace kestro::json
