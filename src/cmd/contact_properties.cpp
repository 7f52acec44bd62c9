/*
 * Adds the contact-properties command group, whose rows list, create, get, update and delete
 * properties through the API. AddContactProperties passes a callback to Group, and that callback
 * hands a static table of rows to AddRows. Create and update build a request body from flags,
 * while the other rows need no body function. Create has the one involved path: its body function
 * sends the fallback value either as a string or as a bare JSON number, depending on the type
 * flag.
 */
#include <string>
#include <string_view>

#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

constexpr std::string_view kTypes[] = {"string", "number"};

// A plain range test does not depend on the locale and is well defined for negative char values,
// which std::isdigit is not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is exactly one number by the JSON grammar. It is checked as text and
// never read into a double: the value goes out as typed, so 1.50 stays 1.50 and
// a value beyond a double's range is left for the API to judge.
bool IsJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  // Moves the shared cursor i past a run of digits and reports whether there was at least one,
  // which is what makes "1." and "1e" fail below.
  auto digits = [&] {
    size_t start = i;
    while (i < n && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    // A leading zero must stand alone. For "01" the cursor stops at the 1, no later step takes it,
    // and the final comparison rejects the text.
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Leftover characters are caught here: "12abc" stops at i = 2 with n = 5, while "-0.5e+3" is
  // consumed to its end and passes.
  return i == n;
}

// Returns a view into the caller's text, so that text must outlive the result. Only the four
// whitespace characters of JSON are cut.
std::string_view TrimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r";
  size_t first = s.find_first_not_of(kSpace);
  // Empty or all-blank text has no first character to keep, and substr(npos) would throw
  // std::out_of_range.
  if (first == std::string_view::npos) return {};
  // For " 42\n" first is 1 and the last index to keep is 2, so the length is 2.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

Status CreatePropertyBody(Body& b, const std::vector<std::string>&) {
  cli::Command& c = b.command();
  b.opt("key", "key", Send::kAlways).opt("type", "type", Send::kAlways);
  std::string fallback = c.GetString("fallback-value");
  // An empty value counts as no fallback at all, so --fallback-value "" leaves the member out for
  // either type.
  if (fallback.empty()) return Status::Ok();
  if (c.GetString("type") != "number") {
    // Every type other than "number" ends up here, and the text is passed on untrimmed.
    b.str("fallbackValue", fallback);
    return Status::Ok();
  }
  // The view points into fallback, which must stay unchanged while number is in use. A value of
  // blanks alone gets past the empty test above, becomes empty here and then fails the number
  // check.
  std::string_view number = TrimJSONSpace(fallback);
  if (!IsJSONNumber(number)) return Status::Fail("--fallback-value must be a number when type is 'number'");
  // This text goes out unquoted, so the check has to come first: input such as abc would otherwise
  // break the JSON of the body.
  b.raw("fallbackValue", number);
  return Status::Ok();
}

// The static table is built on the first call and lives until the program ends, so references to
// its rows stay valid after this returns. Each name in params has to match the :name in the same
// row's path, and the designated initializers must keep the order of Row's members.
void ContactPropertiesCommands(cli::Command& group, const Env& env) {
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List all contact properties",
       .longText = "List all contact properties in your account. Returns up to 20 by default.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contact-properties list\n"
                   "  kestro contact-properties list --limit 100\n"
                   "  kestro contact-properties list --json",
       .method = "GET",
       .path = "/contact-properties",
       .options = ListOptions("Max properties to return (1-100). Default: 20",
                              "Return properties after this ID", "Return properties before this ID"),
       .query = kListQuery},
      {.use = "create",
       .shortText = "Create a contact property",
       .longText = "Create a custom contact property. Properties have a key (unique\n"
                   "identifier), a type (string or number), and an optional fallback value\n"
                   "used when the property is not set for a specific contact.\n"
                   "\n"
                   "Key: max 50 characters, alphanumeric and underscores only.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contact-properties create --key company_name --type string\n"
                   "  kestro contact-properties create --key company_name --type string --fallback-value "
                   "\"Example Company\"\n"
                   "  kestro contact-properties create --key loyalty_points --type number --fallback-value 0",
       .method = "POST",
       .path = "/contact-properties",
       .options =
           {
               Required(Str("key", "Property key, max 50 chars, alphanumeric/underscores (required)")),
               Required(Str("type", "Property type: string or number (required)", kTypes)),
               Str("fallback-value", "Default value when property is not set for a contact"),
           },
       .body = CreatePropertyBody},
      {.use = "get <property-id>",
       .shortText = "Retrieve a contact property",
       .longText = "Retrieve a contact property by ID. Returns the key, type, fallback\n"
                   "value, and creation timestamp.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contact-properties get b6d24b8e-af0b-4c3c-be0c-359bbd97381e",
       .method = "GET",
       .path = "/contact-properties/:contactPropertyId",
       .params = {"contactPropertyId"}},
      // The property's type is not known here, so the fallback value always travels
      // as a string.
      {.use = "update <property-id>",
       .shortText = "Update a contact property",
       .longText = "Update the fallback value of a contact property. The key and type\n"
                   "cannot be changed after creation.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contact-properties update b6d24b8e-... --fallback-value \"Example Company\"",
       .method = "PATCH",
       .path = "/contact-properties/:contact_property_id",
       .params = {"contact_property_id"},
       .options =
           {
               Str("fallback-value", "New fallback value (must match property type)"),
           },
       .body =
           [](Body& b, const std::vector<std::string>&) {
             // There is no trimming or number check as in create: 42 typed here goes out as "42",
             // where create with type number sends 42.
             b.opt("fallbackValue", "fallback-value", Send::kNonEmpty);
             return Status::Ok();
           }},
      {.use = "delete <property-id>",
       .shortText = "Delete a contact property",
       .longText = "Permanently delete a contact property.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro contact-properties delete b6d24b8e-af0b-4c3c-be0c-359bbd97381e",
       .method = "DELETE",
       .path = "/contact-properties/:contact_property_id",
       .params = {"contact_property_id"}},
  };
  AddRows(group, kRows, env);
}

}  // namespace

void AddContactProperties(cli::Command& root, const Env& env) {
  Group(root, "contact-properties", "Manage custom contact attributes",
        "Manage contact properties \u2014 custom attributes attached to contacts.\n"
        "\n"
        "Contact properties store additional metadata beyond basic info (name, email).\n"
        "Properties have a type (string or number) and optional fallback values. Use\n"
        "them to segment audiences, personalize communications, and track custom\n"
        "attributes like company name or subscription tier.",
        ContactPropertiesCommands, env);
}

}  // namespace kestro::cmd
