// The JSON reader and writer: nothing read crashes either, reading what the writer wrote gives the
// same value, and writing that value again gives the same bytes, in both forms. What the writer
// writes is well-formed UTF-8 even when the input was not. The reader of the user's JSON accepts
// what the other accepts but integers a double cannot hold, and refuses those by name.
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "check.h"
#include "json/doc.h"
#include "json/json.h"
#include "json/utf8.h"

namespace {

bool WellFormedUtf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = kestro::json::Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace kestro;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes as one string member: the writer escapes or replaces what JSON cannot carry.
  const json::Value raw = {{"s", std::string(text)}};
  json::Value back;
  FUZZ_CHECK(json::Read(json::Write(raw), back).ok());
  FUZZ_CHECK(WellFormedUtf8(json::Write(raw)));

  json::Value v;
  const bool readable = json::Read(text, v).ok();
  // The user's JSON: read the same, unless an integer would change on its way out, and then the
  // error names it. Whatever it accepts goes out with every integer's digits as typed.
  json::Value typed;
  const Status exact = json::ReadExact(text, typed);
  if (exact.ok()) {
    FUZZ_CHECK(readable && typed == v);
  } else if (readable) {
    FUZZ_CHECK(exact.message().rfind("the integer ", 0) == 0);
    FUZZ_CHECK(exact.message().find("; send it as a string: \"") != std::string::npos);
  }
  if (!readable) return 0;

  const std::string compact = json::Write(v);
  FUZZ_CHECK(WellFormedUtf8(compact));
  json::Value again;
  FUZZ_CHECK(json::Read(compact, again).ok());
  FUZZ_CHECK(again == v);
  FUZZ_CHECK(json::Write(again) == compact);

  // The indented form is written from a document, as json mode writes a body.
  const auto indent = [](std::string_view t, std::string& out) {
    json::Doc d;
    if (!json::Read(t, d).ok()) return false;
    std::ostringstream s;
    json::WriteIndented(d, 0, s);
    out = s.str();
    return true;
  };
  std::string indented, indentedAgain;
  FUZZ_CHECK(indent(text, indented));
  json::Value fromIndented;
  FUZZ_CHECK(json::Read(indented, fromIndented).ok());
  FUZZ_CHECK(fromIndented == v);
  FUZZ_CHECK(indent(indented, indentedAgain) && indentedAgain == indented);
  return 0;
}
