#include "cmd/root.h"

namespace kestro::cmd {

void addContactProperties(cli::Command& root) {
  auto& group = root.Sub("contact-properties", "Manage custom contact attributes",
      "Manage contact properties \u2014 custom attributes attached to contacts.\n"
      "\n"
      "Contact properties store additional metadata beyond basic info (name, email).\n"
      "Properties have a type (string or number) and optional fallback values. Use\n"
      "them to segment audiences, personalize communications, and track custom\n"
      "attributes like company name or subscription tier.");
  (void)group;
}

}  // namespace kestro::cmd
