#include "cli/text.h"

#include <algorithm>
#include <cstdint>

namespace kestro::cli {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<std::int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  std::int32_t r = 0, min = 0;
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
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

bool IsPrint(std::int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int d = digits - 1; d >= 0; --d) out += hex[(v >> (4 * d)) & 0xF];
}

void AppendEscapedRune(std::string& out, std::int32_t r, std::string_view raw, char quote) {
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
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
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
  AppendEscapedRune(out, c, EncodeRune(c), '\'');
  out += '\'';
  return out;
}

std::string BackQuote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (r < 0 || r == '`' || (r < ' ' && r != '\t') || r == 0x7F || r == 0xFEFF) return Quote(s);
    i += len;
  }
  return "`" + std::string(s) + "`";
}

Result<std::vector<std::string>> SplitCSV(std::string_view input) {
  std::vector<std::string> items;
  if (input.empty()) return items;
  // Line ends count as "\n"; empty lines before the record are skipped.
  std::string line;
  line.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    line += input[i];
  }
  size_t pos = 0;
  while (pos < line.size() && line[pos] == '\n') ++pos;
  if (pos == line.size()) return Result<std::vector<std::string>>::Fail("EOF");
  auto fail = [](size_t column, const char* what) {
    return Result<std::vector<std::string>>::Fail("parse error on line 1, column " + std::to_string(column) + ": " +
                                                  what);
  };
  const char* kBareQuote = "bare \" in non-quoted-field";
  const char* kQuote = "extraneous or missing \" in quoted-field";
  for (;;) {
    std::string field;
    if (pos < line.size() && line[pos] == '"') {
      ++pos;
      for (;;) {
        size_t q = line.find('"', pos);
        if (q == std::string::npos) return fail(line.size() - (line.back() == '\n' ? 1 : 0) + 1, kQuote);
        field.append(line, pos, q - pos);
        pos = q + 1;
        if (pos < line.size() && line[pos] == '"') {
          field += '"';
          ++pos;
          continue;
        }
        if (pos >= line.size() || line[pos] == ',' || line[pos] == '\n') break;
        return fail(q + 1, kQuote);
      }
    } else {
      size_t end = line.find_first_of(",\n", pos);
      if (end == std::string::npos) end = line.size();
      field = line.substr(pos, end - pos);
      if (size_t q = field.find('"'); q != std::string::npos) return fail(pos + q + 1, kBareQuote);
      pos = end;
    }
    items.push_back(std::move(field));
    if (pos < line.size() && line[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
  return items;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int EditDistance(std::string_view a0, std::string_view b0) {
  std::string a = ToLower(a0), b = ToLower(b0);
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace kestro::cli
