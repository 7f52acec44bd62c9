/*
 * Turns arbitrary bytes into readable quoted text, splits one CSV record into its values, and
 * measures and trims strings. The quoting functions share one escaping step; for strings,
 * DecodeRune feeds it one character at a time and always reports a length of at least 1, so their
 * loops move on even over invalid bytes. SplitCSV pulls lines from a LineReader as it needs them,
 * since a quoted value may run past a line end. Nothing is kept between calls.
 */
#include "cli/text.h"

#include <algorithm>
#include <cstdint>

#include "ascii.h"

namespace kestro::cli {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<std::int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  // min is the smallest code point that needs this many bytes; it exposes overlong forms after
  // decoding.
  std::int32_t r = 0, min = 0;
  // 0xC0 and 0xC1 are excluded because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: E2 80 94 goes from 0x2 to 0x80 to 0x2014.
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Rejects what the bit patterns alone let through: E0 80 80 decodes to 0, below its minimum of
  // 0x800, and ED A0 80 gives the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

bool IsPrint(std::int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  // U+FFFD lies between these ranges and stays printable, so a real replacement character is shown
  // as itself while an invalid byte appears as "\x" and its value.
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if (r >= 0xF0000) return false;
  // Format characters outside the blocks above: invisible, so escaped.
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x890 || r == 0x891 ||
      r == 0x8E2 || r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 ||
      (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  return true;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  // Writes the highest digit first and keeps leading zeros, so 7 with two digits gives "07".
  for (int d = digits - 1; d >= 0; --d) out += hex[(v >> (4 * d)) & 0xF];
}

void AppendEscapedRune(std::string& out, std::int32_t r, std::string_view raw, char quote) {
  // Comes before the IsPrint test, because the quote and the backslash are printable and would
  // otherwise be copied unescaped.
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, static_cast<std::uint32_t>(r), 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, static_cast<std::uint32_t>(r), 4);
  } else {
    out += "\\U";
    AppendHex(out, static_cast<std::uint32_t>(r), 8);
  }
}

// Handles code points up to 0xFFFF, which covers QuoteChar's single byte: 0xE9 becomes C3 A9.
std::string EncodeRune(std::int32_t r) {
  std::string s;
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
  return s;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, s.substr(i, len), '"');
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string QuoteChar(unsigned char c) {
  std::string out = "'";
  // The byte is taken as the code point of the same number, not as a piece of UTF-8, so 0xE9
  // prints as an accented letter.
  AppendEscapedRune(out, c, EncodeRune(c), '\'');
  out += '\'';
  return out;
}

std::string BackQuote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // Nothing can be escaped between backquotes, so one unsuitable character sends the whole
    // string to Quote. Backslashes are no obstacle and stay single; a tab is allowed, a newline is
    // not.
    if (r < 0 || r == '`' || (r < ' ' && r != '\t') || r == 0x7F || r == 0xFEFF) return Quote(s);
    i += len;
  }
  return "`" + std::string(s) + "`";
}

namespace {

// Reads the input line by line, as a CSV reader sees it: each line keeps its
// "\n" ("\r\n" counts as "\n"), and a "\r" right before the end is dropped.
class LineReader {
 public:
  // Keeps a view, so the input text must outlive the reader.
  explicit LineReader(std::string_view input) : input_(input) {}
  bool Next(std::string& line) {
    if (pos_ >= input_.size()) return false;
    size_t nl = input_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? input_.size() : nl + 1;
    line.assign(input_.substr(pos_, end - pos_));
    pos_ = end;
    ++number_;
    // "a\r" at the very end becomes "a", and the next step turns "a\r\n" into "a\n". A "\r"
    // anywhere else stays in the line.
    if (nl == std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n')
      line.erase(line.size() - 2, 1);
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view input_;
  size_t pos_ = 0;
  int number_ = 0;
};

// Length of the line end, 0 or 1, so callers can leave it out of a value or recognise a line that
// holds nothing else.
size_t LengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

}  // namespace

// Reads the first record only; lines after it are left unread. Empty input gives an empty list,
// but input made of blank lines fails with "EOF".
Result<std::vector<std::string>> SplitCSV(std::string_view input) {
  std::vector<std::string> items;
  if (input.empty()) return items;
  LineReader reader(input);
  std::string buf;
  bool more = false;
  // Empty lines before the record are skipped; a value with nothing else has no record.
  while ((more = reader.Next(buf)) && buf.size() == LengthNL(buf)) {
  }
  if (!more) return Result<std::vector<std::string>>::Fail("EOF");
  const int recordLine = reader.number();
  // Says the rule that was broken and how to write such a value, with the place:
  // a comma or a quote in a value is the usual way to get here.
  auto fail = [&](int line, size_t column, const char* rule) {
    std::string where = "column " + std::to_string(column);
    if (line != 1) where = "line " + std::to_string(line) + ", " + where;
    return Result<std::vector<std::string>>::Fail(
        std::string(rule) + " (" + where +
        "); write a comma inside quotes, and a quote as two: "
        "'\"Smith, Bob\" <b@example.com>' becomes '\"\"\"Smith, Bob\"\" <b@example.com>\"'");
  };
  const char* kBareQuote = "a double quote may only open a value or stand doubled inside a quoted one";
  const char* kQuote = "a value that starts with a double quote must end with one";
  // A view into buf: every reader.Next(buf) invalidates it, so it has to be set again after each
  // read.
  std::string_view line = buf;
  int lineNo = recordLine;
  size_t col = 1;  // of line[0] in its input line, counted in bytes from 1
  for (;;) {
    // An empty rest also lands here, which is how "a," yields "a" and a final empty value.
    if (line.empty() || line[0] != '"') {
      size_t comma = line.find(',');
      std::string_view field = comma == std::string_view::npos ? line.substr(0, line.size() - LengthNL(line))
                                                               : line.substr(0, comma);
      if (size_t q = field.find('"'); q != std::string_view::npos) return fail(lineNo, col + q, kBareQuote);
      items.emplace_back(field);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
      col += comma + 1;
      continue;
    }
    // A quoted field may run over several lines.
    std::string field;
    line.remove_prefix(1);
    col += 1;
    bool next = false;
    for (;;) {
      // For "a""b",c the first pass takes a, the doubled quote adds one quote, the next pass takes
      // b, and the comma ends the value as a"b.
      size_t q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        col += q + 1;
        if (!line.empty() && line[0] == '"') {
          field += '"';
          line.remove_prefix(1);
          col += 1;
        } else if (!line.empty() && line[0] == ',') {
          line.remove_prefix(1);
          col += 1;
          next = true;
          break;
        } else if (line.size() == LengthNL(line)) {
          break;
        } else {
          // col is already past the quote, so col - 1 points at it: for "a"b the error names
          // column 3.
          return fail(lineNo, col - 1, kQuote);
        }
      } else if (!line.empty()) {
        // The line end is part of the quoted value and is copied with it.
        field.append(line);
        col += line.size();
        if (reader.Next(buf)) {
          line = buf;
          ++lineNo;
          col = 1;
        } else {
          // With no input left, the empty line makes the next pass report the missing quote just
          // past the last byte.
          line = {};
        }
      } else {
        return fail(lineNo, col, kQuote);
      }
    }
    items.push_back(std::move(field));
    if (!next) break;
  }
  return items;
}

int EditDistance(std::string_view a0, std::string_view b0) {
  std::string a = ToLowerASCII(a0), b = ToLowerASCII(b0);
  // Two rows of the distance table are enough: prev covers one character less of a than cur.
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a character of a, inserting one of b, or matching or replacing. A
      // swap of neighbours counts as two replacements, so "sned" is 2 away from "send".
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // After the swap prev holds the finished row; with an empty a it is still the first row, which
  // gives the length of b.
  return prev[b.size()];
}

std::string TrimRight(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\n' || s[end - 1] == '\t' || s[end - 1] == '\r' ||
                     s[end - 1] == '\v' || s[end - 1] == '\f')) {
    --end;
  }
  // Returns a copy; text made only of these characters gives an empty string.
  return std::string(s.substr(0, end));
}

}  // namespace kestro::cli
