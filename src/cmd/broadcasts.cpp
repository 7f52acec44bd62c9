#include "cmd/root.h"

namespace kestro::cmd {

void addBroadcasts(cli::Command& root) {
  auto& group = root.Sub("broadcasts", "Create and send bulk email campaigns",
      "Manage broadcasts \u2014 bulk email messages sent to segments of contacts.\n"
      "\n"
      "Use broadcasts to send newsletters, announcements, or marketing campaigns\n"
      "to multiple recipients at once. Each broadcast can be personalized with\n"
      "contact properties (e.g. {{{FIRST_NAME}}}), scheduled for later delivery,\n"
      "or sent immediately. Broadcasts support HTML, plain text, and template\n"
      "variables like {{{KESTRO_UNSUBSCRIBE_URL}}}.");
  (void)group;
}

}  // namespace kestro::cmd
