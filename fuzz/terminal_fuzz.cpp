// The terminal-safe writer: whatever the server sends, nothing that a terminal acts on comes out
// (C0 but line feed and tab, DEL, C1 in any form), text without such characters comes out
// unchanged, and a stream split anywhere gives the same bytes as the whole.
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
  return 0;
}
