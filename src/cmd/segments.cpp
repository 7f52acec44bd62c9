/*
 * Describes the `segments` group as a table in which each row joins a subcommand's help to an HTTP
 * method and path, with options, a query or a body where the request needs them. NewRoot calls
 * AddSegments, which hands SegmentsCommands to Group; SegmentsCommands then passes the table and
 * the environment to AddRows. No request is sent from here.
 */
#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

void SegmentsCommands(cli::Command& group, const Env& env) {
  // Built on the first call and shared by later trees in the same process, so no row may take a
  // value from `env`: it would stay that of the first call. The initialisers must keep the member
  // order of Row, and the name in .params must match the one after the colon in .path.
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List all segments",
       .longText = "List all segments in your workspace. Supports pagination.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro segments list\n"
                   "  kestro segments list --limit 50\n"
                   "  kestro segments list --json",
       .method = "GET",
       .path = "/segments",
       .options = ListOptions("Max segments to return (1-100)", "Return segments after this ID",
                              "Return segments before this ID"),
       .query = kListQuery},
      {.use = "create",
       .shortText = "Create a new segment",
       .longText = "Create a new segment for organizing contacts.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro segments create --name \"Registered Users\"",
       .method = "POST",
       .path = "/segments",
       .options =
           {
               Required(Str("name", "Segment name (required)")),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // The member comes first, then the option: `--name "Registered Users"` gives "name"
             // the value "Registered Users".
             b.opt("name", "name", Send::kAlways);
             return Status::Ok();
           }},
      {.use = "get <segment-id>",
       .shortText = "Retrieve a segment",
       .longText = "Retrieve detailed information about a specific segment.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro segments get 78261eea-8f8b-4381-83c6-79fa7120f1cf",
       .method = "GET",
       .path = "/segments/:segmentId",
       .params = {"segmentId"}},
      {.use = "delete <segment-id>",
       .shortText = "Delete a segment",
       .longText = "Permanently remove a segment from your account.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro segments delete 78261eea-8f8b-4381-83c6-79fa7120f1cf",
       .method = "DELETE",
       .path = "/segments/:segmentId",
       .params = {"segmentId"}},
  };
  AddRows(group, kRows, env);
}

}  // namespace

void AddSegments(cli::Command& root, const Env& env) {
  Group(root, "segments", "Organize contacts into groups",
        "Manage segments \u2014 groups of contacts for targeted communications.\n"
        "\n"
        "Segments replace the deprecated Audiences resource. Use segments to\n"
        "categorize contacts by status, behavior, or custom criteria, enabling\n"
        "targeted broadcasts and communication preferences at scale.",
        SegmentsCommands, env);
}

}  // namespace kestro::cmd
