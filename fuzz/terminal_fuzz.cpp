// The terminal-safe writer: whatever the server sends, nothing that a terminal acts on comes out
// (C0 but line feed and tab, DEL, C1 in any form) nor anything invisible that hides or reorders
// text (zero-width characters, bidirectional controls,
// the Arabic letter mark and the Mongolian vowel separator), text without such characters comes out
// unchanged, and a stream split anywhere gives the same bytes as the whole. The key masked on
// the way gives no key, in one piece or split anywhere.
#include <fuzzer/FuzzedDataProvider.h>

#include <sstream>
#include <string>
#include <string_view>

#include "check.h"
#include "json/utf8.h"
#include "output/terminal.h"

namespace {

bool Inert(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
      ++i;
      continue;
    }
    const std::size_t len = kestro::json::Utf8SequenceLength(s.substr(i));
    if (len == 0 && c <= 0x9f) return false;  // a lone 8-bit C1
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;  // U+0080-U+009F
    if (len == 2 && c == 0xd8 && static_cast<unsigned char>(s[i + 1]) == 0x9c) return false;  // U+061C
    if (len == 3) {  // zero-width characters and bidirectional controls
      const unsigned cp = (c & 0x0fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6 |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
      if (cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
          (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff)
        return false;
    }
    i += len == 0 ? 1 : len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::size_t cut = fdp.ConsumeIntegralInRange<std::size_t>(0, size);
  const std::string text = fdp.ConsumeRemainingBytesAsString();

  std::string whole;
  FUZZ_CHECK(kestro::output::AppendTerminalSafe(whole, text) == text.size());
  FUZZ_CHECK(Inert(whole));
  if (Inert(text)) FUZZ_CHECK(whole == text);

  // In two writes: what the first leaves unconsumed goes first in the second.
  const std::string_view head = std::string_view(text).substr(0, std::min(cut, text.size()));
  std::string split;
  const std::size_t used = kestro::output::AppendTerminalSafe(split, head, false);
  FUZZ_CHECK(used <= head.size() && head.size() - used <= 3);
  kestro::output::AppendTerminalSafe(split, std::string_view(text).substr(used));
  FUZZ_CHECK(split == whole);

  // Through the stream, in pieces of every size.
  std::ostringstream target;
  {
    kestro::output::TerminalSafeStream stream(target);
    for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step % 7 + 1)
      stream.write(text.data() + at, static_cast<std::streamsize>(std::min(step, text.size() - at)));
  }
  FUZZ_CHECK(target.str() == whole);

  // The first bytes as a secret, masked in the rest however the writes split it.
  const std::string secret = text.substr(0, std::min<std::size_t>(cut % 9, text.size()));
  const std::string rest = text.substr(secret.size());
  std::string masked;
  kestro::output::AppendMasked(masked, rest, secret, "****");
  if (!secret.empty() && secret.find('*') == std::string::npos)
    FUZZ_CHECK(masked.find(secret) == std::string::npos);
  std::ostringstream maskTarget;
  {
    kestro::output::MaskedStream stream(maskTarget, secret, "****");
    for (std::size_t at = 0, step = 1; at < rest.size(); at += step, step = step % 7 + 1)
      stream.write(rest.data() + at, static_cast<std::streamsize>(std::min(step, rest.size() - at)));
  }
  FUZZ_CHECK(maskTarget.str() == masked);
  return 0;
}
