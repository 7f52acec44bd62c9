// A strict reader that builds values directly, iteratively (so no input can
// exhaust the stack) and in one pass. Doing it ourselves rather than through a
// library parser keeps the lenient parts exact: invalid UTF-8 and lone
// surrogates become U+FFFD, and every fault gets a short description.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "json/doc.h"
#include "json/json.h"
#include "json/number.h"
#include "json/utf8.h"

namespace kestro::json {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// "character 'x'", "character '\n'", "character '\x01'" or "byte 0xef".
std::string DescribeChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "character '\\''";
    case '\n':
      return "character '\\n'";
    case '\r':
      return "character '\\r'";
    case '\t':
      return "character '\\t'";
    case '\b':
      return "character '\\b'";
    case '\f':
      return "character '\\f'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
  static const char hex[] = "0123456789abcdef";
  const std::string digits{hex[c >> 4], hex[c & 15]};
  if (c >= 0x80) return "byte 0x" + digits;
  return "character '\\x" + digits + "'";
}

// The decimal digits of the magnitude of a double that holds an integer, exactly: what
// an integer written in JSON becomes once read.
std::string IntegerDigits(double d) {
  int exp = 0;
  const double fraction = std::frexp(std::fabs(d), &exp);  // |d| = fraction * 2^exp
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exp -= 53;
  if (exp <= 0) return std::to_string(exp <= -64 ? 0 : mantissa >> -exp);
  std::string digits = std::to_string(mantissa);  // doubled exp times, last digit first
  std::reverse(digits.begin(), digits.end());
  for (int i = 0; i < exp; ++i) {
    int carry = 0;
    for (char& c : digits) {
      const int v = (c - '0') * 2 + carry;
      c = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    if (carry) digits += static_cast<char>('0' + carry);
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// One reader for both kinds of result: it hands what it decodes to a builder
// (a tree of values, or a Doc) as a stream of events.
template <class Builder>
class Reader {
 public:
  Reader(std::string_view text, Builder& builder, Places places = Places::kOffsets,
         bool exactIntegers = false)
      : text_(text), builder_(builder), places_(places), exactIntegers_(exactIntegers) {}

  Status Run() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") return Fail("unexpected byte-order mark at " + Where(0));
    // Open containers, innermost last: true for an object.
    std::vector<bool> open;
    for (;;) {
      // Read one value; containers are opened and left for the loop below.
      SkipSpace();
      if (AtEnd()) return EndOfInput();
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<std::size_t>(kMaxDepth)) {
          return Fail("exceeded maximum nesting depth of " + std::to_string(kMaxDepth) + " at " +
                      Where(pos_));
        }
        ++pos_;
        const bool object = c == '{';
        builder_.Begin(object);
        open.push_back(object);
        SkipSpace();
        if (AtEnd()) return EndOfInput();
        if (text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          builder_.End();
        } else {
          if (object && !ReadKey()) return error_;
          continue;
        }
      } else if (!ReadScalar()) {
        return error_;
      }
      // A value is complete: close every container that ends here, or move on
      // to the next member or element.
      for (;;) {
        if (open.empty()) {
          SkipSpace();
          if (!AtEnd()) return Invalid(" after top-level value");
          return Status::Ok();
        }
        const bool object = open.back();
        SkipSpace();
        if (AtEnd()) return EndOfInput();
        const char d = text_[pos_];
        if (d == ',') {
          ++pos_;
          if (object && !ReadKey()) return error_;
          break;
        }
        if (d == (object ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          builder_.End();
          continue;
        }
        return Invalid(object ? " after object member" : " after array element");
      }
    }
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  unsigned char Cur() const { return static_cast<unsigned char>(text_[pos_]); }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Status Fail(std::string message) {
    error_ = Status::Fail(std::move(message));
    return error_;
  }
  Status EndOfInput() {
    // Offsets leave the end unplaced; a person editing a file wants to be told where it stops.
    if (places_ == Places::kLines) return Fail("unexpected end of input at " + Where(text_.size()));
    return Fail("unexpected end of input");
  }
  // "offset 12", or "line 2, column 5" for a text a person edits.
  std::string Where(std::size_t at) const {
    if (places_ == Places::kOffsets) return "offset " + std::to_string(at);
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;  // a character, not each byte of one
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  // The byte at the current position is not allowed there.
  Status Invalid(std::string_view context) {
    if (AtEnd()) return EndOfInput();
    return Fail("invalid " + DescribeChar(Cur()) + std::string(context) + " at " + Where(pos_));
  }
  bool Failed(Status) { return false; }

  // Reads the next member's key and colon.
  bool ReadKey() {
    SkipSpace();
    if (AtEnd()) return Failed(EndOfInput());
    if (text_[pos_] != '"') return Failed(Invalid(" looking for object key"));
    std::string_view key;
    bool borrowed;
    if (!ReadString(key, borrowed)) return false;
    SkipSpace();
    if (AtEnd()) return Failed(EndOfInput());
    if (text_[pos_] != ':') return Failed(Invalid(" after object key"));
    ++pos_;
    builder_.Key(key, borrowed);
    return true;
  }

  bool ReadScalar() {
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view s;
      bool borrowed;
      if (!ReadString(s, borrowed)) return false;
      builder_.String(s, borrowed);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      double d;
      if (!ReadNumber(d)) return false;
      builder_.Number(d);
      return true;
    }
    if (c == 't') return ReadLiteral("true", &Builder::True);
    if (c == 'f') return ReadLiteral("false", &Builder::False);
    if (c == 'n') return ReadLiteral("null", &Builder::Null);
    return Failed(Invalid(" looking for beginning of value"));
  }

  bool ReadLiteral(std::string_view word, void (Builder::*event)()) {
    for (char w : word) {
      if (AtEnd()) return Failed(EndOfInput());
      if (text_[pos_] != w) return Failed(Invalid(" in literal"));
      ++pos_;
    }
    (builder_.*event)();
    return true;
  }

  bool ReadNumber(double& out) {
    const std::size_t start = pos_;
    auto digit = [&] { return !AtEnd() && Cur() >= '0' && Cur() <= '9'; };
    if (text_[pos_] == '-') ++pos_;
    if (AtEnd()) return Failed(EndOfInput());
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return Failed(Invalid(" in number"));
    }
    const std::size_t int_end = pos_;
    bool plain = true;
    if (!AtEnd() && text_[pos_] == '.') {
      plain = false;
      ++pos_;
      if (AtEnd()) return Failed(EndOfInput());
      if (!digit()) return Failed(Invalid(" after decimal point in number"));
      while (digit()) ++pos_;
    }
    const std::size_t mantissa_end = pos_;
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      plain = false;
      ++pos_;
      if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (AtEnd()) return Failed(EndOfInput());
      if (!digit()) return Failed(Invalid(" in exponent of number"));
      while (digit()) ++pos_;
    }
    const bool negative = text_[start] == '-';
    const std::size_t digits_start = start + (negative ? 1 : 0);
    if (plain && int_end - digits_start <= 15) {
      // Exact in a double: skip the general conversion.
      std::int64_t v = 0;
      for (std::size_t i = digits_start; i < int_end; ++i) v = v * 10 + (text_[i] - '0');
      const double d = static_cast<double>(v);
      out = negative ? -d : d;
      return true;
    }
    double d = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    const auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      if (!Underflows(digits_start, int_end, mantissa_end)) {
        return Failed(Fail("number out of range at " + Where(start)));
      }
      // Too small for a double is not an error: it rounds to zero.
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != last) {
      return Failed(Fail("invalid number at " + Where(start)));
    }
    if (plain && exactIntegers_ && IntegerDigits(d) != text_.substr(digits_start, int_end - digits_start)) {
      const std::string typed(text_.substr(start, int_end - start));
      std::string sent;
      AppendNumber(sent, d);
      return Failed(Fail("the integer " + typed + " at " + Where(start) +
                         " cannot be sent exactly (it would go out as " + sent +
                         "); send it as a string: \"" + typed + "\""));
    }
    out = d;
    return true;
  }

  // Whether an out-of-range number is too small (rather than too large): its
  // decimal magnitude is below zero.
  bool Underflows(std::size_t digits_start, std::size_t int_end, std::size_t mantissa_end) const {
    long long magnitude = 0;
    bool found = false;
    for (std::size_t i = digits_start; i < int_end; ++i) {
      if (text_[i] != '0') {
        magnitude = static_cast<long long>(int_end - i) - 1;
        found = true;
        break;
      }
    }
    if (!found) {
      for (std::size_t i = int_end + 1; i < mantissa_end; ++i) {
        if (text_[i] != '0') {
          magnitude = -static_cast<long long>(i - int_end);
          found = true;
          break;
        }
      }
    }
    if (!found) return true;  // all zeros never overflow
    long long exp = 0;
    std::size_t i = mantissa_end;
    if (i < pos_) {
      ++i;  // 'e'
      bool neg = false;
      if (text_[i] == '+' || text_[i] == '-') neg = text_[i++] == '-';
      for (; i < pos_; ++i) {
        if (exp < 1000000000LL) exp = exp * 10 + (text_[i] - '0');
      }
      if (neg) exp = -exp;
    }
    return magnitude + exp < 0;
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; pos_ is at the first of them.
  bool ReadHex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return Failed(EndOfInput());
      const int h = HexValue(text_[pos_]);
      if (h < 0) return Failed(Invalid(" in \\u escape"));
      out = out * 16 + static_cast<unsigned>(h);
      ++pos_;
    }
    return true;
  }

  static void AppendUtf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // pos_ is at the opening quote. Most strings need no decoding: they are
  // handed on as a view of the text (`borrowed`), and only the others are
  // decoded into a buffer of the reader's, valid until the next string.
  bool ReadString(std::string_view& result, bool& borrowed) {
    ++pos_;
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const unsigned char c = Cur();
      if (c == '"') {
        result = text_.substr(start, pos_ - start);
        borrowed = true;
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t len = Utf8SequenceLength(text_.substr(pos_));
      if (len == 0) break;
      pos_ += len;
    }
    std::string& out = scratch_;
    out.assign(text_.data() + start, pos_ - start);
    if (!DecodeString(out)) return false;
    result = out;
    borrowed = false;
    return true;
  }

  // The rest of a string from pos_, appended to `out`, and its closing quote.
  bool DecodeString(std::string& out) {
    for (;;) {
      // Copy the longest run of bytes that need no attention in one go.
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const unsigned char c = Cur();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + run, pos_ - run);
      if (AtEnd()) return Failed(EndOfInput());
      const unsigned char c = Cur();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Failed(Invalid(" in string"));
      if (c >= 0x80) {
        const std::size_t len = Utf8SequenceLength(text_.substr(pos_));
        if (len == 0) {
          out += kReplacement;
          ++pos_;
        } else {
          out.append(text_.data() + pos_, len);
          pos_ += len;
        }
        continue;
      }
      // A backslash.
      ++pos_;
      if (AtEnd()) return Failed(EndOfInput());
      const char e = text_[pos_];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          ++pos_;
          unsigned cp;
          if (!ReadHex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            // A pair only when a low surrogate follows; otherwise the next
            // escape stands on its own.
            const std::size_t save = pos_;
            pos_ += 2;
            unsigned low;
            if (!ReadHex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
              continue;
            }
            pos_ = save;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            out += kReplacement;
          } else {
            AppendUtf8(out, cp);
          }
          continue;
        }
        default:
          return Failed(Invalid(" in string escape"));
      }
      ++pos_;
    }
  }

  std::string_view text_;
  Builder& builder_;
  std::size_t pos_ = 0;
  Places places_;
  bool exactIntegers_;
  Status error_;
  std::string scratch_;
};

// Builds a tree of values: each event fills the slot the previous ones opened.
class ValueBuilder {
 public:
  explicit ValueBuilder(Value& root) : root_(root) {}

  void Begin(bool object) {
    Value& slot = Slot();
    slot = object ? Value::object() : Value::array();
    open_.push_back(&slot);
  }
  void End() { open_.pop_back(); }
  void Key(std::string_view key, bool) { key_ = key; }
  void String(std::string_view s, bool) { Slot() = std::string(s); }
  void Number(double d) { Slot() = d; }
  void True() { Slot() = true; }
  void False() { Slot() = false; }
  void Null() { Slot() = nullptr; }

 private:
  Value& Slot() {
    if (open_.empty()) return root_;
    Value& top = *open_.back();
    if (top.is_array()) {
      auto& arr = *top.get_ptr<Value::array_t*>();
      arr.emplace_back();
      return arr.back();
    }
    return (*top.get_ptr<Value::object_t*>())[key_];  // a repeated key overwrites: the last one wins
  }

  Value& root_;
  std::vector<Value*> open_;
  std::string key_;
};

}  // namespace

// Appends nodes as the reader meets them; a container's end is filled in when
// it closes.
class DocBuilder {
 public:
  // Thrown out of the reader when the next allocation would pass the limit.
  struct OverLimit {};

  DocBuilder(Doc& doc, std::string_view text, std::uint64_t memoryLimit) : doc_(doc), limit_(memoryLimit) {
    doc_ = Doc();
    doc_.text_ = text;
  }

  void Begin(bool object) {
    open_.push_back(doc_.size_);
    Push(object ? Doc::Kind::kObject : Doc::Kind::kArray, 0);
  }
  void End() {
    const Doc::Index i = open_.back();
    open_.pop_back();
    doc_.blocks_[i >> Doc::kBlockBits][i & (Doc::kBlockSize - 1)] |= doc_.size_ << 3;
  }
  void Key(std::string_view s, bool borrowed) { String(s, borrowed); }
  void String(std::string_view s, bool borrowed) {
    if (borrowed) {
      const auto at = static_cast<std::uint64_t>(s.data() - doc_.text_.data());
      if (s.size() < Doc::kLongString && at <= Doc::kMaxOffset) return PushString(at, s.size(), 0);
      return PushLong(s);
    }
    if (s.size() > Doc::kArenaBlock) {
      Charge(s.size());
      doc_.longArena_.push_back(std::make_unique<std::string>(s));
      return PushLong(*doc_.longArena_.back());
    }
    auto& arena = doc_.arena_;
    if (arena.empty() || Doc::kArenaBlock - arena.back().size() < s.size()) {
      if (arena.size() > (Doc::kMaxOffset >> Doc::kArenaBits)) {
        Charge(s.size());
        doc_.longArena_.push_back(std::make_unique<std::string>(s));
        return PushLong(*doc_.longArena_.back());
      }
      Charge(Doc::kArenaBlock);
      arena.emplace_back();
      arena.back().reserve(Doc::kArenaBlock);
    }
    const std::uint64_t at = ((arena.size() - 1) << Doc::kArenaBits) | arena.back().size();
    arena.back().append(s);
    PushString(at, s.size(), 8);
  }
  void Number(double d) {
    constexpr double kInline = 576460752303423488.0;  // 2^59: the node holds 60 bits of it
    if (d > -kInline && d < kInline && d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
      const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
      return Append((v << 4) | 8 | static_cast<std::uint64_t>(Doc::Kind::kNumber));
    }
    Append((doc_.numbers_.size() << 4) | static_cast<std::uint64_t>(Doc::Kind::kNumber));
    Grow(doc_.numbers_);
    doc_.numbers_.push_back(d);
  }
  void True() { Push(Doc::Kind::kTrue, 0); }
  void False() { Push(Doc::Kind::kFalse, 0); }
  void Null() { Push(Doc::Kind::kNull, 0); }

 private:
  void PushString(std::uint64_t at, std::uint64_t size, std::uint64_t arena) {
    Append((at << 28) | (size << 4) | arena | static_cast<std::uint64_t>(Doc::Kind::kString));
  }
  void PushLong(std::string_view s) {
    PushString(doc_.long_.size(), Doc::kLongString, 0);
    Grow(doc_.long_);
    doc_.long_.push_back(s);
  }
  void Charge(std::uint64_t bytes) {
    if (bytes > limit_ - std::min(limit_, used_)) throw OverLimit{};
    used_ += bytes;
  }
  // A full vector doubles, and for a moment holds its old and its new storage.
  template <class T>
  void Grow(std::vector<T>& v) {
    if (v.size() < v.capacity()) return;
    const std::size_t old = v.capacity();
    const std::size_t next = std::max<std::size_t>(64, old * 2);
    Charge(next * sizeof(T));
    v.reserve(next);
    used_ -= old * sizeof(T);
  }
  void Push(Doc::Kind kind, std::uint64_t payload) {
    Append((payload << 3) | static_cast<std::uint64_t>(kind));
  }
  void Append(Doc::Node n) {
    const Doc::Index i = doc_.size_++;
    if ((i & (Doc::kBlockSize - 1)) == 0) {
      // The first block is the same for every answer: only what a larger one adds is charged.
      if (!doc_.blocks_.empty()) Charge(Doc::kBlockBytes);
      doc_.blocks_.push_back(Doc::NewBlock(!doc_.blocks_.empty()));
    }
    doc_.blocks_.back()[i & (Doc::kBlockSize - 1)] = n;
  }

  Doc& doc_;
  std::vector<Doc::Index> open_;
  std::uint64_t limit_, used_ = 0;
};

Status Read(std::string_view text, Value& out) {
  ValueBuilder builder(out);
  return Reader<ValueBuilder>(text, builder).Run();
}

Status ReadExact(std::string_view text, Value& out) {
  ValueBuilder builder(out);
  return Reader<ValueBuilder>(text, builder, Places::kOffsets, true).Run();
}

Status Read(std::string_view text, Doc& out, Places places, std::uint64_t memoryLimit) {
  DocBuilder builder(out, text, memoryLimit);
  try {
    return Reader<DocBuilder>(text, builder, places).Run();
  } catch (const DocBuilder::OverLimit&) {
    out = Doc();
    return Status::Fail("decoding it would take more than " + std::to_string(memoryLimit >> 20) + " MiB",
                        ErrorKind::kTooLarge);
  }
}

const char* KindName(const Value& v) {
  using K = Doc::Kind;
  if (v.is_number()) return KindName(K::kNumber);
  K kind = v.is_object()    ? K::kObject
           : v.is_array()   ? K::kArray
           : v.is_string()  ? K::kString
           : v.is_boolean() ? K::kTrue
                            : K::kNull;
  return KindName(kind);
}

}  // namespace kestro::json
