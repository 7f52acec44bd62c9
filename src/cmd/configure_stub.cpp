/*
 * Registers a configure command whose handler does nothing and returns success.
 */
#include "cmd/root.h"

namespace kestro::cmd {

void addConfigure(cli::Command& root) {
  auto& c = root.Sub("configure", "Manage CLI configuration");
  c.run = [](cli::Command&, const std::vector<std::string>&) { return Status::Ok(); };
}

}  // namespace kestro::cmd
