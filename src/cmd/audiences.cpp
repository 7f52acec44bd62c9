/*
 * Describes the audiences subcommands list, create, get and delete as table rows that pair help
 * text with an HTTP method, a path and options. AddAudiences gives Group the callback
 * AudiencesCommands, which passes the rows and env to AddRows. Only create supplies a body; get
 * and delete identify their audience through the path alone.
 */
#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

void AudiencesCommands(cli::Command& group, const Env& env) {
  // Built once, on the first call, and kept for the rest of the program. For get and delete the
  // entry in .params has to equal the placeholder in .path, here audienceId, while the
  // <audience-id> in .use is the spelling shown to the user.
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List all audiences",
       .longText = "List all audiences. Supports cursor-based pagination.\n"
                   "\n"
                   "Deprecated: Use \"kestro segments list\" instead.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro audiences list\n"
                   "  kestro audiences list --json",
       .method = "GET",
       .path = "/audiences",
       .options = ListOptions("Max audiences to return (1-100)", "Return audiences after this ID",
                              "Return audiences before this ID"),
       .query = kListQuery},
      // The deprecation lives in the help texts only: these commands run like any
      // other and print no warning, so scripts that still use them see no change.
      {.use = "create",
       .shortText = "Create a new audience",
       .longText = "Create a new audience (list of contacts).\n"
                   "\n"
                   "Deprecated: Use \"kestro segments create\" instead.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro audiences create --name \"Registered Users\"",
       .method = "POST",
       .path = "/audiences",
       .options =
           {
               Required(Str("name", "Audience name (required)")),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // The field and the option happen to share one spelling here. The option is marked
             // Required above, which is why kAlways fits: there is no case in which the name
             // should be left out.
             b.opt("name", "name", Send::kAlways);
             return Status::Ok();
           }},
      {.use = "get <audience-id>",
       .shortText = "Retrieve an audience",
       .longText = "Retrieve a single audience by ID.\n"
                   "\n"
                   "Deprecated: Audiences are deprecated in favor of Segments.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro audiences get 78261eea-8f8b-4381-83c6-79fa7120f1cf",
       .method = "GET",
       .path = "/audiences/:audienceId",
       .params = {"audienceId"}},
      {.use = "delete <audience-id>",
       .shortText = "Delete an audience",
       .longText = "Delete an audience and all its associated data.\n"
                   "\n"
                   "Deprecated: Audiences are deprecated in favor of Segments.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro audiences delete 78261eea-8f8b-4381-83c6-79fa7120f1cf",
       .method = "DELETE",
       .path = "/audiences/:audienceId",
       .params = {"audienceId"}},
  };
  // env is used only here and not in the rows, so a later call with another env can share the
  // table built by the first one.
  AddRows(group, kRows, env);
}

}  // namespace

void AddAudiences(cli::Command& root, const Env& env) {
  Group(root, "audiences", "Manage audiences (deprecated \u2014 use segments)",
        "Manage audiences (groups of contacts) in Kestro.\n"
        "\n"
        "DEPRECATED: Audiences are deprecated in favor of Segments. These endpoints\n"
        "still work but will be removed in the future. Use \"kestro segments\" for\n"
        "new integrations.",
        AudiencesCommands, env);
}

}  // namespace kestro::cmd
