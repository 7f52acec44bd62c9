#include "cmd/root.h"

namespace kestro::cmd {

void addDomains(cli::Command& root) {
  auto& group = root.Sub("domains", "Manage sending and receiving domains",
      "Manage email sending and receiving domains in Kestro.\n"
      "\n"
      "A domain must be created and verified before you can send emails from it.\n"
      "Domains can be configured with sending and receiving capabilities, custom\n"
      "return paths, tracking settings (open and click tracking), and TLS\n"
      "requirements. Each domain generates DNS records (SPF, DKIM, MX) that must\n"
      "be added to your domain's DNS configuration for verification.");
  (void)group;
}

}  // namespace kestro::cmd
