// The writer walks values with its own stack, so any depth a value can reach is
// safe, and appends to one buffer that it can hand to a stream in pieces.
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/number.h"
#include "json/quote.h"
#include "json/utf8.h"

namespace kestro::json {
namespace {

// Bytes that are copied as they are; everything else takes a look.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = false;
    plain[static_cast<unsigned char>('\\')] = false;
    plain[static_cast<unsigned char>('<')] = false;
    plain[static_cast<unsigned char>('>')] = false;
    plain[static_cast<unsigned char>('&')] = false;
  }
};
constexpr PlainTable kPlain;

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = i;
    while (i < s.size() && kPlain.plain[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = Utf8SequenceLength(s.substr(i));
      if (len == 0) {
        // Not a character at all: written as the replacement character.
        out += invalid == InvalidUtf8::kEscape ? "\\ufffd" : "\xEF\xBF\xBD";
        ++i;
      } else if (len == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        break;
    }
    ++i;
  }
  out += '"';
}

namespace {

class Writer {
 public:
  Writer(std::string& buf, std::ostream* stream, bool indent) : buf_(buf), stream_(stream), indent_(indent) {}

  void Run(const Value& root) {
    Open(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const bool done = f.object ? f.member == f.v->get_ptr<const Value::object_t*>()->end()
                                 : f.element == f.v->get_ptr<const Value::array_t*>()->end();
      if (done) {
        const bool object = f.object;
        stack_.pop_back();
        NewLine();
        buf_ += object ? '}' : ']';
        continue;
      }
      if (!f.first) buf_ += ',';
      f.first = false;
      NewLine();
      const Value* child;
      if (f.object) {
        AppendQuoted(buf_, f.member->first);
        buf_ += indent_ ? ": " : ":";
        child = &f.member->second;
        ++f.member;
      } else {
        child = &*f.element;
        ++f.element;
      }
      Open(*child);  // may grow the stack: f is not used after this
      MaybeFlush();
    }
    if (stream_ != nullptr) {
      stream_->write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
      buf_.clear();
    }
  }

 private:
  struct Frame {
    const Value* v;
    bool object;
    bool first;
    Value::object_t::const_iterator member;
    Value::array_t::const_iterator element;
  };

  void NewLine() {
    if (!indent_) return;
    buf_ += '\n';
    buf_.append(2 * stack_.size(), ' ');
  }

  void MaybeFlush() {
    if (stream_ != nullptr && buf_.size() >= (1u << 16)) {
      stream_->write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
      buf_.clear();
    }
  }

  // Writes a scalar or an empty container whole, or the opening bracket of a
  // container whose contents follow.
  void Open(const Value& v) {
    switch (v.type()) {
      case Value::value_t::object: {
        const auto* obj = v.get_ptr<const Value::object_t*>();
        if (obj->empty()) {
          buf_ += "{}";
          return;
        }
        buf_ += '{';
        stack_.push_back(Frame{&v, true, true, obj->begin(), {}});
        return;
      }
      case Value::value_t::array: {
        const auto* arr = v.get_ptr<const Value::array_t*>();
        if (arr->empty()) {
          buf_ += "[]";
          return;
        }
        buf_ += '[';
        stack_.push_back(Frame{&v, false, true, {}, arr->begin()});
        return;
      }
      case Value::value_t::string:
        AppendQuoted(buf_, *v.get_ptr<const std::string*>());
        return;
      case Value::value_t::boolean:
        buf_ += v.get<bool>() ? "true" : "false";
        return;
      case Value::value_t::number_float:
        AppendNumber(buf_, v.get<double>());
        return;
      // Numbers built in code may be integers; they are written through a double like all others.
      case Value::value_t::number_integer:
        AppendNumber(buf_, static_cast<double>(v.get<std::int64_t>()));
        return;
      case Value::value_t::number_unsigned:
        AppendNumber(buf_, static_cast<double>(v.get<std::uint64_t>()));
        return;
      default:
        buf_ += "null";
        return;  // null, and kinds JSON text has no form for
    }
  }

  std::string& buf_;
  std::ostream* stream_;
  bool indent_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string Write(const Value& v) {
  std::string s;
  Writer(s, nullptr, false).Run(v);
  return s;
}

std::string WriteIndented(const Value& v) {
  std::string s;
  Writer(s, nullptr, true).Run(v);
  return s;
}

void WriteIndented(const Value& v, std::ostream& out) {
  std::string buf;
  Writer(buf, &out, true).Run(v);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace kestro::json
