#include "cmd/root.h"

namespace kestro::cmd {

void addContacts(cli::Command& root) {
  auto& group = root.Sub("contacts", "Manage contacts, topics, and segment memberships",
      "Manage contacts (email subscribers) in Kestro.\n"
      "\n"
      "Contacts represent individuals in your email lists. Store email addresses,\n"
      "names, subscription status, and custom properties. Use contacts to manage\n"
      "recipients for broadcasts, track engagement, organize contacts into segments,\n"
      "and maintain unsubscribe preferences.\n"
      "\n"
      "Subcommands include managing contact topic subscriptions and segment\n"
      "memberships.");
  (void)group;
}

}  // namespace kestro::cmd
