#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

CommandSpec createCommand() {
  CommandSpec s;
  s.use = "create";
  s.shortText = "Create a new segment";
  s.longText =
      "Create a new segment for organizing contacts.\n"
      "\n"
      "Examples:\n"
      "  kestro segments create --name \"Registered Users\"";
  s.method = "POST";
  s.path = "/segments";
  s.options = {Required(Str("name", "Segment name (required)"))};
  s.body = [](Body& b, const std::vector<std::string>&) {
    b.opt("name", "name", Send::Always);
    return Status::Ok();
  };
  return s;
}

}  // namespace

void addSegments(cli::Command& root) {
  auto& group = Group(root, "segments", "Organize contacts into groups",
                      "Manage segments \u2014 groups of contacts for targeted communications.\n"
                      "\n"
                      "Segments replace the deprecated Audiences resource. Use segments to\n"
                      "categorize contacts by status, behavior, or custom criteria, enabling\n"
                      "targeted broadcasts and communication preferences at scale.");
  Add(group, ListCommand("list", "List all segments",
                         "List all segments in your workspace. Supports pagination.\n"
                         "\n"
                         "Examples:\n"
                         "  kestro segments list\n"
                         "  kestro segments list --limit 50\n"
                         "  kestro segments list --json",
                         "/segments",
                         {"Max segments to return (1-100)", "Return segments after this ID",
                          "Return segments before this ID"}));
  Add(group, createCommand());
  Add(group, GetCommand("get <segment-id>", "Retrieve a segment",
                        "Retrieve detailed information about a specific segment.\n"
                        "\n"
                        "Examples:\n"
                        "  kestro segments get 78261eea-8f8b-4381-83c6-79fa7120f1cf",
                        "/segments/:segmentId", {"segmentId"}));
  Add(group, DeleteCommand("delete <segment-id>", "Delete a segment",
                           "Permanently remove a segment from your account.\n"
                           "\n"
                           "Examples:\n"
                           "  kestro segments delete 78261eea-8f8b-4381-83c6-79fa7120f1cf",
                           "/segments/:segmentId", {"segmentId"}));
}

}  // namespace kestro::cmd
