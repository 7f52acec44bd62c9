#include "cmd/root.h"

namespace kestro::cmd {

void addWebhooks(cli::Command& root) {
  auto& group = root.Sub("webhooks", "Manage webhook endpoints",
      "Manage webhooks for receiving HTTP notifications about email events.\n"
      "\n"
      "Configure webhooks to listen for specific events such as email.sent,\n"
      "email.delivered, email.delivery_delayed, email.complained, email.bounced,\n"
      "email.clicked, email.opened, and email.received. Each webhook gets a\n"
      "signing secret for verifying payloads.");
  (void)group;
}

}  // namespace kestro::cmd
