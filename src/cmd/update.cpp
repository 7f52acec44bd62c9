#include "cmd/root.h"

namespace kestro::cmd {

void addUpdate(cli::Command& root) {
  auto& c = root.Sub("update", "Update to the latest version");
  c.run = [](cli::Command&, const std::vector<std::string>&) { return Status::Ok(); };
}

}  // namespace kestro::cmd
