#include "output/terminal.h"

#include <algorithm>

#include "json/utf8.h"

namespace kestro::output {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code, const char* prefix, int digits = 2) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
}

// Characters that draw nothing yet change what the reader sees: zero-width ones hide text or
// split words, bidirectional controls reorder it ("invoice_\u202efdp.exe" shows as "exe.pdf").
// The sandbox's inbox page shows the same set visibly (sandbox/ui/app.js).
bool Invisible(unsigned cp) {
  return cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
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

unsigned TwoByteCodePoint(std::string_view s) {
  return (static_cast<unsigned char>(s[0]) & 0x1Fu) << 6 | (static_cast<unsigned char>(s[1]) & 0x3Fu);
}

unsigned ThreeByteCodePoint(std::string_view s) {
  return (static_cast<unsigned char>(s[0]) & 0x0Fu) << 12 | (static_cast<unsigned char>(s[1]) & 0x3Fu) << 6 |
         (static_cast<unsigned char>(s[2]) & 0x3Fu);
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
    } else if (len == 2 && Invisible(TwoByteCodePoint(rest))) {
      AppendEscape(out, TwoByteCodePoint(rest), "\\u", 4);
    } else if (len == 3 && Invisible(ThreeByteCodePoint(rest))) {
      AppendEscape(out, ThreeByteCodePoint(rest), "\\u", 4);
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

std::size_t AppendMasked(std::string& out, std::string_view text, std::string_view secret,
                         std::string_view shown, bool final) {
  if (secret.empty()) {
    out.append(text);
    return text.size();
  }
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(secret, at)) != std::string_view::npos; at = hit + secret.size()) {
    out.append(text.substr(at, hit - at));
    out.append(shown);
  }
  // The end may be the start of the secret, which the next write completes.
  std::size_t keep = final ? 0 : std::min(text.size() - at, secret.size() - 1);
  while (keep > 0 && text.substr(text.size() - keep) != secret.substr(0, keep)) --keep;
  out.append(text.substr(at, text.size() - at - keep));
  return text.size() - keep;
}

// Collects what is written and hands it on filtered; what the filter leaves unconsumed (the
// start of a character, or of a secret) waits for the next write.
class FilteredStream::Buf : public std::streambuf {
 public:
  Buf(std::ostream& target, Filter filter) : target_(target), filter_(std::move(filter)) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }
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
    std::string done;
    const std::size_t used = filter_(done, pending_, final);
    pending_.erase(0, used);
    target_.write(done.data(), static_cast<std::streamsize>(done.size()));
    return target_ ? 0 : -1;
  }

  std::ostream& target_;
  Filter filter_;
  char buffer_[8192];
  std::string pending_;
};

FilteredStream::FilteredStream(std::ostream& target, Filter filter)
    : std::ostream(nullptr), target_(target), buf_(std::make_unique<Buf>(target, std::move(filter))) {
  rdbuf(buf_.get());
}

FilteredStream::~FilteredStream() {
  rdbuf(nullptr);
  buf_.reset();  // writes what is left, an unfinished character as it is
  target_.flush();
}

TerminalSafeStream::TerminalSafeStream(std::ostream& target)
    : FilteredStream(target, [](std::string& out, std::string_view text, bool final) {
        return AppendTerminalSafe(out, text, final);
      }) {}

MaskedStream::MaskedStream(std::ostream& target, std::string secret, std::string shown)
    : FilteredStream(target, [secret = std::move(secret), shown = std::move(shown)](
                                 std::string& out, std::string_view text, bool final) {
        return AppendMasked(out, text, secret, shown, final);
      }) {}

std::ostream& Unfiltered(std::ostream& s) {
  if (auto* safe = dynamic_cast<TerminalSafeStream*>(&s)) {
    safe->flush();  // what was written before goes first
    return safe->target();
  }
  return s;
}

}  // namespace kestro::output
