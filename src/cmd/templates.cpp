/*
 * Describes the `templates` group as a table of requests, from listing to publishing. AddTemplates
 * hands TemplatesCommands to Group, and TemplatesCommands passes its table with the environment to
 * AddRows. Create and update take their bodies from TemplateBody, which is called while the table
 * is being built and returns a function that fills the body later, when it is given one. The other
 * rows set no body; get, update, delete, duplicate and publish name their template in the path, by
 * ID or alias.
 */
#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

// Create and update fill the same members; only a new template must carry a
// name and HTML, even empty ones, while an update leaves out what is empty.
BodyBuilder TemplateBody(Send nameAndHtml) {
  // The mode is captured by value because TemplateBody has returned long before the builder runs;
  // a reference to the parameter would dangle by then. The second parameter is unnamed and unused:
  // the body depends on the options alone, and the ID or alias of an update belongs to the path.
  return [nameAndHtml](Body& b, const std::vector<std::string>&) {
    // Only name and html follow the caller's mode. `create --name "Welcome" --html ""` still
    // carries html as an empty string, while `update reset-password --subject "New Subject"`
    // carries subject and neither name nor html. An update therefore cannot blank a field sent as
    // kNonEmpty: an empty value is left out, not sent. text keeps kGiven in both uses, since
    // leaving it out has a meaning of its own in the help of create, where the plain text is then
    // generated from the HTML.
    b.opt("name", "name", nameAndHtml)
        .opt("html", "html", nameAndHtml)
        .opt("alias", "alias", Send::kNonEmpty)
        .opt("from", "from", Send::kNonEmpty)
        .opt("subject", "subject", Send::kNonEmpty)
        .opt("text", "text", Send::kGiven)
        .opt("replyTo", "reply-to", Send::kNonEmpty);
    // Returned rather than chained, so that what json reports about the value of --variables
    // becomes the result of the builder. The value has to be an array:
    // `[{"key":"NAME","type":"string"}]` is of the kind asked for, the bare object inside it is
    // not.
    return b.json("variables", "variables", JsonKind::kArray, Send::kNonEmpty);
  };
}

void TemplatesCommands(cli::Command& group, const Env& env) {
  // Built once, on the first call, and kept until the process ends, so both TemplateBody calls
  // below run once and each leaves its own builder in its row. Create asks for kAlways and marks
  // name and html as Required; update asks for kNonEmpty and requires no option. An option added
  // to one of the two needs a matching line in TemplateBody to reach the body, and should then be
  // declared in the other row as well, because both share that builder.
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List all templates",
       .longText = "List all templates in your account. Returns up to 20 templates by\n"
                   "default, ordered by most recent first.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro templates list\n"
                   "  kestro templates list --limit 100\n"
                   "  kestro templates list --json",
       .method = "GET",
       .path = "/templates",
       .options = ListOptions("Max templates to return (1-100). Default: 20",
                              "Return templates after this ID", "Return templates before this ID"),
       .query = kListQuery},
      {.use = "create",
       .shortText = "Create a new template",
       .longText =
           "Create a new email template with HTML content and optional variables.\n"
           "Templates must be published before they can be used for sending.\n"
           "\n"
           "Variables are specified as a JSON array of objects, each with \"key\", \"type\"\n"
           "(string or number), and optional \"fallbackValue\".\n"
           "\n"
           "Examples:\n"
           "  kestro templates create --name \"Welcome\" --html \"<h1>Hello {{{NAME}}}</h1>\"\n"
           "  kestro templates create --name \"Order\" --html \"<p>{{{PRODUCT}}}: {{{PRICE}}}</p>\" "
           "--variables "
           "'[{\"key\":\"PRODUCT\",\"type\":\"string\"},{\"key\":\"PRICE\",\"type\":\"number\","
           "\"fallbackValue\":"
           "0}]'\n"
           "  kestro templates create --name \"Notify\" --html \"<p>Hi</p>\" --from \"team@example.com\" "
           "--subject "
           "\"Notification\" --alias notify",
       .method = "POST",
       .path = "/templates",
       .options =
           {
               Required(Str("name", "Template name (required)")),
               Required(Str("html", "HTML content (required)")),
               Str("alias", "Template alias for use as an alternative identifier"),
               Str("from", "Default sender email address"),
               Str("subject", "Default email subject"),
               Str("text", "Plain text version. Omit to auto-generate from HTML"),
               List("reply-to", "Default reply-to address (repeatable)"),
               Str("variables", "JSON array of variable objects: [{\"key\":\"NAME\",\"type\":\"string\"}]"),
           },
       .body = TemplateBody(Send::kAlways)},
      {.use = "get <template-id-or-alias>",
       .shortText = "Retrieve a template",
       .longText = "Retrieve a template by its ID or alias. Returns HTML content, subject,\n"
                   "variables, and publication status.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro templates get 34a080c9-b17d-4187-ad80-5af20266e535\n"
                   "  kestro templates get reset-password\n"
                   "  kestro templates get reset-password --json",
       .method = "GET",
       .path = "/templates/:id",
       .params = {"id"}},
      {.use = "update <template-id-or-alias>",
       .shortText = "Update a template",
       .longText = "Update an existing template. Modify name, HTML, text, sender, subject,\n"
                   "reply-to, alias, or variables. Publish the template after updating to\n"
                   "make changes available for sending.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro templates update 34a080c9-... --html \"<p>New content</p>\"\n"
                   "  kestro templates update reset-password --subject \"New Subject\"",
       .method = "PATCH",
       .path = "/templates/:id",
       .params = {"id"},
       .options =
           {
               Str("name", "Template name"),
               Str("html", "HTML content"),
               Str("alias", "Template alias"),
               Str("from", "Default sender email address"),
               Str("subject", "Default email subject"),
               Str("text", "Plain text version"),
               List("reply-to", "Default reply-to address (repeatable)"),
               Str("variables", "JSON array of variable objects"),
           },
       .body = TemplateBody(Send::kNonEmpty)},
      {.use = "delete <template-id-or-alias>",
       .shortText = "Delete a template",
       .longText = "Permanently delete a template by its ID or alias. This cannot be undone.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro templates delete 34a080c9-b17d-4187-ad80-5af20266e535\n"
                   "  kestro templates delete reset-password",
       .method = "DELETE",
       .path = "/templates/:id",
       .params = {"id"}},
      {.use = "duplicate <template-id-or-alias>",
       .shortText = "Duplicate a template",
       .longText = "Create a copy of an existing template with the same content and\n"
                   "configuration. Use this as a base for template variations.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro templates duplicate 34a080c9-b17d-4187-ad80-5af20266e535\n"
                   "  kestro templates duplicate reset-password",
       .method = "POST",
       .path = "/templates/:id/duplicate",
       .params = {"id"}},
      {.use = "publish <template-id-or-alias>",
       .shortText = "Publish a template",
       .longText = "Publish a template to make it available for sending emails. Templates\n"
                   "must be published before they can be used with the send email endpoint.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro templates publish 34a080c9-b17d-4187-ad80-5af20266e535\n"
                   "  kestro templates publish reset-password",
       .method = "POST",
       .path = "/templates/:id/publish",
       .params = {"id"}},
  };
  // The environment travels beside the table and not in it, since the rows outlive a single run
  // while each run may bring its own Env.
  AddRows(group, kRows, env);
}

}  // namespace

void AddTemplates(cli::Command& root, const Env& env) {
  // The program name is spelled out in this text and in the examples of the rows, unlike in
  // RootLong, which takes it from config::kProgramName; a new name has to be changed here by hand.
  Group(root, "templates", "Create and manage reusable email templates",
        "Manage reusable email templates in Kestro.\n"
        "\n"
        "Templates define email structure, styling, and content placeholders. Create\n"
        "a template with HTML content and optional variables, then publish it to\n"
        "make it available for sending. Templates can include dynamic placeholders\n"
        "({{{VARIABLE_NAME}}}) that are replaced per send.\n"
        "\n"
        "Templates must be published before they can be used with the send email\n"
        "endpoint. Use \"kestro templates publish\" after creating or updating.",
        TemplatesCommands, env);
}

}  // namespace kestro::cmd
