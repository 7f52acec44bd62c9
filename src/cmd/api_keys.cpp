#include "cmd/root.h"

namespace kestro::cmd {

void addAPIKeys(cli::Command& root) {
  auto& group = root.Sub("api-keys", "Manage API keys",
      "Manage API keys for authenticating with the Kestro API.\n"
      "\n"
      "Each API key is associated with your account and can be granted full access\n"
      "to all resources or restricted to sending emails only. You can also restrict\n"
      "a sending-access key to a specific domain. Use API keys to authenticate\n"
      "your applications and integrations with Kestro.");
  (void)group;
}

}  // namespace kestro::cmd
