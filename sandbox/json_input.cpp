/*
 * Turns JSON text into a value or a described fault instead of throwing on bad input. A linear
 * scan for depth comes first; text that passes goes to the library's SAX parser, whose handler
 * builds the tree directly in the result and records the error that stops it. That error is then
 * sorted into syntax or number overflow.
 */
#include "json_input.h"

namespace kestro::sandbox {

namespace {

using json = nlohmann::json;

// nlohmann's own tree builder, told to keep the place and kind of a fault instead of throwing:
// a number too large for a double is reported with its whole text, which may be megabytes.
struct Builder : nlohmann::detail::json_sax_dom_parser<json> {
  explicit Builder(json& root) : json_sax_dom_parser(root, false) {}

  // sax_parse is a template on the handler's type, so this hides the base's version without being
  // virtual; returning false stops the parse.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    failed = true;
    at = position;
    id = error.id;
    what = error.what();
    last = token;
    return false;
  }

  bool failed = false;
  std::size_t at = 0;
  int id = 0;
  std::string what, last;
};

constexpr int kNumberOverflow = 406;  // nlohmann's out_of_range.406
constexpr std::size_t kShownDigits = 32;

}  // namespace

bool NestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Level 1000 passes, the 1001st opening bracket does not.
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string LineAndColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

ParsedJson ParseJson(std::string_view text) {
  ParsedJson parsed;
  if (NestedTooDeep(text)) {
    parsed.fault = ParsedJson::kTooDeep;
    parsed.message = std::string(kTooDeepMessage);
    parsed.value = json::value_t::discarded;
    return parsed;
  }
  Builder builder(parsed.value);
  json::sax_parse(text.begin(), text.end(), &builder);
  if (!builder.failed) return parsed;
  // Drops the partly built tree.
  parsed.value = json::value_t::discarded;
  parsed.byte = builder.at;
  if (builder.id == kNumberOverflow) {
    parsed.fault = ParsedJson::kNumberTooLarge;
    std::string number =
        builder.last.size() > kShownDigits ? builder.last.substr(0, kShownDigits) + "..." : builder.last;
    // The position counts bytes through the number's end: in [1e999] it is 6, less 5 digits and
    // letters gives offset 1, column 2.
    std::size_t start = builder.at >= builder.last.size() ? builder.at - builder.last.size() : 0;
    parsed.message =
        "the number " + number + " at " + LineAndColumn(text, start) + " is too large for a double";
  } else {
    parsed.fault = ParsedJson::kSyntax;
    parsed.message = builder.what;
  }
  return parsed;
}

}  // namespace kestro::sandbox
