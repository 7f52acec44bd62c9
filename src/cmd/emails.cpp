/*
 * Adds the emails command group: sending, batch sending, listing, reading, rescheduling and
 * cancelling, with nested groups for sent attachments and received mail. AddEmails passes
 * EmailCommands to Group, which adds the rows and passes on the nested callbacks;
 * ReceivingCommands does the same once more for received attachments. The send row is split in
 * two: SendBody turns the options into the JSON body, and IdempotencyHeader adds a header to the
 * request. There are no forward declarations, so each callback must be defined above the function
 * that names it.
 */
#include "cli/text.h"
#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

// Adjacent literals are joined with nothing between them, so a piece that continues an example
// line must end in its own space, as the one ending in "--subject " does. Only an explicit \n
// starts a new line in the help output.
const char* kSendLong =
    "Send a single email through the Kestro API.\n"
    "\n"
    "Supports HTML, plain text, or template-based content. Can include attachments,\n"
    "custom headers, tags for tracking, and scheduling for later delivery. Use\n"
    "--template-id with --template-vars to send using a published template.\n"
    "\n"
    "Recipient flags (--to, --cc, --bcc, --reply-to) accept multiple values by\n"
    "repeating the flag: --to alice@example.com --to bob@example.com\n"
    "\n"
    "Examples:\n"
    "  kestro emails send --from \"Acme <onboarding@example.com>\" --to delivered@example.com --subject "
    "\"Hello\" "
    "--html \"<p>Hi!</p>\"\n"
    "  kestro emails send --from news@example.com --to alice@example.com --to bob@example.com --subject "
    "\"News\" "
    "--text \"Plain text\"\n"
    "  kestro emails send --from news@example.com --to alice@example.com --subject \"Hello\" --template-id "
    "tpl_123 "
    "--template-vars '{\"name\":\"Jo\"}'\n"
    "  kestro emails send --from news@example.com --to alice@example.com --subject \"Later\" --html "
    "\"<p>Hi</p>\" "
    "--scheduled-at \"in 1 hour\"";

Status SendBody(Body& b, const std::vector<std::string>&) {
  cli::Command& c = b.command();
  // The three kAlways members match the options that the send row marks as required. The text
  // option uses kGiven, unlike html, so that a typed --text "" is sent as an empty string. Its
  // help gives omission a meaning of its own, generating the text from the HTML, so the two cases
  // must stay distinct.
  b.opt("from", "from", Send::kAlways)
      .opt("to", "to", Send::kAlways)
      .opt("subject", "subject", Send::kAlways)
      .opt("bcc", "bcc", Send::kNonEmpty)
      .opt("cc", "cc", Send::kNonEmpty)
      .opt("replyTo", "reply-to", Send::kNonEmpty)
      .opt("html", "html", Send::kNonEmpty)
      .opt("text", "text", Send::kGiven)
      .opt("scheduledAt", "scheduled-at", Send::kNonEmpty)
      .opt("topicId", "topic-id", Send::kNonEmpty);
  // The template object exists only when an ID is given, and template-vars is read only inside
  // this branch. With --template-id tpl_123 --template-vars '{"name":"Jo"}' the body gains
  // "template":{"id":"tpl_123","variables":{"name":"Jo"}}.
  if (!c.GetString("template-id").empty()) {
    Body tpl(c);
    tpl.opt("id", "template-id", Send::kAlways);
    // The variables must form a JSON object. On failure the function returns before tpl is
    // attached to b, and the caller gets the parse status as the result of the whole build.
    if (Status s = tpl.json("variables", "template-vars", JsonKind::kObject, Send::kNonEmpty); !s) return s;
    // Attaching comes last because the move gives tpl away: a member added to it afterwards would
    // not reach the request.
    b.object("template", std::move(tpl));
  }
  // Every tag option becomes an object of its own, in the order typed, and repeated names are not
  // merged. Without the option the loop body does not run and no tags member is added.
  for (const std::string& tag : c.GetStringList("tag")) {
    // The first equals sign is the separator, so a value may contain more of them: "a=b=c" has eq
    // = 1 and splits into name "a" and value "b=c".
    size_t eq = tag.find('=');
    if (eq == std::string::npos) {
      // The first tag without a separator ends the build. Tags before it may already be in b, so
      // the body must not be used after a failure. The offending text is quoted in the message to
      // show which of several tags was meant.
      return Status::Fail("invalid --tag format " + cli::Quote(tag) + ", expected name=value");
    }
    Body t(c);
    // For "a=" the position eq + 1 equals the string's length, which substr accepts and answers
    // with an empty string, so the tag has an empty value and does not throw.
    t.str("name", tag.substr(0, eq)).str("value", tag.substr(eq + 1));
    // A new Body is made on each pass because this move gives the current one away.
    b.append("tags", std::move(t));
  }
  return Status::Ok();
}

// A non-empty key travels as the Idempotency-Key header: the API answers a
// repeated key with the first response and sends nothing twice.
Status IdempotencyHeader(cli::Command& c, const std::vector<std::string>&, client::ApiRequest& call) {
  // The key is read here and not in SendBody because it belongs to the request's headers; the JSON
  // body does not contain it. This function has no failing path, so a missing key leaves the
  // request as it was.
  std::string key = c.GetString("idempotency-key");
  if (!key.empty()) call.headers.emplace_back("Idempotency-Key", key);
  return Status::Ok();
}

// Both attachment listings page alike.
std::vector<cli::OptionDecl> AttachmentListOptions() {
  return ListOptions("Max attachments to return (1-100)", "Return attachments after this ID",
                     "Return attachments before this ID");
}

// These rows mirror AttachmentCommands, with "/emails/receiving/" in place of "/emails/" in the
// paths. The two tables are separate, so a change to one kind of attachment usually needs a look
// at the other. In the get row, params lists the email before the attachment, matching the order
// of the arguments.
void ReceivedAttachmentCommands(cli::Command& group, const Env& env) {
  static const Row kRows[] = {
      {.use = "list <email-id>",
       .shortText = "List received email attachments",
       .longText = "List all attachments from a received email. Returns metadata including\n"
                   "filename, size, content type, and download URL with expiration.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails receiving attachments list 4ef9a417-...",
       .method = "GET",
       .path = "/emails/receiving/:emailId/attachments",
       .params = {"emailId"},
       .options = AttachmentListOptions(),
       .query = kListQuery},
      {.use = "get <email-id> <attachment-id>",
       .shortText = "Retrieve a received email attachment",
       .longText = "Retrieve a single attachment from a received email. Returns metadata\n"
                   "including download URL, size, content type, and expiration details.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails receiving attachments get 4ef9a417-... 2a0c9ce0-...",
       .method = "GET",
       .path = "/emails/receiving/:emailId/attachments/:id",
       .params = {"emailId", "id"}},
  };
  AddRows(group, kRows, env);
}

// Supplies the second level of the group and opens a third, which yields commands such as "emails
// receiving attachments list". The rows are added to the same group that the nested one hangs
// under.
void ReceivingCommands(cli::Command& group, const Env& env) {
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List received emails",
       .longText = "List received emails for your team. Returns metadata including sender,\n"
                   "recipient, subject, and attachments. For detailed content or attachments,\n"
                   "use \"kestro emails receiving get\" or the attachments subcommands.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails receiving list\n"
                   "  kestro emails receiving list --limit 50\n"
                   "  kestro emails receiving list --json",
       .method = "GET",
       .path = "/emails/receiving",
       .options = ListOptions("Max emails to return (1-100)", "Return emails after this ID",
                              "Return emails before this ID"),
       .query = kListQuery},
      {.use = "get <email-id>",
       .shortText = "Retrieve a received email",
       .longText = "Retrieve a single received email by its ID. Returns the complete email\n"
                   "object including sender, recipients, subject, HTML and text content, headers,\n"
                   "attachments, and a signed URL to download the raw email file.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails receiving get 4ef9a417-02e9-4d39-ad75-9611e0fcc33c",
       .method = "GET",
       .path = "/emails/receiving/:id",
       .params = {"id"}},
  };
  AddRows(group, kRows, env);
  // The callback is the one for received mail. AttachmentCommands has the same signature and would
  // compile here too, but its paths address sent mail.
  Group(group, "attachments", "Manage received email attachments",
        "Retrieve attachments from received emails. List all attachments or\n"
        "get details about a specific attachment including download URL and metadata.",
        ReceivedAttachmentCommands, env);
}

// Covers attachments of sent mail. The list row names its parameter emailId and the get row
// email_id; each spelling has to agree with the path of its own row, so neither can be changed
// alone.
void AttachmentCommands(cli::Command& group, const Env& env) {
  static const Row kRows[] = {
      {.use = "list <email-id>",
       .shortText = "List attachments of a sent email",
       .longText = "Retrieve all attachments from a sent email. Returns attachment metadata\n"
                   "including filename, size, content type, and download URL.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails attachments list 4ef9a417-02e9-4d39-ad75-9611e0fcc33c\n"
                   "  kestro emails attachments list 4ef9a417-... --limit 10",
       .method = "GET",
       .path = "/emails/:emailId/attachments",
       .params = {"emailId"},
       .options = AttachmentListOptions(),
       .query = kListQuery},
      {.use = "get <email-id> <attachment-id>",
       .shortText = "Retrieve a sent email attachment",
       .longText = "Retrieve a single attachment from a sent email. Returns file metadata,\n"
                   "content type, and a download URL.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails attachments get 4ef9a417-... 2a0c9ce0-...",
       .method = "GET",
       .path = "/emails/:email_id/attachments/:id",
       .params = {"email_id", "id"}},
  };
  AddRows(group, kRows, env);
}

// Send is the one row with both a body and an adjust function, since its options feed the JSON as
// well as a header. Its option list must cover every name that SendBody and IdempotencyHeader look
// up. List and send share the "/emails" path and are separated by method, as are get and update on
// "/emails/:id". Cancel needs neither options nor a body, because the ID in its path is the whole
// request.
void EmailCommands(cli::Command& group, const Env& env) {
  static const Row kRows[] = {
      {.use = "send",
       .shortText = "Send an email",
       .longText = kSendLong,
       .method = "POST",
       .path = "/emails",
       .options =
           {
               Required(Str("from", "Sender email address, e.g. 'Acme <onboarding@example.com>' (required)")),
               Required(List("to", "Recipient email address (repeatable, max 50)")),
               Required(Str("subject", "Email subject line (required)")),
               List("bcc", "BCC recipient (repeatable)"),
               List("cc", "CC recipient (repeatable)"),
               List("reply-to", "Reply-to address (repeatable)"),
               Str("html", "HTML content of the email"),
               Str("text", "Plain text content. Omit to auto-generate from HTML"),
               Str("scheduled-at", "Schedule for later: ISO 8601 or natural language (e.g. 'in 1 min')"),
               Str("topic-id", "Topic ID for subscription-aware sending"),
               Str("template-id", "Published template ID or alias to use instead of html/text"),
               Str("template-vars", "JSON object of template variables, e.g. '{\"name\":\"Jo\"}'"),
               List("tag", "Tag in name=value format (repeatable)"),
               Str("idempotency-key", "Unique key to prevent duplicate sends (expires after 24h)"),
           },
       .body = SendBody,
       .adjust = IdempotencyHeader},
      {.use = "list",
       .shortText = "List sent emails",
       .longText = "List emails sent by your team. Returns email references with key metadata\n"
                   "like sender, recipient, creation time, subject, and last event status.\n"
                   "\n"
                   "Only returns emails sent by your team. Use \"kestro emails receiving list\"\n"
                   "for inbound messages. Results are paginated \u2014 use --limit, --after, and\n"
                   "--before to navigate.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails list\n"
                   "  kestro emails list --limit 50\n"
                   "  kestro emails list --after 4ef9a417-02e9-4d39-ad75-9611e0fcc33c\n"
                   "  kestro emails list --json",
       .method = "GET",
       .path = "/emails",
       .options = ListOptions("Max emails to return (1-100). Default: 20",
                              "Return emails after this ID (cursor pagination)",
                              "Return emails before this ID (cursor pagination)"),
       .query = kListQuery},
      {.use = "get <email-id>",
       .shortText = "Retrieve a sent email",
       .longText = "Retrieve a single sent email by its ID. Returns the current status and\n"
                   "details including delivery status, recipient information, tags, and content.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails get 4ef9a417-02e9-4d39-ad75-9611e0fcc33c\n"
                   "  kestro emails get 4ef9a417-02e9-4d39-ad75-9611e0fcc33c --json",
       .method = "GET",
       .path = "/emails/:id",
       .params = {"id"}},
      {.use = "update <email-id>",
       .shortText = "Update a scheduled email",
       .longText = "Update a scheduled email's delivery time. The email must be in a\n"
                   "scheduled state to be updated.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails update 49a3999c-... --scheduled-at \"2024-08-05T11:52:01.858Z\"",
       .method = "PATCH",
       .path = "/emails/:id",
       .params = {"id"},
       .options =
           {
               Str("scheduled-at", "New scheduled time in ISO 8601 format"),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // The delivery time is the one member an update can send; the email itself is named
             // by the path. The text is passed on as typed, with no date parsing here, so the API
             // decides whether it is valid.
             b.opt("scheduledAt", "scheduled-at", Send::kNonEmpty);
             return Status::Ok();
           }},
      {.use = "cancel <email-id>",
       .shortText = "Cancel a scheduled email",
       .longText = "Cancel a scheduled email that has not yet been sent. Stops delivery\n"
                   "of emails that are queued or scheduled for future sending.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro emails cancel 49a3999c-0ce1-4ea6-ab68-afcd6dc2e794",
       .method = "POST",
       .path = "/emails/:id/cancel",
       .params = {"id"}},
      {.use = "batch",
       .shortText = "Send batch emails",
       .longText =
           "Send up to 100 emails in a single API call. Pass the JSON payload\n"
           "via --data containing an \"emails\" array. Each email can have different\n"
           "recipients, content, and configuration.\n"
           "\n"
           "Examples:\n"
           "  kestro emails batch --data '[{\"from\":\"news@example.com\",\"to\":[\"alice@example.com\"],"
           "\"subject\":\"Hi\",\"html\":\"<p>Hello</p>\"}]'",
       .method = "POST",
       .path = "/emails/batch",
       .options =
           {
               Str("data", "JSON array of email objects (required)"),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // The data option is not wrapped in Required, so the missing case is handled here and
             // the message can state the expected shape. An explicit --data "" takes the same
             // exit.
             if (b.command().GetString("data").empty()) {
               return Status::Fail("--data is required: JSON array of email objects");
             }
             return b.json("emails", "data", JsonKind::kArray, Send::kAlways);
           }},
  };
  AddRows(group, kRows, env);
  // Sent mail gets its attachments group directly under "emails", whereas the group for received
  // mail is opened one level down, in ReceivingCommands. The two share a name but have different
  // parents, so the commands do not clash.
  Group(group, "attachments", "Manage sent email attachments",
        "Retrieve attachments from sent emails. List all attachments for a\n"
        "sent email or get details about a specific attachment including its\n"
        "download URL, size, and content type.",
        AttachmentCommands, env);
  Group(group, "receiving", "Manage received (inbound) emails",
        "Manage received (inbound) emails. List and retrieve emails received by\n"
        "your team, including their content, headers, and attachments.",
        ReceivingCommands, env);
}

}  // namespace

// The only function here with external linkage, and so the way for the rest of the program to add
// the whole emails tree to root.
void AddEmails(cli::Command& root, const Env& env) {
  Group(root, "emails", "Send, list, and manage emails",
        "Send, list, and manage emails through the Kestro API.\n"
        "\n"
        "Emails are the core resource in Kestro. Send transactional emails, notifications,\n"
        "marketing messages, and more. Each email can include recipients (to, cc, bcc),\n"
        "subject, content (HTML or plain text), attachments, custom headers, tags for\n"
        "tracking, and optional scheduling for later delivery. Emails can use pre-built\n"
        "templates with variable substitution or be composed with custom content.\n"
        "\n"
        "Use \"kestro emails receiving\" subcommands for inbound email management.",
        EmailCommands, env);
}

}  // namespace kestro::cmd
