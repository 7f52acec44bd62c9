#include "cmd/root.h"

namespace kestro::cmd {

void addAudiences(cli::Command& root) {
  auto& group = root.Sub("audiences", "Manage audiences (deprecated \u2014 use segments)",
      "Manage audiences (groups of contacts) in Kestro.\n"
      "\n"
      "DEPRECATED: Audiences are deprecated in favor of Segments. These endpoints\n"
      "still work but will be removed in the future. Use \"kestro segments\" for\n"
      "new integrations.");
  (void)group;
}

}  // namespace kestro::cmd
