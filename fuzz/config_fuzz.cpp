// The configuration reader: never crashes on any file, and a file it accepts, written back,
// reads as the same settings and writes as the same bytes.
#include <string_view>

#include "check.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace kestro::config;
  auto config = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config.ok()) return 0;
  const std::string bytes = Encode(*config);
  auto again = Decode(bytes);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->APIKey == config->APIKey);
  FUZZ_CHECK(again->BaseURL == config->BaseURL);
  FUZZ_CHECK(Encode(*again) == bytes);
  return 0;
}
