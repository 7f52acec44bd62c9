// The user's stored settings (API key, API base URL) and the rules that pick,
// for each run, which key and base URL to use: option > environment > file > default.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/platform.h"

namespace kestro::config {

// The program's name: the root command, the configuration folder, help and messages use it.
inline constexpr std::string_view kProgramName = "kestro";
// The environment variable that may hold the API key.
inline constexpr std::string_view kAPIKeyEnv = "KESTRO_API_KEY";
// The platform's public API endpoint, used when neither option nor file names one.
inline constexpr std::string_view kDefaultBaseURL = "https://api.kestro.dev";

// The content of the configuration file. Empty members are left out of the file.
struct Config {
  std::string APIKey;   // "api_key"
  std::string BaseURL;  // "base_url", exactly as the user gave it
};

// How the environment's variables are looked up: the caller's, never the process's own.
using Variables = platform::Variables;

// The configuration folder, as the variables name it:
// $APPDATA/kestro when APPDATA is set and not empty; otherwise
// $XDG_CONFIG_HOME/kestro when that is an absolute path; otherwise ~/.config/kestro.
// Fails, saying to set HOME (or APPDATA), when that folder is not absolute (HOME unknown or
// relative, a relative APPDATA): Load then reads nothing, Save, Clear and Path fail.
Result<std::string> Dir(const Variables& variables);
// Dir() + "config.json".
Result<std::string> Path(const Variables& variables);

// Reads the file. A missing file or folder, or an unknown folder (see Dir), gives an empty Config.
// Failures: "reading config: " + cause, "parsing config: " + description.
Result<Config> Load(const Variables& variables);
// Creates the folder (0755) and replaces the file atomically, owner-only (0600):
// the key is a secret, and a failed write must never leave a truncated file.
Status Save(const Variables& variables, const Config& config);
// Deletes the file; a missing file is not an error. Fails with "removing config: " + cause.
Status Clear(const Variables& variables);

// The file's bytes: two-space indent, "api_key" before "base_url", empty members left
// out ("{}" when both are), no line break at the end.
std::string Encode(const Config& config);
// Reads the file's bytes (matching member names without regard to case, ignoring
// other members, the last of duplicates winning, null leaving a field alone).
// Fails with a description of what is wrong, without a prefix.
Result<Config> Decode(std::string_view data);

// Where a setting of the run came from.
enum class Source { kOption, kEnvironment, kFile, kDefault };

// The key and base URL of one run.
struct Settings {
  std::string apiKey;
  std::string apiKeyShown;  // MaskKey(apiKey): how the key appears wherever text shows it
  Source apiKeySource = Source::kDefault;
  std::string baseURL;  // as written (client::New drops trailing "/")
  Source baseURLSource = Source::kDefault;
};

// Resolves both settings, reading the file at most once and only when an option does not decide:
// the key is the option's value if not empty, else $KESTRO_API_KEY if not empty, else the stored
// key; a file that cannot be read fails with Load's error, no key at all with "API key not set".
// The base URL is the option's value if not empty, else the stored one (a file that cannot be
// read is passed over), else kDefaultBaseURL; it fails only with CheckBaseURL's error.
Result<Settings> Resolve(std::string_view keyOption, std::string_view baseURLOption,
                         const Variables& variables);
// A base URL begins with https:// or http:// (any letter case) and names a host; otherwise
// the failure says what a valid one looks like.
Status CheckBaseURL(std::string_view url);

// "****" for keys of at most four bytes; otherwise one "*" per byte but the last four,
// followed by those four.
std::string MaskKey(std::string_view key);

}  // namespace kestro::config
