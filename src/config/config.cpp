#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "json/quote.h"
#include "json/utf8.h"
#include "platform/platform.h"

namespace kestro::config {

namespace {

constexpr std::string_view kFileName = "config.json";
constexpr std::string_view kAPIKeyMember = "api_key";
constexpr std::string_view kBaseURLMember = "base_url";

// Lexical clean-up of a path: no doubled or trailing separators, no "." parts,
// ".." folded into its parent where there is one. On Windows "/" counts as a separator too,
// and a drive ("C:") or network share ("\\server\share") in front stays as it is.
std::string CleanPath(std::string_view in) {
  const char sep = platform::PathSeparator();
  std::string volume;
  std::string whole(in);
  std::string_view path = whole;
  if (sep == '\\') {
    std::replace(whole.begin(), whole.end(), '/', '\\');
    path = whole;
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
      volume = path.substr(0, 2);
    } else if (path.starts_with("\\\\")) {
      size_t server = path.find(sep, 2);
      volume = path.substr(0, server == std::string_view::npos ? server : path.find(sep, server + 1));
    }
    path.remove_prefix(volume.size());
  }
  const bool rooted = !path.empty() && path[0] == sep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find(sep, i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return volume.empty() ? "." : volume;
  return volume + out;
}

// The platform's file errors are text; a missing file ends with the ENOENT text.
bool IsNotFound(const std::string& message) {
  const std::string suffix = ": " + platform::ErrnoText(ENOENT);
  return message.size() >= suffix.size() &&
         message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A JSON string: quote and backslash escaped, control characters as \b \f \n \r \t or
// \u00XX, < > & and U+2028/U+2029 as \u escapes (safe to embed in HTML), every byte
// that is not valid UTF-8 as \ufffd so the file always reads back.
std::string Quote(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, json::InvalidUtf8::kEscape);
  return out;
}

// Invalid UTF-8 reads as U+FFFD, one per bad byte, as the program's JSON reader does.
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = json::Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Reads the configuration in document order, so that of two members whose names
// differ only in case the later one wins, and a wrong-typed member can be named.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigReader(Config& config) : config_(config) {}

  const std::string& error() const { return error_; }
  const std::string& typeError() const { return typeError_; }

  bool null() override { return Value("null", nullptr); }
  bool boolean(bool) override { return Value("boolean", nullptr); }
  bool number_integer(number_integer_t) override { return Value("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Value("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Value("number", nullptr); }
  bool string(string_t& val) override { return Value("string", &val); }
  bool binary(binary_t&) override { return Value("binary", nullptr); }
  bool start_object(std::size_t) override {
    bool ok = Value("object", nullptr);
    ++depth_;
    return ok;
  }
  bool key(string_t& val) override {
    if (depth_ == 1) {
      member_ = val;
      field_ = EqualFoldASCII(val, kAPIKeyMember)    ? &config_.APIKey
               : EqualFoldASCII(val, kBaseURLMember) ? &config_.BaseURL
                                                     : nullptr;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    bool ok = Value("array", nullptr);
    ++depth_;
    return ok;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = ex.what();
    if (auto tag = what.find("] "); !what.empty() && what[0] == '[' && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    // The library quotes the token it stopped at, which may be part of the API key:
    // keep the secret out of the message.
    constexpr std::string_view kLastRead = "; last read: '";
    if (auto at = what.find(kLastRead); at != std::string::npos) {
      auto expected = what.rfind("'; expected ");
      what = what.substr(0, at) + (expected != std::string::npos && expected >= at + kLastRead.size()
                                       ? what.substr(expected + 1)
                                       : "");
    }
    error_ = what;
    return false;
  }

 private:
  // One value at the current depth. Type errors are kept, not raised at once, so a
  // syntax error anywhere in the file is the one reported, as for any JSON reader.
  bool Value(const char* kind, const std::string* text) {
    if (depth_ == 0) {
      if (std::string_view(kind) != "object" && std::string_view(kind) != "null") {
        SetTypeError(std::string("the file holds ") + Article(kind) + kind + ", not an object");
      }
    } else if (depth_ == 1 && field_ != nullptr) {
      if (text != nullptr) {
        *field_ = *text;
      } else if (std::string_view(kind) != "null") {
        SetTypeError("member \"" + member_ + "\" is " + Article(kind) + kind + ", not a string");
      }
      field_ = nullptr;
    }
    return true;
  }
  static const char* Article(std::string_view kind) {
    return kind == "array" || kind == "object" ? "an " : "a ";
  }
  void SetTypeError(std::string message) {
    if (typeError_.empty()) typeError_ = std::move(message);
  }

  Config& config_;
  int depth_ = 0;
  std::string member_;
  std::string* field_ = nullptr;
  std::string error_;
  std::string typeError_;
};

}  // namespace

Result<std::string> Dir() {
  const std::string name(ProgramName);
  if (std::string appdata = platform::GetenvOr("APPDATA"); !appdata.empty()) {
    return CleanPath(platform::JoinPath(appdata, name));
  }
  return CleanPath(platform::JoinPath(platform::DefaultConfigBase(), name));
}

Result<std::string> Path() {
  auto dir = Dir();
  if (!dir) return dir;
  return platform::JoinPath(*dir, kFileName);
}

std::string Encode(const Config& config) {
  std::vector<std::pair<std::string_view, const std::string*>> members;
  if (!config.APIKey.empty()) members.emplace_back(kAPIKeyMember, &config.APIKey);
  if (!config.BaseURL.empty()) members.emplace_back(kBaseURLMember, &config.BaseURL);
  if (members.empty()) return "{}";
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += Quote(members[i].first);
    out += ": ";
    out += Quote(*members[i].second);
  }
  out += "\n}";
  return out;
}

Result<Config> Decode(std::string_view data) {
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Result<Config>::Fail("unexpected end of input");
  }
  if (data.substr(0, 3) == "\xEF\xBB\xBF") {
    return Result<Config>::Fail("a byte order mark at the start is not JSON");
  }
  Config config;
  ConfigReader reader(config);
  const std::string text = ReplaceInvalidUTF8(data);
  if (!nlohmann::json::sax_parse(text, &reader)) return Result<Config>::Fail(reader.error());
  if (!reader.typeError().empty()) return Result<Config>::Fail(reader.typeError());
  return config;
}

namespace {
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 20;
// A save writes its temporary file within milliseconds: one a minute old was cut off.
constexpr std::chrono::seconds kStaleAfter{60};
}  // namespace

Result<Config> Load() {
  auto path = Path();
  if (!path) return path.status();
  // A regular file of modest size only: a FIFO would hang every command, a device or a huge
  // file would exhaust memory.
  auto data = platform::ReadRegularFile(*path, kMaxFileSize);
  if (!data) {
    if (IsNotFound(data.message())) return Config{};
    return Result<Config>::Fail("reading config: " + data.message());
  }
  auto config = Decode(*data);
  if (!config) return config.Wrap("parsing config");
  return config;
}

Status Save(const Config& config) {
  auto dir = Dir();
  if (!dir) return dir.status();
  if (Status s = platform::MakeDirs(*dir, 0755); !s) return s.Wrap("creating config directory");
  // Owner-only and replaced atomically: the file holds the API key, and a crash or a
  // full disk must not leave it truncated.
  const std::string path = platform::JoinPath(*dir, kFileName);
  platform::RemoveStaleTemporaries(path, kStaleAfter);
  return platform::WriteFileAtomic(path, Encode(config), 0600);
}

Status Clear() {
  auto path = Path();
  if (!path) return path.status();
  // Copies of the key from saves that were cut off go with the file.
  platform::RemoveStaleTemporaries(*path, std::chrono::seconds(0));
  if (Status s = platform::Remove(*path); !s && !IsNotFound(s.message())) return s.Wrap("removing config");
  return Status::Ok();
}

Result<std::string> ResolveAPIKey(std::string_view flagValue) {
  if (!flagValue.empty()) return std::string(flagValue);
  if (std::string env = platform::GetenvOr(std::string(APIKeyEnv)); !env.empty()) return env;
  auto config = Load();
  if (!config) return config.status();
  if (!config->APIKey.empty()) return config->APIKey;
  return Result<std::string>::Fail("API key not set. Provide --api-key, set " + std::string(APIKeyEnv) +
                                   ", or run `" + std::string(ProgramName) + " configure --api-key <key>`");
}

std::string ResolveBaseURL(std::string_view flagValue) {
  std::string url(flagValue);
  if (url.empty()) {
    if (auto config = Load(); config.ok()) url = config->BaseURL;
  }
  if (url.empty()) url = DefaultBaseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string MaskKey(std::string_view key) {
  if (key.size() <= 4) return "****";
  return std::string(key.size() - 4, '*') + std::string(key.substr(key.size() - 4));
}

}  // namespace kestro::config
