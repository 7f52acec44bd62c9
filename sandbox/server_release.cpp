/*
 * Answers the updater's paths from one of two sources: a folder read on each request, or values
 * held in the configuration. Serve chooses the folder whenever one is set and never falls back to
 * the other source. The configuration is kept by reference, so it must outlive the server.
 */
#include "server_release.h"

#include <fstream>
#include <sstream>

#include "api.h"
#include "crypto.h"

namespace kestro::sandbox {

namespace {

// The release files the updater may ask for; both serve the same bytes.
constexpr std::string_view kReleaseNames[] = {"cli-linux-x64", "cli-windows-x64.exe"};

}  // namespace

ReleaseServer::ReleaseServer(const Config& config) : config_(config) {
  // Hashed once here, so the bytes must not change afterwards, or the .sha256 answer would no
  // longer fit them.
  if (config_.releaseBytes) digest_ = Sha256Hex(*config_.releaseBytes);
}

bool ReleaseServer::FromDir(const std::string& path, httplib::Response& res) const {
  std::string name = path.substr(1);
  bool known = name == "latest-version";
  for (std::string_view release : kReleaseNames) {
    for (const char* suffix : {"", ".sha256", ".minisig"})
      known = known || name == std::string(release) + suffix;
  }
  // Only names from the fixed list are joined to the folder, so a path with `..` in it opens
  // nothing.
  if (!known) return false;
  std::ifstream in(config_.releaseDir + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // `in` fails when the file cannot be opened; an empty file sets failbit on `bytes` instead and
  // is still answered with 200.
  if (!in) {
    Answer(res, 404, ErrorBody(404, "not_found", "No such file in the release folder."));
  } else {
    res.status = 200;
    res.set_content(bytes.str(), name == "latest-version" ? "application/json" : "application/octet-stream");
  }
  return true;
}

bool ReleaseServer::Serve(const std::string& path, httplib::Response& res) const {
  if (!config_.releaseDir.empty()) return FromDir(path, res);
  if (path == "/latest-version") {
    if (!config_.latestVersion)
      Answer(res, 404, ErrorBody(404, "not_found", "No latest version is configured (--latest-version)."));
    else
      Answer(res, 200, json({{"version", *config_.latestVersion}}).dump());
    return true;
  }
  for (std::string_view name : kReleaseNames) {
    std::string file = "/" + std::string(name);
    bool checksum = path == file + ".sha256";
    if (path != file && !checksum) continue;
    if (!config_.releaseBytes) {
      Answer(res, 404, ErrorBody(404, "not_found", "No release file is configured (--release-file)."));
    } else if (checksum) {
      res.status = 200;
      // The line layout of sha256sum: digest, two spaces, file name.
      res.set_content(digest_ + "  " + std::string(name) + "\n", "text/plain");
    } else {
      res.status = 200;
      res.set_content(*config_.releaseBytes, "application/octet-stream");
    }
    return true;
  }
  return false;
}

}  // namespace kestro::sandbox
