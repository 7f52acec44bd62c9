// The pipeline's release server: what the updater downloads (latest-version, the release files
// and their checksums), answered to a GET without any key, from --latest-version and
// --release-file or from a --release-dir folder.
#pragma once

#include <string>

#include "server.h"
#include "server_request.h"

namespace kestro::sandbox {

class ReleaseServer {
 public:
  explicit ReleaseServer(const Config& config);

  // Answers a GET of one of its paths; false when the path is none of them.
  bool Serve(const std::string& path, httplib::Response& res) const;

 private:
  // A release folder as `make release` writes it: "latest-version" and each file, read afresh at
  // every request so that a test can change a file between two runs.
  bool FromDir(const std::string& path, httplib::Response& res) const;

  const Config& config_;
  std::string digest_;  // of the release file
};

}  // namespace kestro::sandbox
