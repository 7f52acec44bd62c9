// `kestro update`: replace the running executable with the newest release.
//
// Only what the publisher vouched for is installed: the download must match the
// SHA-256 digest published beside it ("<release file>.sha256") and, when the
// build carries a release key, the key's signature ("<release file>.minisig")
// whose trusted comment names this release file and version. All of it is checked
// on the bytes in memory, before anything reaches the disk.
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>

#include "platform/crypto.h"
#include "updater/interface.h"

namespace kestro::updater {

namespace {

constexpr std::chrono::milliseconds kDownloadTimeout{60000};

std::string HumanSize(std::uint64_t bytes) {
  char buf[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return buf;
}

// One line on a terminal, redrawn in place as the download goes on and wiped
// when it ends, so that only the plain progress messages stay on the screen.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& err) : err_(err) {}
  ~ProgressLine() { Clear(); }

  void Show(std::uint64_t received, std::int64_t total) {
    std::string text = "Downloading... " + HumanSize(received);
    if (total > 0) {
      text += " of " + HumanSize(static_cast<std::uint64_t>(total));
      text += " (" + std::to_string(received * 100 / static_cast<std::uint64_t>(total)) + "%)";
    }
    if (text == shown_) return;
    std::string pad = text.size() < shown_.size() ? std::string(shown_.size() - text.size(), ' ') : "";
    err_ << '\r' << text << pad << std::flush;
    shown_ = std::move(text);
  }

  void Clear() {
    if (shown_.empty()) return;
    err_ << '\r' << std::string(shown_.size(), ' ') << '\r' << std::flush;
    shown_.clear();
  }

 private:
  std::ostream& err_;
  std::string shown_;
};

// A small file published beside the release file.
Result<std::string> FetchBeside(const Env& env, const std::string& url, std::string_view what) {
  client::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = kDownloadTimeout;
  auto response = env.perform(request);
  if (!response) return response.status().Wrap("fetching " + std::string(what));
  if (response->status != 200) {
    return Result<std::string>::Fail("fetching " + std::string(what) + ": HTTP " +
                                     std::to_string(response->status));
  }
  return std::move(response->body);
}

// The published digest, then, with a release key, the signature.
Status VerifyDownload(const Env& env, const std::string& downloadURL, std::string_view data,
                      std::string_view version) {
  auto digest = FetchBeside(env, downloadURL + ".sha256", "checksum");
  if (!digest) return digest.status();
  auto expected = ParseDigest(*digest);
  if (!expected) return expected.status();
  std::string actual = Sha256Hex(data);
  if (actual != *expected)
    return Status::Fail("checksum mismatch: expected " + *expected + ", got " + actual);
  if (env.publicKey.empty()) return Status::Ok();
  auto signature = FetchBeside(env, downloadURL + ".minisig", "signature");
  if (!signature) return signature.status();
  return VerifySignature(env.publicKey, data, *signature, ReleaseFileName(), version);
}

// Writes the verified bytes to P.new, made afresh: whatever was left or planted
// under that name (a symbolic link above all) is removed, never written through.
// The file is the owner's alone until it is complete: another user who could open it for
// writing meanwhile could keep the descriptor and rewrite the program after its check. Only
// then does it take P's mode, never writable by group or others.
Status WriteNew(const Env& env, const std::string& path, const std::string& newPath, std::string_view data) {
  auto mode = env.files.fileMode(path);
  if (!mode) return mode.status().Wrap("setting permissions");
  (void)env.files.remove(newPath);
  auto file = env.files.createFile(newPath, 0700);
  if (!file) return file.status().Wrap("creating temp file");
  if (Status s = env.files.writeTo(*file, data); !s) {
    (void)file->Close();
    (void)env.files.remove(newPath);
    return s.Wrap("downloading binary");
  }
  if (Status s = env.files.setMode(*file, *mode & 0755); !s) {
    (void)file->Close();
    (void)env.files.remove(newPath);
    return s.Wrap("setting permissions");
  }
  (void)file->Close();
  return Status::Ok();
}

// Puts P.new in P's place, keeping the old file as P.backup until then.
Status install(const Env& env, const std::string& path, const std::string& newPath,
               const std::string& backupPath) {
  if (env.replaceInPlace) {
    // P keeps its old file until the rename swaps in the new one in a single step, so a run
    // cut short anywhere here leaves a P that works.
    (void)env.files.remove(backupPath);
    if (Status s = env.files.link(path, backupPath); !s) {
      (void)env.files.remove(newPath);
      return s.Wrap("backing up current binary");
    }
    if (Status s = env.files.rename(newPath, path); !s) {
      (void)env.files.remove(backupPath);
      return s.Wrap("installing new binary");
    }
  } else {
    // A running program's file cannot be replaced, only renamed: P is missing between the two
    // renames.
    if (Status s = env.files.rename(path, backupPath); !s) {
      (void)env.files.remove(newPath);
      return s.Wrap("backing up current binary");
    }
    if (Status s = env.files.rename(newPath, path); !s) {
      (void)env.files.rename(backupPath, path);
      return s.Wrap("installing new binary");
    }
  }
  // A system that will not remove a running program's file leaves the backup;
  // the next update replaces it.
  (void)env.files.remove(backupPath);
  return Status::Ok();
}

}  // namespace

std::string ReleaseFileName() {
#if defined(_WIN32)
  const char* os = "windows";
  const char* suffix = ".exe";
#elif defined(__APPLE__)
  const char* os = "darwin";
  const char* suffix = "";
#else
  const char* os = "linux";
  const char* suffix = "";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return std::string("cli-") + os + "-" + arch + suffix;
}

Result<std::string> ParseDigest(std::string_view body) {
  constexpr size_t kHexLen = 64;
  auto malformed = [] { return Result<std::string>::Fail("malformed checksum file"); };
  if (body.size() < kHexLen) return malformed();
  for (size_t i = 0; i < kHexLen; ++i) {
    char c = body[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return malformed();
  }
  if (body.size() > kHexLen) {
    char c = body[kHexLen];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return malformed();
  }
  return std::string(body.substr(0, kHexLen));
}

std::string Sha256Hex(std::string_view data) {
  // An empty digest (the system's hash failed) gives "", which compares unequal to every
  // well-formed digest.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : platform::Sha256(data)) {
    auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

namespace {
Status Install(std::ostream& err, const Env& env) {
  if (IsPlaceholderURL(env.baseURL)) return Status::Fail("update not available in development builds");
  if (Status s = RefuseManagedInstall(env); !s) return s;

  err << "Checking for updates...\n" << std::flush;
  auto latest = fetchLatestVersion(env);
  if (!latest) return latest.status().Wrap("checking for updates");
  if (*latest == env.version) {
    err << "Already up to date.\n" << std::flush;
    return Status::Ok();
  }
  // Never backwards: a server without the signing key could offer an older signed release.
  if (latest->empty()) return Status::Fail("the release server names no version; nothing was changed");
  if (!IsNewerVersion(*latest, env.version)) {
    return Status::Fail("the release server offers " + *latest + ", which is not newer than " +
                        std::string(env.version) + "; nothing was changed");
  }
  // Nothing is downloaded that could not be checked.
  if (auto why = platform::CryptoUnavailable(); !why.empty())
    return Status::Fail("cannot verify an update on this system: " + why);
  err << "Updating " << env.version << " \u2192 " << *latest << "...\n" << std::flush;

  const std::string downloadURL = std::string(env.baseURL) + "/" + ReleaseFileName();
  client::HttpRequest request;
  request.method = "GET";
  request.url = downloadURL;
  request.timeout = kDownloadTimeout;
  ProgressLine progress(env.progressStream ? *env.progressStream : err);
  if (env.progress) {
    request.progress = [&progress](std::uint64_t received, std::int64_t total) {
      progress.Show(received, total);
    };
  }
  auto response = env.perform(request);
  progress.Clear();
  if (!response) return response.status().Wrap("downloading update");
  if (response->status != 200)
    return Status::Fail("download failed: HTTP " + std::to_string(response->status));

  if (Status s = VerifyDownload(env, downloadURL, response->body, *latest); !s)
    return s.Wrap("verifying update");

  auto executable = env.files.executablePath();
  if (!executable) return executable.status().Wrap("finding executable path");
  auto real = env.files.realPath(*executable);
  if (!real) return real.status().Wrap("resolving executable path");
  const std::string path = *real;
  const std::string newPath = path + ".new";
  if (Status s = WriteNew(env, path, newPath, response->body); !s) return s;
  if (Status s = install(env, path, newPath, path + ".backup"); !s) return s;

  saveCache(env, updateCache{env.now(), *latest});
  err << "Updated to " << *latest << ".\n" << std::flush;
  return Status::Ok();
}

}  // namespace

Status Update(std::ostream& err, std::ostream* progress, Env env) {
  env.progressStream = progress;
  return Install(err, env);
}

}  // namespace kestro::updater
