#include "cmd/root.h"

namespace kestro::cmd {

void addEmails(cli::Command& root) {
  auto& group = root.Sub("emails", "Send, list, and manage emails",
      "Send, list, and manage emails through the Kestro API.\n"
      "\n"
      "Emails are the core resource in Kestro. Send transactional emails, notifications,\n"
      "marketing messages, and more. Each email can include recipients (to, cc, bcc),\n"
      "subject, content (HTML or plain text), attachments, custom headers, tags for\n"
      "tracking, and optional scheduling for later delivery. Emails can use pre-built\n"
      "templates with variable substitution or be composed with custom content.\n"
      "\n"
      "Use \"kestro emails receiving\" subcommands for inbound email management.");
  (void)group;
}

}  // namespace kestro::cmd
