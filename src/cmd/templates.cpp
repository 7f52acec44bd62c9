#include "cmd/root.h"

namespace kestro::cmd {

void addTemplates(cli::Command& root) {
  auto& group = root.Sub("templates", "Create and manage reusable email templates",
      "Manage reusable email templates in Kestro.\n"
      "\n"
      "Templates define email structure, styling, and content placeholders. Create\n"
      "a template with HTML content and optional variables, then publish it to\n"
      "make it available for sending. Templates can include dynamic placeholders\n"
      "({{{VARIABLE_NAME}}}) that are replaced per send.\n"
      "\n"
      "Templates must be published before they can be used with the send email\n"
      "endpoint. Use \"kestro templates publish\" after creating or updating.");
  (void)group;
}

}  // namespace kestro::cmd
