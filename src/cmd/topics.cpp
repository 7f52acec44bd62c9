/*
 * Describes the `topics` group as a table of requests for listing, creating, reading, changing and
 * deleting topics. AddTopics hands TopicsCommands to Group, and TopicsCommands passes the table
 * with the environment to AddRows. Create and update each have a small builder that copies option
 * values into the request body. The two word lists below are shared with the options that accept
 * them, so the help and the builders must stay in step with them.
 */
#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

// Used by create alone. The words go into the request as typed, so they must be spelled as the API
// expects them, with an underscore, although the option name itself has a hyphen.
constexpr std::string_view kSubscriptions[] = {"opt_in", "opt_out"};
// One list for both create and update, so that the two commands cannot come to accept different
// words. At namespace scope it lives as long as the static table that refers to it.
constexpr std::string_view kVisibilities[] = {"public", "private"};

void TopicsCommands(cli::Command& group, const Env& env) {
  // The array takes its size from its rows, so a new subcommand needs no count changed. Its
  // initialisers must follow the member order of Row: .params before .options, .options before
  // .query or .body.
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List all topics",
       .longText = "List all topics in your account. Returns up to 20 topics by default.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro topics list\n"
                   "  kestro topics list --limit 100\n"
                   "  kestro topics list --json",
       .method = "GET",
       .path = "/topics",
       .options = ListOptions("Max topics to return (1-100). Default: 20", "Return topics after this ID",
                              "Return topics before this ID"),
       .query = kListQuery},
      {.use = "create",
       .shortText = "Create a new topic",
       .longText = "Create a new email topic for audience segmentation and subscription\n"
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
                   "  kestro topics create --name \"Product Updates\" --default-subscription opt_out "
                   "--visibility public "
                   "--description \"New features and announcements\"",
       .method = "POST",
       .path = "/topics",
       .options =
           {
               Required(Str("name", "Topic name, max 50 characters (required)")),
               Required(Str("default-subscription", "Default subscription: opt_in or opt_out (required)",
                            kSubscriptions)),
               Str("description", "Topic description, max 200 characters"),
               Str("visibility", "Visibility on unsubscribe page: public or private. Default: private",
                   kVisibilities),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // The two required options are sent in any case, the other two only when they hold
             // something. `--name "Weekly Newsletter" --default-subscription opt_in` gives name
             // and defaultSubscription and no visibility: the default of private named in the help
             // is not written into the request here.
             b.opt("name", "name", Send::kAlways)
                 .opt("defaultSubscription", "default-subscription", Send::kAlways)
                 .opt("description", "description", Send::kNonEmpty)
                 .opt("visibility", "visibility", Send::kNonEmpty);
             // The chain of opt calls yields the body and not a status, so success is stated
             // separately.
             return Status::Ok();
           }},
      {.use = "get <topic-id>",
       .shortText = "Retrieve a topic",
       .longText = "Retrieve a topic by ID. Returns name, description, default\n"
                   "subscription setting, and visibility status.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro topics get b6d24b8e-af0b-4c3c-be0c-359bbd97381e",
       .method = "GET",
       .path = "/topics/:topicId",
       .params = {"topicId"}},
      // No --default-subscription here: a topic's default is fixed once it exists.
      {.use = "update <topic-id>",
       .shortText = "Update a topic",
       .longText = "Update a topic's name, description, or visibility. The default\n"
                   "subscription cannot be changed after creation.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro topics update b6d24b8e-... --name \"Monthly Newsletter\"\n"
                   "  kestro topics update b6d24b8e-... --visibility public --description \"Updated "
                   "description\"",
       .method = "PATCH",
       .path = "/topics/:topicId",
       .params = {"topicId"},
       .options =
           {
               Str("name", "Topic name, max 50 characters"),
               Str("description", "Topic description, max 200 characters"),
               Str("visibility", "Visibility: public or private", kVisibilities),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // What is not given must be left out, or changing one field would overwrite the
             // others with empty text. `--visibility public` alone gives a body with just
             // visibility. An empty `--description ""` is left out too, so it does not clear the
             // description.
             b.opt("name", "name", Send::kNonEmpty)
                 .opt("description", "description", Send::kNonEmpty)
                 .opt("visibility", "visibility", Send::kNonEmpty);
             // Also reached when no option was given: the builder then adds no member and still
             // reports success.
             return Status::Ok();
           }},
      {.use = "delete <topic-id>",
       .shortText = "Delete a topic",
       .longText = "Permanently delete a topic and all associated data.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro topics delete b6d24b8e-af0b-4c3c-be0c-359bbd97381e",
       .method = "DELETE",
       .path = "/topics/:topicId",
       .params = {"topicId"}},
  };
  AddRows(group, kRows, env);
}

}  // namespace

void AddTopics(cli::Command& root, const Env& env) {
  Group(root, "topics", "Manage subscription topics",
        "Manage email topics for subscription management.\n"
        "\n"
        "Topics organize contacts into groups for targeted email campaigns and enable\n"
        "subscription preferences. Each topic has a default subscription preference\n"
        "(opt_in or opt_out) and a visibility setting that controls how contacts\n"
        "manage their subscriptions on the unsubscribe page.\n"
        "\n"
        "Contacts can opt in or opt out of individual topics. Use topics to let\n"
        "subscribers control which types of messages they receive.",
        TopicsCommands, env);
}

}  // namespace kestro::cmd
