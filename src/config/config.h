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
inline constexpr std::string_view ProgramName = "kestro";
// The environment variable that may hold the API key.
inline constexpr std::string_view APIKeyEnv = "KESTRO_API_KEY";
// The platform's public API endpoint, used when neither option nor file names one.
inline constexpr std::string_view DefaultBaseURL = "https://api.kestro.dev";

// The content of the configuration file. Empty members are left out of the file.
struct Config {
  std::string APIKey;   // "api_key"
  std::string BaseURL;  // "base_url", exactly as the user gave it
};

// The configuration folder, read from the environment on every call:
// $APPDATA/kestro when APPDATA is set and not empty; otherwise
// $XDG_CONFIG_HOME/kestro when that is an absolute path; otherwise ~/.config/kestro.
// Fails, saying to set HOME (or APPDATA), when that folder is not absolute (HOME unknown or
// relative, a relative APPDATA): Load then reads nothing, Save, Clear and Path fail.
Result<std::string> Dir();
// Dir() + "config.json".
Result<std::string> Path();

// Reads the file. A missing file or folder, or an unknown folder (see Dir), gives an empty Config.
// Failures: "reading config: " + cause, "parsing config: " + description.
Result<Config> Load();
// Creates the folder (0755) and replaces the file atomically, owner-only (0600):
// the key is a secret, and a failed write must never leave a truncated file.
Status Save(const Config& config);
// Deletes the file; a missing file is not an error. Fails with "removing config: " + cause.
Status Clear();

// The file's bytes: two-space indent, "api_key" before "base_url", empty members left
// out ("{}" when both are), no line break at the end.
std::string Encode(const Config& config);
// Reads the file's bytes (matching member names without regard to case, ignoring
// other members, the last of duplicates winning, null leaving a field alone).
// Fails with a description of what is wrong, without a prefix.
Result<Config> Decode(std::string_view data);

// How an environment variable is looked up: its value, or nothing when it is not set.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// The option's value if not empty, else $KESTRO_API_KEY (as `getenv` finds it) if not empty,
// else the stored key; Load's error unchanged; else the "API key not set" failure.
Result<std::string> ResolveAPIKey(std::string_view flagValue, const Getenv& getenv = platform::Getenv);
// The option's value if not empty, else the stored base URL (a file that cannot be
// read is passed over), else DefaultBaseURL, as written (client::New drops trailing "/").
// Fails only with CheckBaseURL's error for the URL it picked.
Result<std::string> ResolveBaseURL(std::string_view flagValue);
// A base URL begins with https:// or http:// (any letter case) and names a host; otherwise
// the failure says what a valid one looks like.
Status CheckBaseURL(std::string_view url);

// "****" for keys of at most four bytes; otherwise one "*" per byte but the last four,
// followed by those four.
std::string MaskKey(std::string_view key);

}  // namespace kestro::config
