#include "cmd/root.h"

namespace kestro::cmd {

void addSegments(cli::Command& root) {
  auto& group = root.Sub("segments", "Organize contacts into groups",
      "Manage segments \u2014 groups of contacts for targeted communications.\n"
      "\n"
      "Segments replace the deprecated Audiences resource. Use segments to\n"
      "categorize contacts by status, behavior, or custom criteria, enabling\n"
      "targeted broadcasts and communication preferences at scale.");
  (void)group;
}

}  // namespace kestro::cmd
