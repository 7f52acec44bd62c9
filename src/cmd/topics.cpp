#include "cmd/root.h"

namespace kestro::cmd {

void addTopics(cli::Command& root) {
  auto& group = root.Sub("topics", "Manage subscription topics",
      "Manage email topics for subscription management.\n"
      "\n"
      "Topics organize contacts into groups for targeted email campaigns and enable\n"
      "subscription preferences. Each topic has a default subscription preference\n"
      "(opt_in or opt_out) and a visibility setting that controls how contacts\n"
      "manage their subscriptions on the unsubscribe page.\n"
      "\n"
      "Contacts can opt in or opt out of individual topics. Use topics to let\n"
      "subscribers control which types of messages they receive.");
  (void)group;
}

}  // namespace kestro::cmd
