// The updater's interface: the Env its two entry points (updater.h) run in, which the command
// layer fills, and the steps they are made of, which its tests call one by one. Everything the
// steps touch in the outside world (environment, clock, network, files) comes in through `Env`,
// so a test can replace any of it, and make any single step fail.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "client/transport.h"
#include "error.h"
#include "platform/platform.h"
#include "updater/updater.h"
#include "version/version.h"

namespace kestro::updater {

// The file operations of the self-update and the cache, by default the platform's.
struct FileOps {
  // The cache, dpkg's list and the installer's marker are read as the configuration file is: a
  // regular file of bounded size, never waited on. The cache is replaced atomically and never
  // written through a link.
  std::function<Result<std::string>(const std::string&, std::uint64_t)> readFile = platform::ReadRegularFile;
  std::function<Status(const std::string&, unsigned)> makeDirs = platform::MakeDirs;
  std::function<Status(const std::string&, std::string_view, unsigned)> writeFile = platform::WriteFileAtomic;
  std::function<Result<std::string>()> executablePath = platform::ExecutablePath;
  std::function<Result<std::string>(const std::string&)> realPath = platform::RealPath;
  std::function<Result<platform::File>(const std::string&, unsigned)> createFile = platform::File::CreateNew;
  // Writes and waits for the disk: the file is renamed into the program's place next, and a
  // power cut must not leave an empty program there.
  std::function<Status(platform::File&, std::string_view)> writeTo = [](platform::File& f,
                                                                        std::string_view d) {
    Status s = f.Write(d);
    return s ? f.Sync() : s;
  };
  // The permission bits of the program being replaced, which the new one takes on.
  std::function<Result<unsigned>(const std::string&)> fileMode = platform::FileMode;
  // Through the descriptor that wrote the file, so that no other file can take its place.
  std::function<Status(platform::File&, unsigned)> setMode = [](platform::File& f, unsigned mode) {
    return f.SetMode(mode);
  };
  std::function<Status(const std::string&, const std::string&)> link = platform::Link;
  std::function<Status(const std::string&, const std::string&)> rename = platform::Rename;
  std::function<Status(const std::string&)> remove = platform::Remove;
};

// The cache file's path: "update-check.json" in the configuration folder the variables name.
Result<std::string> cacheFilePath(const platform::Variables& variables);

struct Env {
  std::string_view baseURL = releaseBaseURL;
  std::string_view publicKey = releasePublicKey;
  std::string_view version = version::Version;
  // The outside world as the command layer hands it over; until then, none: no variable set,
  // the clock at the epoch, no network.
  platform::Variables variable = [](const std::string&) { return std::optional<std::string>(); };
  std::function<platform::LocalTime()> now = [] { return platform::LocalTime{}; };
  std::function<Result<client::HttpResponse>(const client::HttpRequest&)> perform =
      [](const client::HttpRequest&) { return Result<client::HttpResponse>::Fail("no network"); };
  FileOps files;
  // Whether the download may draw a progress line (standard error is a terminal).
  bool progress = false;
  // Where the progress line is drawn, when not on the messages' stream: its carriage returns
  // must reach the terminal as they are.
  std::ostream* progressStream = nullptr;

  // Every request through `perform` tells `trace` of its hops.
  void Trace(client::TraceSink trace) {
    if (!trace) return;
    perform = [inner = std::move(perform), trace = std::move(trace)](const client::HttpRequest& request) {
      client::HttpRequest traced = request;
      traced.trace = trace;
      return inner(traced);
    };
  }
  // Whether a file can be renamed over the running program's file. POSIX can, so the
  // old file is kept as a second name and the new one renamed over it: the program's
  // path never goes missing. Windows cannot, so the old file is renamed aside first.
#ifdef _WIN32
  bool replaceInPlace = false;
#else
  bool replaceInPlace = true;
#endif
};

// A point in time in RFC 3339 form, in the offset it carries ("Z" for zero), the
// fraction of a second with its trailing zeros dropped. Fails outside years 0-9999.
Result<std::string> FormatRFC3339(const platform::LocalTime& t);
// The reverse; the offset read is kept in utc_offset_seconds.
Result<platform::LocalTime> ParseRFC3339(std::string_view text);

struct updateCache {
  std::optional<platform::LocalTime> LastCheck;  // absent: never checked
  std::string LatestVersion;
};
// One compact JSON object, "last_check" before "latest_version".
Result<std::string> EncodeCache(const updateCache& cache);
// Member names match without regard to case; other members are ignored.
Result<updateCache> DecodeCache(std::string_view data);
// The "version" member of the release server's answer, empty when absent.
Result<std::string> DecodeVersionResponse(std::string_view body);

// Fresh while less than four hours have passed since LastCheck; a time in the
// future is fresh too, and a record without a time never is.
bool IsFresh(const updateCache& cache, const platform::LocalTime& now);
// At most 64 characters, each a digit, a letter, ".", "-" or "+": what the release server may
// name as its version (empty included). Anything else is refused as a failed query.
bool IsPlainVersion(std::string_view version);
// Whether `offered` is a semantic version that ranks above `running` (a pre-release below its
// release, build metadata ignored). False when either is not a semantic version.
bool IsNewerVersion(std::string_view offered, std::string_view running);
// Whether the notice names `latest`, given the running version.
bool ShouldShowNotice(std::string_view latest, std::string_view running);
void printNotice(std::ostream& err, std::string_view rootName, std::string_view running,
                 std::string_view latest);
bool IsExemptCommand(std::string_view commandName);
bool IsPlaceholderURL(std::string_view baseURL);
bool shouldSkipCheck(const Env& env);

Result<std::string> fetchLatestVersion(const Env& env);
Result<updateCache> loadCache(const Env& env);
void saveCache(const Env& env, const updateCache& cache);

// "cli-<os>-<arch>", with ".exe" on Windows.
std::string ReleaseFileName();
// The digest in a "<name>.sha256" file: 64 lower-case hex digits, optionally
// followed by white space and a file name.
Result<std::string> ParseDigest(std::string_view body);
std::string Sha256Hex(std::string_view data);

// A minisign public key: its 8-byte id and 32-byte Ed25519 key.
struct MinisignKey {
  std::string id;
  std::string key;
};
// The base64 line of a minisign public key.
Result<MinisignKey> ParsePublicKey(std::string_view text);
struct MinisignSignature {
  std::string algorithm;  // "ED": over the file's BLAKE2b-512 digest; "Ed": over the file
  std::string keyId;
  std::string signature;
  std::string trustedComment;
  std::string globalSignature;  // over signature + trustedComment
};
// The four lines of a ".minisig" file.
Result<MinisignSignature> ParseSignature(std::string_view text);
// Whether `signatureFile` is the release key's signature of `data`, and its trusted
// comment names the release file and the version (the words "file:<name>" and
// "version:<version>").
Status VerifySignature(std::string_view publicKey, std::string_view data, std::string_view signatureFile,
                       std::string_view fileName, std::string_view version);
// Fails, naming the command to run instead, when a package manager installed the running
// program: dpkg lists it for the package kestro (in $DPKG_ADMINDIR, as for dpkg itself, else
// /var/lib/dpkg), or the Windows installer left its marker beside it.
Status RefuseManagedInstall(const Env& env);

}  // namespace kestro::updater
