/*
 * Adds the contacts command group together with its nested topics and segments groups. AddContacts
 * passes ContactCommands to Group, and that function adds the contact rows and then passes the two
 * nested callbacks to further Group calls. ContactMember decides whether an argument is an address
 * or an ID, and the two update bodies and the delete adjuster rely on its answer. ContactDetails
 * fills the body members that create and update have in common. Where a row's fixed path does not
 * fit the argument, its adjust function rewrites the request.
 */
#include <string_view>

#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

// A contact is named by its ID or by its e-mail address in the same argument:
// an at sign anywhere makes it an address. Nothing else is tested, so the API
// judges malformed addresses and IDs. Returns the body member that names it.
std::string_view ContactMember(std::string_view reference) {
  return reference.find('@') != std::string_view::npos ? "email" : "id";
}

// Create and update both show this text, so the two help pages cannot drift apart.
const char* kPropertiesHelp = "JSON object of custom property key/value pairs";

// The members create and update share, after the ones naming the contact.
Status ContactDetails(Body& b) {
  // The unsubscribed flag uses kGiven so that a typed --unsubscribed=false reaches the API as
  // false. When the flag is not typed the member stays out, and an update that only changes a name
  // does not touch the subscription status.
  b.opt("firstName", "first-name", Send::kNonEmpty)
      .opt("lastName", "last-name", Send::kNonEmpty)
      .opt("unsubscribed", "unsubscribed", Send::kGiven);
  // Parsing the properties is the one step here that can fail, and its status becomes the result.
  // The members above are already in the body by then, so callers must pass the failure on and not
  // use the body.
  return b.json("properties", "properties", JsonKind::kObject, Send::kNonEmpty);
}

// The two rows name their path parameter differently, contact_id and id. That works because each
// name only has to agree between path and params within its own row. List needs the contact in the
// path alone, while update also writes it into the body.
void ContactTopicCommands(cli::Command& group, const Env& env) {
  static const Row kRows[] = {
      {.use = "list <contact-id-or-email>",
       .shortText = "List a contact's topic subscriptions",
       .longText = "List all topic subscriptions for a contact, including subscription\n"
                   "status (opt_in or opt_out).\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contacts topics list e169aa45-...\n"
                   "  kestro contacts topics list jane@example.com",
       .method = "GET",
       .path = "/contacts/:contact_id/topics",
       .params = {"contact_id"},
       .options = ListOptions("Max topics to return (1-100)", "Return topics after this ID",
                              "Return topics before this ID"),
       .query = kListQuery},
      {.use = "update <contact-id-or-email>",
       .shortText = "Update a contact's topic subscriptions",
       .longText = "Update topic subscriptions for a contact. Pass a JSON array of topic\n"
                   "subscription objects, each with \"id\" and \"subscription\" (opt_in or opt_out).\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contacts topics update e169aa45-... --topics "
                   "'[{\"id\":\"topic-id\",\"subscription\":\"opt_out\"}]'",
       .method = "PATCH",
       .path = "/contacts/:id/topics",
       .params = {"id"},
       .options =
           {
               Str("topics", "JSON array of {id, subscription} objects (required)"),
           },
       .body =
           [](Body& b, const std::vector<std::string>& args) {
             // The topics option is not wrapped in Required, so its absence is caught here, with a
             // message that shows the expected shape. An explicit --topics "" is refused the same
             // way.
             if (b.command().GetString("topics").empty()) {
               return Status::Fail("--topics is required: JSON array of {id, subscription} objects");
             }
             // A value that cannot be used as a JSON array ends the build here, before the contact
             // is added. Status tests as true on success, hence the negation.
             if (Status st = b.json("topics", "topics", JsonKind::kArray, Send::kAlways); !st) return st;
             b.str(ContactMember(args[0]), args[0]);
             return Status::Ok();
           }},
  };
  AddRows(group, kRows, env);
}

// Add and remove use the same path and differ only in the method, POST against DELETE. Neither has
// a body, because both IDs travel in the path. Their params list the contact first and the segment
// second, in the order of the arguments shown in use; changing one order without the other would
// swap the two IDs.
void ContactSegmentCommands(cli::Command& group, const Env& env) {
  static const Row kRows[] = {
      {.use = "list <contact-id-or-email>",
       .shortText = "List a contact's segments",
       .longText = "List all segments a contact belongs to.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contacts segments list e169aa45-...\n"
                   "  kestro contacts segments list jane@example.com",
       .method = "GET",
       .path = "/contacts/:id/segments",
       .params = {"id"},
       .options = ListOptions("Max segments to return (1-100)", "Return segments after this ID",
                              "Return segments before this ID"),
       .query = kListQuery},
      {.use = "add <contact-id-or-email> <segment-id>",
       .shortText = "Add a contact to a segment",
       .longText = "Add a contact to a segment for targeted communications.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contacts segments add e169aa45-... 78261eea-...\n"
                   "  kestro contacts segments add jane@example.com 78261eea-...",
       .method = "POST",
       .path = "/contacts/:contactId/segments/:segmentId",
       .params = {"contactId", "segmentId"}},
      {.use = "remove <contact-id-or-email> <segment-id>",
       .shortText = "Remove a contact from a segment",
       .longText = "Remove a contact from a segment.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contacts segments remove e169aa45-... 78261eea-...\n"
                   "  kestro contacts segments remove jane@example.com 78261eea-...",
       .method = "DELETE",
       .path = "/contacts/:contactId/segments/:segmentId",
       .params = {"contactId", "segmentId"}},
  };
  AddRows(group, kRows, env);
}

// Create and update end in the same ContactDetails call, so both rows must declare the four
// options it reads: first-name, last-name, unsubscribed and properties. A new shared member needs
// its option in both tables. The nested groups are attached to this group, which gives commands
// such as "contacts topics list".
void ContactCommands(cli::Command& group, const Env& env) {
  static const Row kRows[] = {
      {.use = "create",
       .shortText = "Create a new contact",
       .longText = "Create a new contact. Contacts represent email subscribers that can\n"
                   "receive broadcasts and campaigns. Optionally assign to segments and topic\n"
                   "subscriptions.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contacts create --email jane@example.com\n"
                   "  kestro contacts create --email jane@example.com --first-name Jane --last-name Doe\n"
                   "  kestro contacts create --email jane@example.com --unsubscribed",
       .method = "POST",
       .path = "/contacts",
       .options =
           {
               Required(Str("email", "Contact email address (required)")),
               Str("first-name", "Contact first name"),
               Str("last-name", "Contact last name"),
               Flag("unsubscribed", "Set contact as globally unsubscribed"),
               Str("properties", kPropertiesHelp),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // The address is sent whatever its value. It is the member that identifies a new
             // contact, so create does not go through ContactMember as update does.
             b.opt("email", "email", Send::kAlways);
             return ContactDetails(b);
           }},
      // A segment ID, even an empty one, selects the segment's own listing.
      {.use = "list [segment-id]",
       .shortText = "List contacts",
       .longText = "List all contacts, optionally filtered by segment. If a segment ID is\n"
                   "provided, only contacts in that segment are returned.\n"
                   "\n"
                   "Supports cursor-based pagination. If no limit is specified, all contacts\n"
                   "are returned in a single response.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contacts list\n"
                   "  kestro contacts list 78261eea-8f8b-4381-83c6-79fa7120f1cf\n"
                   "  kestro contacts list --limit 50\n"
                   "  kestro contacts list --json",
       .method = "GET",
       .path = "/contacts",
       .args = cli::ArgCheck::AtMost(1),
       .options = ListOptions("Max contacts to return (1-100)", "Return contacts after this ID",
                              "Return contacts before this ID"),
       .query = kListQuery,
       .adjust =
           [](cli::Command&, const std::vector<std::string>& args, client::ApiRequest& call) {
             // The test counts arguments and does not look at their text. Without an argument the
             // request keeps the row's own "/contacts" path.
             if (args.empty()) return Status::Ok();
             // The new path and its parameter belong together: the template names segmentId, and
             // the row declares no params that could supply it. For "contacts list 78261eea-..."
             // the template becomes "/contacts/:segmentId" with segmentId set to 78261eea-.... The
             // query is left alone, so the paging options apply to both listings.
             call.path = "/contacts/:segmentId";
             call.params["segmentId"] = args[0];
             return Status::Ok();
           }},
      {.use = "update <contact-id-or-email>",
       .shortText = "Update a contact",
       .longText = "Update a contact by ID or email address. Modify name, subscription\n"
                   "status, and custom properties.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contacts update e169aa45-... --first-name Jane\n"
                   "  kestro contacts update jane@example.com --unsubscribed\n"
                   "  kestro contacts update e169aa45-... --properties '{\"company\":\"Acme\"}'",
       .method = "PATCH",
       .path = "/contacts/:id",
       .params = {"id"},
       .options =
           {
               Str("first-name", "Contact first name"),
               Str("last-name", "Contact last name"),
               Flag("unsubscribed", "Set contact as globally unsubscribed"),
               Str("properties", kPropertiesHelp),
           },
       .body =
           [](Body& b, const std::vector<std::string>& args) {
             // The contact is named before the details are added, and a failure in the details
             // becomes the result of the whole function. With --first-name Jane and an address,
             // the body holds "email" and "firstName".
             b.str(ContactMember(args[0]), args[0]);
             return ContactDetails(b);
           }},
      // The API takes an address in the query, with a fixed word in the ID's place.
      {.use = "delete <contact-id-or-email>",
       .shortText = "Delete a contact",
       .longText = "Remove a contact by ID or email address.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contacts delete 520784e2-887d-4c25-b53c-4ad46ad38100\n"
                   "  kestro contacts delete jane@example.com",
       .method = "DELETE",
       .path = "/contacts/:id",
       .params = {"id"},
       .adjust =
           [](cli::Command&, const std::vector<std::string>& args, client::ApiRequest& call) {
             // This compares the text of two string views, not pointers, so matching against the
             // literal is sound. An ID skips the block and leaves the request as the row describes
             // it.
             if (ContactMember(args[0]) == "email") {
               call.params["id"] = "placeholder";
               call.query["email"] = args[0];
             }
             return Status::Ok();
           }},
  };
  // These rows belong to the contacts group itself; the two Group calls below hang further levels
  // under it, each with its own table and the same env.
  AddRows(group, kRows, env);
  Group(group, "topics", "Manage contact topic subscriptions",
        "List and update topic subscriptions for a contact. Topics control\n"
        "which types of messages a contact receives. Each subscription can be\n"
        "opt_in or opt_out.",
        ContactTopicCommands, env);
  Group(group, "segments", "Manage contact segment memberships",
        "List, add, and remove segment memberships for a contact.\n"
        "Segments group contacts for targeted communications.",
        ContactSegmentCommands, env);
}

}  // namespace

// This is the file's only function with external linkage. The callbacks sit in the unnamed
// namespace, so other files reach these commands through here.
void AddContacts(cli::Command& root, const Env& env) {
  Group(root, "contacts", "Manage contacts, topics, and segment memberships",
        "Manage contacts (email subscribers) in Kestro.\n"
        "\n"
        "Contacts represent individuals in your email lists. Store email addresses,\n"
        "names, subscription status, and custom properties. Use contacts to manage\n"
        "recipients for broadcasts, track engagement, organize contacts into segments,\n"
        "and maintain unsubscribe preferences.\n"
        "\n"
        "Subcommands include managing contact topic subscriptions and segment\n"
        "memberships.",
        ContactCommands, env);
}

}  // namespace kestro::cmd
