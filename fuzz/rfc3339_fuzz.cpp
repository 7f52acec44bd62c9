// The update cache's RFC 3339 reader: never crashes; a time it accepts, written back, reads as
// the same instant with the same offset, and the written form is stable. The version rules on
// the same bytes: a plain version holds nothing that could forge a line, and "newer" is a strict
// order.
#include <string_view>

#include "check.h"
#include "updater/interface.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace kestro::updater;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = ParseRFC3339(text);
  // The whole cache file goes through the same reader.
  (void)DecodeCache(text);
  if (IsPlainVersion(text)) FUZZ_CHECK(text.size() <= 64 && text.find_first_of("\n\r\x1b ") == text.npos);
  const std::string_view a = text.substr(0, size / 2), b = text.substr(size / 2);
  FUZZ_CHECK(!IsNewerVersion(a, a));
  FUZZ_CHECK(!(IsNewerVersion(a, b) && IsNewerVersion(b, a)));
  if (!t.ok()) return 0;
  FUZZ_CHECK(t->nanoseconds >= 0 && t->nanoseconds < 1000000000);
  auto written = FormatRFC3339(*t);
  FUZZ_CHECK(written.ok());
  auto back = ParseRFC3339(*written);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->unixSeconds == t->unixSeconds);
  FUZZ_CHECK(back->nanoseconds == t->nanoseconds);
  FUZZ_CHECK(back->utc_offset_seconds == t->utc_offset_seconds);
  auto rewritten = FormatRFC3339(*back);
  FUZZ_CHECK(rewritten.ok() && *rewritten == *written);
  return 0;
}
