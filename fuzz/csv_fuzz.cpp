// The RFC 4180 splitter: never crashes; a line without quotes or line breaks is split at every
// comma; the items of any line, written back in quoted form, split into the same items.
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/text.h"

namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string line;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) line += ',';
    line += '"';
    for (char c : items[i]) line += c == '"' ? std::string("\"\"") : std::string(1, c);
    line += '"';
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto items = kestro::cli::SplitCSV(line);

  if (!line.empty() && line.find_first_of("\"\r\n") == std::string_view::npos) {
    FUZZ_CHECK(items.ok());
    std::vector<std::string> expected;
    std::size_t start = 0;
    for (std::size_t comma; (comma = line.find(',', start)) != std::string_view::npos; start = comma + 1)
      expected.emplace_back(line.substr(start, comma - start));
    expected.emplace_back(line.substr(start));
    FUZZ_CHECK(*items == expected);
  }

  if (!items.ok() || items->empty()) return 0;
  // A quoted "\r\n" reads as "\n", so items holding "\r" need not come back byte for byte.
  for (const auto& item : *items)
    if (item.find('\r') != std::string::npos) return 0;
  auto again = kestro::cli::SplitCSV(Join(*items));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *items);
  return 0;
}
