#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

CommandSpec createCommand() {
  CommandSpec s;
  s.use = "create";
  s.shortText = "Create a new topic";
  s.longText =
      "Create a new email topic for audience segmentation and subscription\n"
      "management. The default subscription cannot be changed after creation.\n"
      "\n"
      "Default subscription:\n"
      "  opt_in  \u2014 contacts must actively subscribe\n"
      "  opt_out \u2014 contacts are subscribed by default\n"
      "\n"
      "Visibility:\n"
      "  public  \u2014 all contacts can see the topic on the unsubscribe page\n"
      "  private \u2014 only opted-in contacts can see it (default)\n"
      "\n"
      "Examples:\n"
      "  kestro topics create --name \"Weekly Newsletter\" --default-subscription opt_in\n"
      "  kestro topics create --name \"Product Updates\" --default-subscription opt_out --visibility public "
      "--description \"New features and announcements\"";
  s.method = "POST";
  s.path = "/topics";
  s.options = {
      Required(Str("name", "Topic name, max 50 characters (required)")),
      Required(Str("default-subscription", "Default subscription: opt_in or opt_out (required)",
                   {"opt_in", "opt_out"})),
      Str("description", "Topic description, max 200 characters"),
      Str("visibility", "Visibility on unsubscribe page: public or private. Default: private",
          {"public", "private"}),
  };
  s.body = [](Body& b, const std::vector<std::string>&) {
    b.opt("name", "name", Send::Always)
        .opt("defaultSubscription", "default-subscription", Send::Always)
        .opt("description", "description", Send::NonEmpty)
        .opt("visibility", "visibility", Send::NonEmpty);
    return Status::Ok();
  };
  return s;
}

// No --default-subscription here: a topic's default is fixed once it exists.
CommandSpec updateCommand() {
  CommandSpec s =
      GetCommand("update <topic-id>", "Update a topic",
                 "Update a topic's name, description, or visibility. The default\n"
                 "subscription cannot be changed after creation.\n"
                 "\n"
                 "Examples:\n"
                 "  kestro topics update b6d24b8e-... --name \"Monthly Newsletter\"\n"
                 "  kestro topics update b6d24b8e-... --visibility public --description \"Updated "
                 "description\"",
                 "/topics/:topicId", {"topicId"});
  s.method = "PATCH";
  s.options = {
      Str("name", "Topic name, max 50 characters"),
      Str("description", "Topic description, max 200 characters"),
      Str("visibility", "Visibility: public or private", {"public", "private"}),
  };
  s.body = [](Body& b, const std::vector<std::string>&) {
    b.opt("name", "name", Send::NonEmpty)
        .opt("description", "description", Send::NonEmpty)
        .opt("visibility", "visibility", Send::NonEmpty);
    return Status::Ok();
  };
  return s;
}

}  // namespace

void addTopics(cli::Command& root) {
  auto& group = Group(root, "topics", "Manage subscription topics",
                      "Manage email topics for subscription management.\n"
                      "\n"
                      "Topics organize contacts into groups for targeted email campaigns and enable\n"
                      "subscription preferences. Each topic has a default subscription preference\n"
                      "(opt_in or opt_out) and a visibility setting that controls how contacts\n"
                      "manage their subscriptions on the unsubscribe page.\n"
                      "\n"
                      "Contacts can opt in or opt out of individual topics. Use topics to let\n"
                      "subscribers control which types of messages they receive.");
  Add(group, ListCommand("list", "List all topics",
                         "List all topics in your account. Returns up to 20 topics by default.\n"
                         "\n"
                         "Examples:\n"
                         "  kestro topics list\n"
                         "  kestro topics list --limit 100\n"
                         "  kestro topics list --json",
                         "/topics",
                         {"Max topics to return (1-100). Default: 20", "Return topics after this ID",
                          "Return topics before this ID"}));
  Add(group, createCommand());
  Add(group, GetCommand("get <topic-id>", "Retrieve a topic",
                        "Retrieve a topic by ID. Returns name, description, default\n"
                        "subscription setting, and visibility status.\n"
                        "\n"
                        "Examples:\n"
                        "  kestro topics get b6d24b8e-af0b-4c3c-be0c-359bbd97381e",
                        "/topics/:topicId", {"topicId"}));
  Add(group, updateCommand());
  Add(group, DeleteCommand("delete <topic-id>", "Delete a topic",
                           "Permanently delete a topic and all associated data.\n"
                           "\n"
                           "Examples:\n"
                           "  kestro topics delete b6d24b8e-af0b-4c3c-be0c-359bbd97381e",
                           "/topics/:topicId", {"topicId"}));
}

}  // namespace kestro::cmd
