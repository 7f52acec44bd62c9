// The writer of JSON text: one walk, for trees of values and for documents alike.
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "json/doc.h"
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

// What a Source says a node is: a scalar it has written whole, or a
// container whose children the walk visits.
enum class Shape { kScalar, kArray, kObject };

// One writer for both kinds of tree: brackets, commas, keys, indentation, the
// limit and the handing to a stream in pieces live here, and a Source says
// what a node is and what its children are. A Source provides
//   Node, Cursor         a node's handle; an open container's place in it
//   Open(n, c, buf)      writes a scalar to buf (kScalar), or sets c to the
//                        first child of a container
//   Done(c)              whether c is past the last child
//   Member(c)            an object's member at c as its key and value, moving
//                        c on
//   Element(c)           an array's element at c, moving c on
//   Close(c)             the container at c is written (never called for a
//                        container Done from the start)
// The walk keeps its own stack, so any depth a tree can reach is safe.
template <class Source>
class Walk {
 public:
  using Node = typename Source::Node;
  using Cursor = typename Source::Cursor;

  Walk(Source& src, std::string& buf, std::ostream* stream, bool indent, std::size_t limit)
      : src_(src), buf_(buf), stream_(stream), indent_(indent), limit_(limit), start_(buf.size()) {}

  // False when it stopped past the limit.
  bool Run(Node root) {
    Open(root);
    while (!frames_.empty()) {
      if (buf_.size() - start_ > limit_) return false;
      Frame& f = frames_.back();
      if (src_.Done(f.at)) {
        const bool object = f.object;
        src_.Close(f.at);
        frames_.pop_back();
        NewLine();
        buf_ += object ? '}' : ']';
        continue;
      }
      if (!f.first) buf_ += ',';
      f.first = false;
      NewLine();
      // Open may grow the stack: f is not used after it.
      if (f.object) {
        const auto [key, value] = src_.Member(f.at);
        AppendQuoted(buf_, key);
        buf_ += indent_ ? ": " : ":";
        Open(value);
      } else {
        Open(src_.Element(f.at));
      }
      if (stream_ != nullptr && buf_.size() >= (1u << 16)) Flush();
    }
    if (stream_ != nullptr) Flush();
    return buf_.size() - start_ <= limit_;
  }

 private:
  struct Frame {
    Cursor at;
    bool object;
    bool first;
  };

  void NewLine() {
    if (!indent_) return;
    buf_ += '\n';
    buf_.append(2 * frames_.size(), ' ');
  }

  void Flush() {
    stream_->write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

  // Writes a scalar or an empty container whole, or the opening bracket of a
  // container whose contents follow.
  void Open(Node n) {
    Cursor c;
    const Shape shape = src_.Open(n, c, buf_);
    if (shape == Shape::kScalar) return;
    const bool object = shape == Shape::kObject;
    if (src_.Done(c)) {
      buf_ += object ? "{}" : "[]";
      return;
    }
    buf_ += object ? '{' : '[';
    frames_.push_back(Frame{c, object, true});
  }

  Source& src_;
  std::string& buf_;
  std::ostream* stream_;
  bool indent_;
  std::size_t limit_;
  std::size_t start_;
  std::vector<Frame> frames_;
};

// Verbatim text rides in a binary value, a kind JSON text has no form for and
// the reader never makes, marked with a subtype of its own.
constexpr std::uint64_t kVerbatim = 0x4a534f4e;  // "JSON"

template <class Container>
auto Range(const Container& items) {
  return std::pair(items.begin(), items.end());
}

// A tree of values. Its objects keep their members in byte order of the keys.
class ValueSource {
 public:
  using Node = const Value*;
  struct Cursor {
    Value::object_t::const_iterator member, memberEnd;
    Value::array_t::const_iterator element, elementEnd;
    bool object;
  };

  Shape Open(Node v, Cursor& c, std::string& buf) const {
    switch (v->type()) {
      case Value::value_t::object:
        c.object = true;
        std::tie(c.member, c.memberEnd) = Range(*v->get_ptr<const Value::object_t*>());
        return Shape::kObject;
      case Value::value_t::array:
        c.object = false;
        std::tie(c.element, c.elementEnd) = Range(*v->get_ptr<const Value::array_t*>());
        return Shape::kArray;
      case Value::value_t::string:
        AppendQuoted(buf, *v->get_ptr<const std::string*>());
        return Shape::kScalar;
      case Value::value_t::boolean:
        buf += v->get<bool>() ? "true" : "false";
        return Shape::kScalar;
      case Value::value_t::number_float:
        AppendNumber(buf, v->get<double>());
        return Shape::kScalar;
      // Numbers built in code may be integers; they are written through a double like all others.
      case Value::value_t::number_integer:
        AppendNumber(buf, static_cast<double>(v->get<std::int64_t>()));
        return Shape::kScalar;
      case Value::value_t::number_unsigned:
        AppendNumber(buf, static_cast<double>(v->get<std::uint64_t>()));
        return Shape::kScalar;
      case Value::value_t::binary:
        if (const auto& bytes = v->get_binary(); bytes.has_subtype() && bytes.subtype() == kVerbatim) {
          buf.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return Shape::kScalar;
        }
        [[fallthrough]];
      default:
        buf += "null";  // null, and kinds JSON text has no form for
        return Shape::kScalar;
    }
  }
  static bool Done(const Cursor& c) { return c.object ? c.member == c.memberEnd : c.element == c.elementEnd; }
  static std::pair<std::string_view, Node> Member(Cursor& c) {
    const auto& m = *c.member++;
    return {m.first, &m.second};
  }
  static Node Element(Cursor& c) { return &*c.element++; }
  static void Close(Cursor&) {}
};

// A document. Each object's members are sorted as the walk reaches it: sorting
// is the only work the text's order leaves to do, and it needs no copy of any
// string.
class DocSource {
 public:
  using Node = Doc::Index;
  // For an array, `next` and `stop` are node indices; for an object,
  // positions in order_, where its sorted keys are. order_ is back to
  // `orderStart` entries when the container closes.
  struct Cursor {
    std::size_t next, stop, orderStart;
  };

  explicit DocSource(const Doc& doc) : doc_(doc) {}

  Shape Open(Node i, Cursor& c, std::string& buf) {
    switch (doc_.kind(i)) {
      case Doc::Kind::kObject:
        c.orderStart = c.next = order_.size();
        if (!doc_.empty(i)) doc_.SortedMembers(i, order_);
        c.stop = order_.size();
        return Shape::kObject;
      case Doc::Kind::kArray:
        c.next = i + 1;
        c.stop = doc_.end(i);
        c.orderStart = order_.size();
        return Shape::kArray;
      case Doc::Kind::kString:
        AppendQuoted(buf, doc_.string(i));
        return Shape::kScalar;
      case Doc::Kind::kNumber:
        AppendNumber(buf, doc_.number(i));
        return Shape::kScalar;
      case Doc::Kind::kTrue:
        buf += "true";
        return Shape::kScalar;
      case Doc::Kind::kFalse:
        buf += "false";
        return Shape::kScalar;
      case Doc::Kind::kNull:
        break;
    }
    buf += "null";
    return Shape::kScalar;
  }
  static bool Done(const Cursor& c) { return c.next == c.stop; }
  std::pair<std::string_view, Node> Member(Cursor& c) const {
    const Node key = order_[c.next++];
    return {doc_.string(key), key + 1};
  }
  Node Element(Cursor& c) const {
    const Node child = c.next;
    c.next = doc_.end(child);
    return child;
  }
  void Close(const Cursor& c) { order_.resize(c.orderStart); }

 private:
  const Doc& doc_;
  std::vector<Doc::Index> order_;  // the sorted keys of every open object, outermost first
};

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

void WriteDoc(const Doc& doc, Doc::Index i, std::ostream& out, bool indent) {
  std::string buf;
  DocSource src(doc);
  Walk<DocSource>(src, buf, &out, indent, kNoLimit).Run(i);
}

}  // namespace

Value Verbatim(std::string_view jsonText) {
  return Value::binary(Value::binary_t::container_type(jsonText.begin(), jsonText.end()), kVerbatim);
}

std::string Write(const Value& v) {
  std::string s;
  ValueSource src;
  Walk<ValueSource>(src, s, nullptr, false, kNoLimit).Run(&v);
  return s;
}

void WriteIndented(const Doc& doc, Doc::Index i, std::ostream& out) { WriteDoc(doc, i, out, true); }

void WriteCompact(const Doc& doc, Doc::Index i, std::ostream& out) { WriteDoc(doc, i, out, false); }

bool AppendCompact(const Doc& doc, Doc::Index i, std::string& out, std::size_t limit) {
  DocSource src(doc);
  return Walk<DocSource>(src, out, nullptr, false, limit).Run(i);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace kestro::json
