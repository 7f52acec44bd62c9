#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

// The deprecation lives in the help texts only: these commands run like any
// other and print no warning, so scripts that still use them see no change.
CommandSpec createCommand() {
  CommandSpec s;
  s.use = "create";
  s.shortText = "Create a new audience";
  s.longText =
      "Create a new audience (list of contacts).\n"
      "\n"
      "Deprecated: Use \"kestro segments create\" instead.\n"
      "\n"
      "Examples:\n"
      "  kestro audiences create --name \"Registered Users\"";
  s.method = "POST";
  s.path = "/audiences";
  s.options = {Required(Str("name", "Audience name (required)"))};
  s.body = [](Body& b, const std::vector<std::string>&) {
    b.opt("name", "name", Send::Always);
    return Status::Ok();
  };
  return s;
}

}  // namespace

void addAudiences(cli::Command& root) {
  auto& group = Group(root, "audiences", "Manage audiences (deprecated \u2014 use segments)",
                      "Manage audiences (groups of contacts) in Kestro.\n"
                      "\n"
                      "DEPRECATED: Audiences are deprecated in favor of Segments. These endpoints\n"
                      "still work but will be removed in the future. Use \"kestro segments\" for\n"
                      "new integrations.");
  Add(group, ListCommand("list", "List all audiences",
                         "List all audiences. Supports cursor-based pagination.\n"
                         "\n"
                         "Deprecated: Use \"kestro segments list\" instead.\n"
                         "\n"
                         "Examples:\n"
                         "  kestro audiences list\n"
                         "  kestro audiences list --json",
                         "/audiences",
                         {"Max audiences to return (1-100)", "Return audiences after this ID",
                          "Return audiences before this ID"}));
  Add(group, createCommand());
  Add(group, GetCommand("get <audience-id>", "Retrieve an audience",
                        "Retrieve a single audience by ID.\n"
                        "\n"
                        "Deprecated: Audiences are deprecated in favor of Segments.\n"
                        "\n"
                        "Examples:\n"
                        "  kestro audiences get 78261eea-8f8b-4381-83c6-79fa7120f1cf",
                        "/audiences/:audienceId", {"audienceId"}));
  Add(group, DeleteCommand("delete <audience-id>", "Delete an audience",
                           "Delete an audience and all its associated data.\n"
                           "\n"
                           "Deprecated: Audiences are deprecated in favor of Segments.\n"
                           "\n"
                           "Examples:\n"
                           "  kestro audiences delete 78261eea-8f8b-4381-83c6-79fa7120f1cf",
                           "/audiences/:audienceId", {"audienceId"}));
}

}  // namespace kestro::cmd
