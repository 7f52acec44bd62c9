/*
 * Describes the api-keys subcommands list, create and delete as a table of rows, each pairing help
 * text with the HTTP method, path and options of one API call. AddAPIKeys passes ApiKeysCommands
 * to Group, and that function hands the table on to AddRows together with env. No request is made
 * here: a row only describes one, and create adds a callback that fills the body.
 */
#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

// The permission option takes this list as its third argument. The same two values are spelled out
// in the help texts of create, so a new permission has to be added there as well.
constexpr std::string_view kPermissions[] = {"full_access", "sending_access"};

void ApiKeysCommands(cli::Command& group, const Env& env) {
  // Static, so the table is built on the first call and lives until the program ends; a row may
  // still be referred to after this function has returned. A name in .params repeats the
  // placeholder in .path without its colon, as api_key_id does for delete.
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List all API keys",
       .longText = "List all API keys associated with your account. Returns the key ID,\n"
                   "name, and creation timestamp. The actual key token is only shown at\n"
                   "creation time.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro api-keys list\n"
                   "  kestro api-keys list --json",
       .method = "GET",
       .path = "/api-keys",
       .options = ListOptions("Max API keys to return (1-100)", "Return API keys after this ID",
                              "Return API keys before this ID"),
       .query = kListQuery},
      // No permission is sent unless typed: "full_access" is the API's default, and
      // a domain restriction alone is the API's to accept or refuse.
      {.use = "create",
       .shortText = "Create a new API key",
       .longText = "Create a new API key. Returns the key ID and token. The token is only\n"
                   "shown once at creation time \u2014 store it securely.\n"
                   "\n"
                   "Permissions:\n"
                   "  full_access    \u2014 Can create, delete, get, and update any resource (default)\n"
                   "  sending_access \u2014 Can only send emails. Optionally restricted to a domain.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro api-keys create --name Production\n"
                   "  kestro api-keys create --name \"Send Only\" --permission sending_access\n"
                   "  kestro api-keys create --name \"Domain Key\" --permission sending_access --domain-id "
                   "d91cd9bd-...",
       .method = "POST",
       .path = "/api-keys",
       .options =
           {
               Required(Str("name", "API key name, max 50 characters (required)")),
               Str("permission", "Permission: full_access (default) or sending_access", kPermissions),
               Str("domain-id", "Restrict sending to this domain (only with sending_access)"),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // The first argument is the body field and the second the option declared above,
             // whose spelling it must repeat: --domain-id travels as domainId. Only the required
             // name goes with kAlways, so "create --name Production" sends a name and nothing
             // else.
             b.opt("name", "name", Send::kAlways)
                 .opt("permission", "permission", Send::kNonEmpty)
                 .opt("domainId", "domain-id", Send::kNonEmpty);
             return Status::Ok();
           }},
      {.use = "delete <api-key-id>",
       .shortText = "Delete an API key",
       .longText = "Revoke an API key. After deletion, any requests using the key will\n"
                   "be rejected.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro api-keys delete 91f3200a-df72-4654-b0cd-f202395f5354",
       .method = "DELETE",
       .path = "/api-keys/:api_key_id",
       .params = {"api_key_id"}},
  };
  AddRows(group, kRows, env);
}

}  // namespace

void AddAPIKeys(cli::Command& root, const Env& env) {
  Group(root, "api-keys", "Manage API keys",
        "Manage API keys for authenticating with the Kestro API.\n"
        "\n"
        "Each API key is associated with your account and can be granted full access\n"
        "to all resources or restricted to sending emails only. You can also restrict\n"
        "a sending-access key to a specific domain. Use API keys to authenticate\n"
        "your applications and integrations with Kestro.",
        ApiKeysCommands, env);
}

}  // namespace kestro::cmd
