#include "output/terminal.h"

#include "json/utf8.h"

namespace kestro::output {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code, const char* prefix) {
  out += prefix;
  out += kHex[(code >> 4) & 15];
  out += kHex[code & 15];
}

// Whether `s`, which does not start a well-formed sequence, could still become one when more
// bytes arrive: a lead byte followed only by continuation bytes, fewer than it needs.
bool unfinished(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  const std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (need == 0 || s.size() >= need) return false;
  for (std::size_t i = 1; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

std::size_t AppendTerminalSafe(std::string& out, std::string_view text, bool final) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        AppendEscape(out, c, "\\u00");
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    const std::size_t len = json::Utf8SequenceLength(rest);
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(rest[1]) <= 0x9F) {
      AppendEscape(out, static_cast<unsigned char>(rest[1]), "\\u00");  // C1: U+0080 to U+009F
    } else if (len > 0) {
      out.append(rest.substr(0, len));
    } else if (!final && unfinished(rest)) {
      return i;
    } else if (c <= 0x9F) {
      AppendEscape(out, c, "\\x");
    } else {
      out += static_cast<char>(c);
    }
    i += len == 0 ? 1 : len;
  }
  return i;
}

// Collects what is written and hands it on filtered; at most three bytes of an unfinished
// character wait for the next write.
class TerminalSafeStream::Buf : public std::streambuf {
 public:
  explicit Buf(std::ostream& target) : target_(target) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~Buf() override { Flush(true); }

 protected:
  int_type overflow(int_type ch) override {
    if (Flush(false) != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    if (Flush(false) != 0) return -1;
    target_.flush();
    return target_ ? 0 : -1;
  }

 private:
  int Flush(bool final) {
    pending_.append(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + sizeof buffer_);
    if (pending_.empty()) return 0;
    std::string safe;
    const std::size_t used = AppendTerminalSafe(safe, pending_, final);
    pending_.erase(0, used);
    target_.write(safe.data(), static_cast<std::streamsize>(safe.size()));
    return target_ ? 0 : -1;
  }

  std::ostream& target_;
  char buffer_[8192];
  std::string pending_;
};

TerminalSafeStream::TerminalSafeStream(std::ostream& target)
    : std::ostream(nullptr), target_(target), buf_(std::make_unique<Buf>(target)) {
  rdbuf(buf_.get());
}

TerminalSafeStream::~TerminalSafeStream() {
  rdbuf(nullptr);
  buf_.reset();  // writes what is left, an unfinished character as it is
  target_.flush();
}

std::ostream& Unfiltered(std::ostream& s) {
  if (auto* safe = dynamic_cast<TerminalSafeStream*>(&s)) {
    safe->flush();  // what was written before goes first
    return safe->target();
  }
  return s;
}

}  // namespace kestro::output
