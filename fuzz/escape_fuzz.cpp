// Path and query escaping: decoding the escaped form gives back the input, and the escaped form
// holds only the characters that may stand unescaped plus "%XX" with upper-case digits; a path
// value is always exactly one segment.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>
#include <string_view>

#include "check.h"
#include "client/client.h"

namespace {

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the encoders write
}

// Undoes the percent-encoding, checking every byte against `stays`; fails the run on anything else.
template <class Stays>
std::string Decode(std::string_view s, Stays stays, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      FUZZ_CHECK(i + 2 < s.size());
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      FUZZ_CHECK(stays(s[i]));
      out += s[i];
    }
  }
  return out;
}

std::string PathDecode(std::string_view s) {
  auto stays = [](char c) {
    return IsUnreserved(c) || std::string_view("$&+:=@").find(c) != std::string_view::npos;
  };
  return Decode(s, stays, false);
}

std::string QueryDecode(std::string_view s) { return Decode(s, IsUnreserved, true); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace kestro::client;
  FuzzedDataProvider fdp(data, size);
  const std::string one = fdp.ConsumeRandomLengthString(256);
  FUZZ_CHECK(PathDecode(PathEscape(one)) == one);
  FUZZ_CHECK(QueryDecode(QueryEscape(one)) == one);

  // A path value is refused exactly when it is a dot-segment; any other stays one segment of the
  // path it is put in.
  const bool dots = one == "." || one == "..";
  FUZZ_CHECK(CheckPathValues({{"id", one}}).ok() == !dots);
  if (!dots) {
    const std::string path = SubstitutePath("/a/:id/b", {{"id", one}});
    FUZZ_CHECK(path == "/a/" + PathEscape(one) + "/b");
    FUZZ_CHECK(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos);
  }

  // A whole query: the pairs come back, in byte order of their names, without the empty values.
  std::map<std::string, std::string> query;
  while (fdp.remaining_bytes() > 0 && query.size() < 16) {
    std::string name = fdp.ConsumeRandomLengthString(32);
    query[name] = fdp.ConsumeRandomLengthString(64);
  }
  std::map<std::string, std::string> expected;
  for (const auto& [name, value] : query)
    if (!value.empty()) expected[name] = value;
  const std::string encoded = QueryEncode(query);
  std::map<std::string, std::string> decoded;
  std::string_view rest = encoded;
  std::string lastName;
  bool first = true;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos);
    std::string name = QueryDecode(pair.substr(0, eq));
    FUZZ_CHECK(first || lastName < name);
    first = false;
    lastName = name;
    decoded[name] = QueryDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
    FUZZ_CHECK(!rest.empty());
  }
  FUZZ_CHECK(decoded == expected);
  return 0;
}
