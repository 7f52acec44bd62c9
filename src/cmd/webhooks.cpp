/*
 * Describes the webhook commands as a table and hands it on to be turned into subcommands. Each
 * row carries its help text, HTTP method, path and options, and the rows that send data add a
 * function that fills the request body. AddWebhooks gives WebhooksCommands to Group as a callback,
 * and the callback passes the table and the environment to AddRows. A change to a command is
 * therefore mostly a change to its row.
 */
#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

// Used by update alone: create has no --status option.
constexpr std::string_view kStatuses[] = {"enabled", "disabled"};

// Shared by create and update, so both describe --event with the same list. The help texts of
// create and of the group spell the names out again, so a new event has to be added there too.
constexpr std::string_view kEvents[] = {"email.sent",       "email.delivered", "email.delivery_delayed",
                                        "email.complained", "email.bounced",   "email.clicked",
                                        "email.opened",     "email.received"};

void WebhooksCommands(cli::Command& group, const Env& env) {
  // Static storage keeps the rows alive after this function returns. In a path, :webhookId has the
  // same name as the entry in params, and the row's use shows it as <webhook-id>, so rename them
  // together.
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List all webhooks",
       .longText = "List all webhooks including status (enabled/disabled), endpoints,\n"
                   "and subscribed events.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro webhooks list\n"
                   "  kestro webhooks list --json",
       .method = "GET",
       .path = "/webhooks",
       .options = ListOptions("Max webhooks to return (1-100)", "Return webhooks after this ID",
                              "Return webhooks before this ID"),
       .query = kListQuery},
      // "events" is always an array, empty when "--event" was given empty.
      {.use = "create",
       .shortText = "Create a new webhook",
       .longText =
           "Create a webhook to receive real-time notifications. Returns the\n"
           "webhook ID and signing secret for payload verification.\n"
           "\n"
           "Event types: email.sent, email.delivered, email.delivery_delayed,\n"
           "email.complained, email.bounced, email.clicked, email.opened, email.received\n"
           "\n"
           "Examples:\n"
           "  kestro webhooks create --endpoint https://example.com/webhooks --event email.sent --event "
           "email.delivered\n"
           "  kestro webhooks create --endpoint https://example.com/webhooks --event email.bounced",
       .method = "POST",
       .path = "/webhooks",
       .options =
           {
               Required(Str("endpoint", "HTTPS URL to receive webhook events (required)")),
               Required(List("event", "Event type to subscribe to (repeatable, required)", kEvents)),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // The member of the body comes first, the option second: the repeatable --event fills
             // "events".
             b.opt("endpoint", "endpoint", Send::kAlways).opt("events", "event", Send::kAlways);
             // No failure of its own: the options above declare what is required and which event
             // names exist.
             return Status::Ok();
           }},
      {.use = "get <webhook-id>",
       .shortText = "Retrieve a webhook",
       .longText = "Retrieve a webhook including endpoint URL, enabled events, and\n"
                   "signing secret.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro webhooks get 4dd369bc-aa82-4ff3-97de-514ae3000ee0",
       .method = "GET",
       .path = "/webhooks/:webhookId",
       .params = {"webhookId"}},
      {.use = "update <webhook-id>",
       .shortText = "Update a webhook",
       .longText = "Update a webhook's endpoint URL, events, or enabled status.\n"
                   "Only include fields you want to change.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro webhooks update 4dd369bc-... --endpoint https://example.com/new-webhook\n"
                   "  kestro webhooks update 4dd369bc-... --event email.sent --event email.delivered\n"
                   "  kestro webhooks update 4dd369bc-... --status enabled",
       .method = "PATCH",
       .path = "/webhooks/:webhookId",
       .params = {"webhookId"},
       .options =
           {
               Str("endpoint", "New HTTPS URL for webhook events"),
               List("event", "Event type to subscribe to (repeatable, replaces all)", kEvents),
               Str("status", "Webhook status: enabled or disabled", kStatuses),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // A PATCH should carry only what changes, so empty values are left out: with --status
             // enabled alone, the body holds just "status". Unlike in create, an empty --event is
             // not sent as an empty array, so it can't clear the subscribed events.
             b.opt("endpoint", "endpoint", Send::kNonEmpty)
                 .opt("events", "event", Send::kNonEmpty)
                 .opt("status", "status", Send::kNonEmpty);
             return Status::Ok();
           }},
      {.use = "delete <webhook-id>",
       .shortText = "Delete a webhook",
       .longText = "Remove a webhook to stop receiving notifications.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro webhooks delete 4dd369bc-aa82-4ff3-97de-514ae3000ee0",
       .method = "DELETE",
       .path = "/webhooks/:webhookId",
       .params = {"webhookId"}},
  };
  AddRows(group, kRows, env);
}

}  // namespace

void AddWebhooks(cli::Command& root, const Env& env) {
  // The callback is passed by name, not called here, so its parameters must stay as Group expects
  // them.
  Group(root, "webhooks", "Manage webhook endpoints",
        "Manage webhooks for receiving HTTP notifications about email events.\n"
        "\n"
        "Configure webhooks to listen for specific events such as email.sent,\n"
        "email.delivered, email.delivery_delayed, email.complained, email.bounced,\n"
        "email.clicked, email.opened, and email.received. Each webhook gets a\n"
        "signing secret for verifying payloads.",
        WebhooksCommands, env);
}

}  // namespace kestro::cmd
