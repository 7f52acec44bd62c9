// The update notice: at most one question to the release server every four
// hours, the answer kept in a small cache file beside the configuration.
#include <chrono>
#include <ostream>

#include "config/config.h"
#include "updater/interface.h"

namespace kestro::updater {

namespace {
constexpr std::int64_t kFreshSeconds = 4 * 60 * 60;
constexpr std::chrono::milliseconds kQueryTimeout{2000};
// The cache holds a time and a version of at most 64 characters: anything larger was not
// written by us, and is not worth reading on every run.
constexpr std::uint64_t kMaxCacheBytes = 64 * 1024;
// A save writes its temporary file within milliseconds: one a minute old was cut off.
constexpr std::chrono::seconds kStaleAfter{60};
}  // namespace

Result<std::string> cacheFilePath(const platform::Variables& variables) {
  auto dir = config::Dir(variables);
  if (!dir) return dir;
  return platform::JoinPath(*dir, "update-check.json");
}

bool IsFresh(const updateCache& cache, const platform::LocalTime& now) {
  if (!cache.LastCheck) return false;
  // Whole seconds first: the times may lie centuries apart.
  const std::int64_t seconds = now.unixSeconds - cache.LastCheck->unixSeconds;
  if (seconds != kFreshSeconds) return seconds < kFreshSeconds;
  return now.nanoseconds < cache.LastCheck->nanoseconds;
}

bool ShouldShowNotice(std::string_view latest, std::string_view running) {
  return !latest.empty() && latest != running && running != "dev";
}

void printNotice(std::ostream& err, std::string_view rootName, std::string_view running,
                 std::string_view latest) {
  err << "\nA new version is available: " << running << " \u2192 " << latest << "\n";
  err << "Run `" << rootName << " update` to update.\n\n";
  err.flush();
}

bool IsExemptCommand(std::string_view commandName) {
  return commandName == "update" || commandName == "version" || commandName == "configure" ||
         commandName == "help";
}

bool IsPlaceholderURL(std::string_view baseURL) {
  return baseURL.size() >= 2 && baseURL.substr(0, 2) == "__";
}

bool shouldSkipCheck(const Env& env) {
  if (env.variable("CI") == "true") return true;
  if (env.variable("NO_UPDATE_CHECK") == "true") return true;
  return IsPlaceholderURL(env.baseURL);
}

Result<std::string> fetchLatestVersion(const Env& env) {
  client::HttpRequest request;
  request.method = "GET";
  request.url = std::string(env.baseURL) + "/latest-version";
  request.timeout = kQueryTimeout;
  auto response = env.perform(request);
  if (!response) return response.status();
  if (response->status != 200) return Result<std::string>::Fail("status " + std::to_string(response->status));
  auto version = DecodeVersionResponse(response->body);
  // Whatever the server names reaches the user's screen: a line break or a megabyte there could
  // forge messages of ours.
  if (version && !IsPlainVersion(*version))
    return Result<std::string>::Fail(
        "the release server's version is not a plain version (at most 64 letters, digits, \".\", \"-\", "
        "\"+\")");
  return version;
}

Result<updateCache> loadCache(const Env& env) {
  auto path = cacheFilePath(env.variable);
  if (!path) return path.status();
  auto data = env.files.readFile(*path, kMaxCacheBytes);
  if (!data) return data.status();
  auto cache = DecodeCache(*data);
  if (cache && !IsPlainVersion(cache->LatestVersion)) return Status::Fail("cached version is not plain");
  return cache;
}

void saveCache(const Env& env, const updateCache& cache) {
  auto data = EncodeCache(cache);
  if (!data) return;
  auto path = cacheFilePath(env.variable);
  if (!path) return;
  (void)env.files.makeDirs(platform::DirName(*path), 0755);
  platform::RemoveStaleTemporaries(*path, kStaleAfter);
  (void)env.files.writeFile(*path, *data, 0644);
}

void CheckForUpdateNotice(std::string_view commandName, std::ostream& err, const Env& env) {
  if (IsExemptCommand(commandName)) return;
  // Nothing in here may ever stop or change the command the user asked for.
  try {
    if (shouldSkipCheck(env)) return;
    if (auto cache = loadCache(env); cache && IsFresh(*cache, env.now())) {
      if (ShouldShowNotice(cache->LatestVersion, env.version)) {
        printNotice(err, config::kProgramName, env.version, cache->LatestVersion);
      }
      return;
    }
    auto latest = fetchLatestVersion(env);
    if (!latest) return;
    saveCache(env, updateCache{env.now(), *latest});
    if (ShouldShowNotice(*latest, env.version)) printNotice(err, config::kProgramName, env.version, *latest);
  } catch (...) {
  }
}

}  // namespace kestro::updater
