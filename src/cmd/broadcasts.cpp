/*
 * Describes the broadcasts subcommands, from list to send, as table rows that AddBroadcasts brings
 * in through Group and BroadcastsCommands hands to AddRows. Three rows shape a request body:
 * create and update do it in a .body callback that receives the Body, while send uses .adjust to
 * change the request itself, and only when a schedule was typed. Schedule times and contact
 * properties are passed on as text; nothing here parses them.
 */
#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

void BroadcastsCommands(cli::Command& group, const Env& env) {
  // The rows are made on the first call and stay alive until the program ends. The placeholder
  // differs between rows, :id for update and :broadcastId for get, delete and send, so .params
  // must follow the .path of its own row. Renaming one without the other breaks the link between
  // the typed argument and the path.
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List all broadcasts",
       .longText = "List all broadcasts in your account with optional pagination.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro broadcasts list\n"
                   "  kestro broadcasts list --limit 50\n"
                   "  kestro broadcasts list --json",
       .method = "GET",
       .path = "/broadcasts",
       .options = ListOptions("Max broadcasts to return (1-100)", "Return broadcasts after this ID",
                              "Return broadcasts before this ID"),
       .query = kListQuery},
      // "(requires --send)" is the API's rule: a schedule without --send is sent as typed.
      {.use = "create",
       .shortText = "Create a new broadcast",
       .longText = "Create a new broadcast to send to your contacts. Optionally send\n"
                   "immediately with --send or schedule with --scheduled-at (requires --send).\n"
                   "\n"
                   "Personalize with contact properties like {{{FIRST_NAME}}} and include\n"
                   "{{{KESTRO_UNSUBSCRIBE_URL}}} for unsubscribe links.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro broadcasts create --segment-id 78261eea-... --from \"Acme <news@example.com>\" "
                   "--subject \"News\" --html \"<p>Hi {{{FIRST_NAME|there}}}</p>\"\n"
                   "  kestro broadcasts create --segment-id 78261eea-... --from news@example.com "
                   "--subject \"News\" --html \"<p>Hi</p>\" --send\n"
                   "  kestro broadcasts create --segment-id 78261eea-... --from news@example.com "
                   "--subject \"News\" --html \"<p>Hi</p>\" --send --scheduled-at \"in 1 hour\"",
       .method = "POST",
       .path = "/broadcasts",
       .options =
           {
               Required(Str("segment-id", "Target segment ID (required)")),
               Required(Str("from", "Sender email, e.g. 'Acme <news@example.com>' (required)")),
               Required(Str("subject", "Email subject line (required)")),
               Str("html", "HTML content (supports contact properties and template variables)"),
               Str("text", "Plain text content. Omit to auto-generate from HTML"),
               Str("name", "Internal name for the broadcast"),
               Str("topic-id", "Topic ID to scope the broadcast to"),
               List("reply-to", "Reply-to address (repeatable)"),
               Flag("send", "Send immediately after creation (default: false)"),
               Str("scheduled-at", "Schedule time: natural language or ISO 8601 (requires --send)"),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // The mode given to each field follows its option. The three Required ones use
             // kAlways, and most optional ones use kNonEmpty, so an empty value is dropped. The
             // field text uses kGiven instead, because leaving it out has a meaning of its own:
             // the help says that the plain text is then generated from the HTML, so an empty
             // --text must stay distinct from no --text. The flag send also goes by whether it was
             // typed, which keeps it out of the body of a plain create.
             b.opt("segmentId", "segment-id", Send::kAlways)
                 .opt("from", "from", Send::kAlways)
                 .opt("subject", "subject", Send::kAlways)
                 .opt("html", "html", Send::kNonEmpty)
                 .opt("text", "text", Send::kGiven)
                 .opt("name", "name", Send::kNonEmpty)
                 .opt("topicId", "topic-id", Send::kNonEmpty)
                 .opt("replyTo", "reply-to", Send::kNonEmpty)
                 .opt("send", "send", Send::kGiven)
                 .opt("scheduledAt", "scheduled-at", Send::kNonEmpty);
             // Success is returned whatever was combined: neither a missing html and text nor a
             // schedule without --send is examined here, so the answer to such a request comes
             // from the API.
             return Status::Ok();
           }},
      {.use = "get <broadcast-id>",
       .shortText = "Retrieve a broadcast",
       .longText = "Retrieve details about a broadcast including its content, status,\n"
                   "and scheduling information.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro broadcasts get 559ac32e-9ef5-46fb-82a1-b76b840c0f7b",
       .method = "GET",
       .path = "/broadcasts/:broadcastId",
       .params = {"broadcastId"}},
      {.use = "update <broadcast-id>",
       .shortText = "Update a draft broadcast",
       .longText = "Update a broadcast that has not yet been sent. Modify content,\n"
                   "sender, reply-to, target segment, topic, or friendly name.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro broadcasts update 49a3999c-... --subject \"Updated Subject\"\n"
                   "  kestro broadcasts update 49a3999c-... --html \"<p>New content</p>\"",
       .method = "PATCH",
       .path = "/broadcasts/:id",
       .params = {"id"},
       .options =
           {
               Str("segment-id", "Target segment ID"),
               Str("from", "Sender email address"),
               Str("subject", "Email subject line"),
               Str("html", "HTML content"),
               Str("text", "Plain text content"),
               Str("name", "Internal name for the broadcast"),
               Str("topic-id", "Topic ID"),
               List("reply-to", "Reply-to address (repeatable)"),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // This is the field list of create without send and scheduledAt, but nothing is
             // kAlways, since an update should carry only what changes: "update 49a3999c-...
             // --subject "Updated Subject"" sends the subject alone. With kAlways the untyped
             // fields would go along as well. An empty value is dropped for all fields but text,
             // so --name "" leaves the name out of the request, whereas --text "" sends an empty
             // text.
             b.opt("segmentId", "segment-id", Send::kNonEmpty)
                 .opt("from", "from", Send::kNonEmpty)
                 .opt("subject", "subject", Send::kNonEmpty)
                 .opt("html", "html", Send::kNonEmpty)
                 .opt("text", "text", Send::kGiven)
                 .opt("name", "name", Send::kNonEmpty)
                 .opt("topicId", "topic-id", Send::kNonEmpty)
                 .opt("replyTo", "reply-to", Send::kNonEmpty);
             return Status::Ok();
           }},
      {.use = "delete <broadcast-id>",
       .shortText = "Delete a broadcast",
       .longText = "Delete a broadcast. Only draft broadcasts can be deleted. If the\n"
                   "broadcast was scheduled, the delivery will be canceled.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro broadcasts delete 559ac32e-9ef5-46fb-82a1-b76b840c0f7b",
       .method = "DELETE",
       .path = "/broadcasts/:broadcastId",
       .params = {"broadcastId"}},
      // Sent at once unless scheduled: then, and only then, the request carries a body.
      {.use = "send <broadcast-id>",
       .shortText = "Send a broadcast",
       .longText = "Trigger delivery of a previously created broadcast. Optionally\n"
                   "schedule for later using natural language or ISO 8601.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro broadcasts send 49a3999c-0ce1-4ea6-ab68-afcd6dc2e794\n"
                   "  kestro broadcasts send 49a3999c-... --scheduled-at \"in 1 min\"\n"
                   "  kestro broadcasts send 49a3999c-... --scheduled-at \"2024-08-05T11:52:01.858Z\"",
       .method = "POST",
       .path = "/broadcasts/:broadcastId/send",
       .params = {"broadcastId"},
       .options =
           {
               Str("scheduled-at", "Schedule time: natural language or ISO 8601"),
           },
       .adjust =
           [](cli::Command& c, const std::vector<std::string>&, client::ApiRequest& call) {
             // An absent option and an empty one are treated alike. Returning before call.body is
             // touched is what keeps the request without a body for an immediate send; encoding a
             // Body with no fields in it would not be the same thing.
             if (c.GetString("scheduled-at").empty()) return Status::Ok();
             // No Body is handed to an .adjust callback, so one is made over the command, from
             // which opt reads the option by name.
             Body b(c);
             // The value is known to be non-empty after the check above, so kNonEmpty cannot drop
             // it: --scheduled-at "in 1 min" sets scheduledAt to "in 1 min", word for word.
             b.opt("scheduledAt", "scheduled-at", Send::kNonEmpty);
             call.body = b.Encode();
             return Status::Ok();
           }},
  };
  // Called once the table is complete, with env passed along separately because no row or callback
  // refers to it.
  AddRows(group, kRows, env);
}

}  // namespace

void AddBroadcasts(cli::Command& root, const Env& env) {
  Group(root, "broadcasts", "Create and send bulk email campaigns",
        "Manage broadcasts \u2014 bulk email messages sent to segments of contacts.\n"
        "\n"
        "Use broadcasts to send newsletters, announcements, or marketing campaigns\n"
        "to multiple recipients at once. Each broadcast can be personalized with\n"
        "contact properties (e.g. {{{FIRST_NAME}}}), scheduled for later delivery,\n"
        "or sent immediately. Broadcasts support HTML, plain text, and template\n"
        "variables like {{{KESTRO_UNSUBSCRIBE_URL}}}.",
        BroadcastsCommands, env);
}

}  // namespace kestro::cmd
