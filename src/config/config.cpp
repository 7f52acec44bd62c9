#include "config/config.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ascii.h"
#include "json/doc.h"
#include "json/quote.h"
#include "platform/platform.h"

namespace kestro::config {

namespace {

constexpr std::string_view kFileName = "config.json";
constexpr std::string_view kAPIKeyMember = "api_key";
constexpr std::string_view kBaseURLMember = "base_url";

// A JSON string: quote and backslash escaped, control characters as \b \f \n \r \t or
// \u00XX, < > & and U+2028/U+2029 as \u escapes (safe to embed in HTML), every byte
// that is not valid UTF-8 as \ufffd so the file always reads back.
std::string Quote(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, json::InvalidUtf8::kEscape);
  return out;
}

}  // namespace

Result<std::string> Dir(const Variables& variables) {
  const std::string name(kProgramName);
  std::string dir;
  if (std::string appdata = variables("APPDATA").value_or(""); !appdata.empty()) {
    dir = platform::CleanPath(platform::JoinPath(appdata, name));
  } else {
    dir = platform::CleanPath(platform::JoinPath(platform::DefaultConfigBase(variables), name));
  }
  // A relative folder would be found in whatever folder the command runs in: an untrusted
  // checkout could then choose the server that receives the key, or receive the key itself.
  if (!platform::IsAbsolutePath(dir))
    return Result<std::string>::Fail("cannot find the configuration folder: set " +
                                     std::string(platform::HomeVariable()) +
                                     " (or APPDATA) to an absolute path");
  return dir;
}

Result<std::string> Path(const Variables& variables) {
  auto dir = Dir(variables);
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
  // The program's own reader, so that a broken file is described as every other JSON
  // text is, but with lines and columns: this is a file a person edits.
  json::Doc doc;
  if (Status s = json::Read(data, doc, json::Places::kLines); !s) return Result<Config>::Fail(s.message());
  Config config;
  if (doc.kind(0) == json::Doc::Kind::kNull) return config;
  if (doc.kind(0) != json::Doc::Kind::kObject)
    return Result<Config>::Fail(std::string("the file holds ") + json::KindName(doc.kind(0)) +
                                ", not an object");
  // Members in the order of the file, so that of two names differing only in case the
  // later one wins.
  for (json::Doc::Index key = 1; key < doc.end(0); key = doc.end(key + 1)) {
    const std::string_view name = doc.string(key);
    std::string* field = EqualFoldASCII(name, kAPIKeyMember)    ? &config.APIKey
                         : EqualFoldASCII(name, kBaseURLMember) ? &config.BaseURL
                                                                : nullptr;
    if (field == nullptr) continue;
    const json::Doc::Kind kind = doc.kind(key + 1);
    if (kind == json::Doc::Kind::kString) {
      *field = doc.string(key + 1);
    } else if (kind != json::Doc::Kind::kNull) {
      return Result<Config>::Fail("member \"" + std::string(name) + "\" is " + json::KindName(kind) +
                                  ", not a string");
    }
  }
  return config;
}

namespace {
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 20;
// A save writes its temporary file within milliseconds: one a minute old was cut off.
constexpr std::chrono::seconds kStaleAfter{60};
}  // namespace

Result<Config> Load(const Variables& variables) {
  auto path = Path(variables);
  // Without a known folder there is no file to read: a key from the option or the
  // environment still serves.
  if (!path) return Config{};
  // A regular file of modest size only: a FIFO would hang every command, a device or a huge
  // file would exhaust memory.
  auto data = platform::ReadRegularFile(*path, kMaxFileSize);
  if (!data) {
    if (data.kind() == ErrorKind::kNotFound) return Config{};
    return Result<Config>::Fail("reading config: " + data.message());
  }
  auto config = Decode(*data);
  if (!config) return Result<Config>::Fail("parsing config: " + *path + ": " + config.message());
  return config;
}

Status Save(const Variables& variables, const Config& config) {
  auto dir = Dir(variables);
  if (!dir) return dir.status();
  if (Status s = platform::MakeDirs(*dir, 0755); !s) return s.Wrap("creating config directory");
  // Owner-only and replaced atomically: the file holds the API key, and a crash or a
  // full disk must not leave it truncated.
  const std::string path = platform::JoinPath(*dir, kFileName);
  platform::RemoveStaleTemporaries(path, kStaleAfter);
  return platform::WriteFileAtomic(path, Encode(config), 0600);
}

Status Clear(const Variables& variables) {
  auto path = Path(variables);
  if (!path) return path.status();
  // Copies of the key from saves that were cut off go with the file.
  platform::RemoveStaleTemporaries(*path, std::chrono::seconds(0));
  if (Status s = platform::Remove(*path); !s && s.kind() != ErrorKind::kNotFound)
    return s.Wrap("removing config");
  return Status::Ok();
}

Status CheckBaseURL(std::string_view url) {
  // Without a scheme a transport guesses one, and plain http sends the key in the clear.
  std::string_view rest;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.size() >= scheme.size() && EqualFoldASCII(url.substr(0, scheme.size()), scheme)) {
      rest = url.substr(scheme.size());
      break;
    }
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const bool bracketed = !authority.empty() && authority.front() == '[';  // an IPv6 address
  std::string_view host = authority.substr(0, bracketed ? authority.find(']') + 1 : authority.find(':'));
  if (!host.empty() && host != "[]") return Status::Ok();
  std::string quoted;
  json::AppendQuoted(quoted, url, json::InvalidUtf8::kEscape);
  return Status::Fail("invalid base URL " + quoted +
                      ": it must begin with https:// or http:// and name a host, such as " +
                      std::string(kDefaultBaseURL));
}

Result<Settings> Resolve(std::string_view keyOption, std::string_view baseURLOption,
                         const Variables& variables) {
  // The file is read once, and only when an option or the environment leaves a setting open.
  std::optional<Result<Config>> stored;
  auto file = [&]() -> const Result<Config>& {
    if (!stored) stored = Load(variables);
    return *stored;
  };
  Settings settings;
  if (!keyOption.empty()) {
    settings.apiKey = keyOption;
    settings.apiKeySource = Source::kOption;
  } else if (auto env = variables(std::string(kAPIKeyEnv)); env && !env->empty()) {
    settings.apiKey = *env;
    settings.apiKeySource = Source::kEnvironment;
  } else if (!file()) {
    return file().status();
  } else if (!file()->APIKey.empty()) {
    settings.apiKey = file()->APIKey;
    settings.apiKeySource = Source::kFile;
  } else {
    return Result<Settings>::Fail("API key not set. Provide --api-key, set " + std::string(kAPIKeyEnv) +
                                  ", or run `" + std::string(kProgramName) + " configure --api-key <key>`");
  }
  if (!baseURLOption.empty()) {
    settings.baseURL = baseURLOption;
    settings.baseURLSource = Source::kOption;
  } else if (file().ok() && !file()->BaseURL.empty()) {
    settings.baseURL = file()->BaseURL;
    settings.baseURLSource = Source::kFile;
  } else {
    settings.baseURL = kDefaultBaseURL;
    settings.baseURLSource = Source::kDefault;
  }
  if (Status s = CheckBaseURL(settings.baseURL); !s) return s;
  settings.apiKeyShown = MaskKey(settings.apiKey);
  return settings;
}

std::string MaskKey(std::string_view key) {
  if (key.size() <= 4) return "****";
  return std::string(key.size() - 4, '*') + std::string(key.substr(key.size() - 4));
}

}  // namespace kestro::config
