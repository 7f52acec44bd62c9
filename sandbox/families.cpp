// The resource families and what their bodies may hold: one table of members per family (its
// create and update, and a seed's items), and the bodies of the other routes that take one.
// Nothing is stored before a body passed its table (CheckMembers).
#include <algorithm>

#include "crypto.h"
#include "routes.h"

namespace kestro::sandbox {

namespace {

// ---- Shapes shared by several bodies ----

// An address or a list of them, each "a@example.com" or "Name <a@example.com>".
constexpr Member AddressesMember(std::string_view name, unsigned when = kAnyTime) {
  // CheckValue first tests each element of a list against kString, then calls AddressesProblem
  // once with the whole value, so the check receives a string or an array of strings. Passing
  // kCreateOnly as `when` freezes the member once the record exists.
  return {
      .name = name, .types = kString | kArray, .elements = kString, .check = AddressesProblem, .when = when};
}

// An object whose members are the application's own names, each with a text value (headers)...
constexpr Member kTexts[] = {{.name = "*", .types = kString}};
// ... or any value that has no members of its own (contact properties, template variables).
constexpr Member kScalars[] = {{.name = "*", .types = kString | kNumber | kBoolean | kNull}};

// Shared by sent and received mail. Only the content must be present. Both spellings of the
// content type are listed, so neither is taken for an unknown member.
constexpr Member kAttachment[] = {
    {.name = "filename", .types = kString},
    {.name = "content", .types = kString, .check = Base64Problem, .required = true},
    {.name = "content_type", .types = kString},
    {.name = "contentType", .types = kString},
};

// ---- The families ----

constexpr Member kTemplateRef[] = {
    {.name = "id", .types = kString},
    {.name = "variables", .types = kObject, .shape = kScalars},
};
// CheckObject demands only members marked required, so a tag with just one of the two passes this
// table.
constexpr Member kTag[] = {{.name = "name", .types = kString}, {.name = "value", .types = kString}};

// A sent e-mail: only its time can change once it is accepted.
constexpr Member kEmail[] = {
    {.name = "from", .types = kString, .check = AddressesProblem, .when = kCreateOnly},
    AddressesMember("to", kCreateOnly),
    {.name = "subject", .types = kString, .when = kCreateOnly},
    AddressesMember("cc", kCreateOnly),
    AddressesMember("bcc", kCreateOnly),
    AddressesMember("replyTo", kCreateOnly),
    AddressesMember("reply_to", kCreateOnly),
    {.name = "html", .types = kString, .when = kCreateOnly},
    {.name = "text", .types = kString, .when = kCreateOnly},
    {.name = "scheduledAt", .types = kString, .check = ScheduleProblem},
    {.name = "topicId", .types = kString, .when = kCreateOnly},
    {.name = "template", .types = kObject, .shape = kTemplateRef, .when = kCreateOnly},
    {.name = "tags", .types = kArray, .elements = kObject, .shape = kTag, .when = kCreateOnly},
    {.name = "headers", .types = kObject, .shape = kTexts, .when = kCreateOnly},
    {.name = "attachments", .types = kArray, .elements = kObject, .shape = kAttachment, .when = kCreateOnly},
};

// Mail that reaches the sandbox (POST /_sandbox/inbound).
constexpr Member kReceivedEmail[] = {
    {.name = "from", .types = kString, .check = AddressesProblem},
    AddressesMember("to"),
    {.name = "subject", .types = kString},
    {.name = "html", .types = kString},
    {.name = "text", .types = kString},
    {.name = "headers", .types = kObject, .shape = kTexts},
    {.name = "attachments", .types = kArray, .elements = kObject, .shape = kAttachment},
};

// The content may change later, but send and scheduledAt belong to creation: an update that holds
// one is refused as changing a fixed field, even when unknown members are tolerated.
constexpr Member kBroadcast[] = {
    {.name = "segmentId", .types = kString},
    {.name = "from", .types = kString, .check = AddressesProblem},
    {.name = "subject", .types = kString},
    {.name = "html", .types = kString},
    {.name = "text", .types = kString},
    {.name = "name", .types = kString},
    {.name = "topicId", .types = kString},
    AddressesMember("replyTo"),
    AddressesMember("reply_to"),
    {.name = "send", .types = kBoolean, .when = kCreateOnly},
    {.name = "scheduledAt", .types = kString, .check = ScheduleProblem, .when = kCreateOnly},
};

// Two members depend on the mode. In a mode without kOnUpdate an id counts as unknown, and an
// update that holds segments is told that the field cannot be changed.
constexpr Member kContact[] = {
    {.name = "email", .types = kString},
    {.name = "firstName", .types = kString},
    {.name = "lastName", .types = kString},
    {.name = "unsubscribed", .types = kBoolean},
    {.name = "properties", .types = kObject, .shape = kScalars},
    {.name = "id", .types = kString, .when = kOnUpdate},  // kestro names the contact in the body too
    {.name = "segments", .types = kArray, .elements = kString, .when = kInSeed},  // names or IDs
};

constexpr Member kContactProperty[] = {
    {.name = "key", .types = kString},
    {.name = "type", .types = kString},
    {.name = "fallbackValue", .types = kString | kNumber},
};

// One table serves two families, so a member added here is accepted for both.
constexpr Member kNamed[] = {{.name = "name", .types = kString}};  // segments, audiences

// Of the four, defaultSubscription alone has its value checked as well as its type.
constexpr Member kTopic[] = {
    {.name = "name", .types = kString},
    {.name = "defaultSubscription", .types = kString, .check = SubscriptionProblem},
    {.name = "description", .types = kString},
    {.name = "visibility", .types = kString},
};

// Reached through kDomain, so a value of the wrong type is reported by its full path, such as
// capabilities.sending.
constexpr Member kCapabilities[] = {{.name = "sending", .types = kString},
                                    {.name = "receiving", .types = kString}};

// A domain's DNS records follow from its name and region, so those stay as created.
constexpr Member kDomain[] = {
    {.name = "name", .types = kString, .when = kCreateOnly},
    {.name = "region", .types = kString, .when = kCreateOnly},
    {.name = "customReturnPath", .types = kString},
    {.name = "openTracking", .types = kBoolean},
    {.name = "clickTracking", .types = kBoolean},
    {.name = "tls", .types = kString},
    {.name = "capabilities", .types = kObject, .shape = kCapabilities},
};

// Members are checked one at a time, so this table cannot tie fallbackValue to type; it admits
// text and numbers whatever the type says.
constexpr Member kTemplateVariable[] = {
    {.name = "key", .types = kString},
    {.name = "type", .types = kString},
    {.name = "fallbackValue", .types = kString | kNumber},
};

// alias and variables also take null. It passes the type test and gives CheckValue nothing to
// descend into, so it stays in the body, distinct from an absent member.
constexpr Member kTemplate[] = {
    {.name = "name", .types = kString},
    {.name = "html", .types = kString},
    {.name = "alias", .types = kString | kNull},
    {.name = "from", .types = kString, .check = AddressesProblem},
    {.name = "subject", .types = kString},
    {.name = "text", .types = kString},
    AddressesMember("replyTo"),
    AddressesMember("reply_to"),
    {.name = "variables", .types = kArray | kNull, .elements = kObject, .shape = kTemplateVariable},
};

// events may be one name or a list of names. The table tests that they are strings, not which
// events they name.
constexpr Member kWebhook[] = {
    {.name = "endpoint", .types = kString, .check = EndpointProblem},
    {.name = "events", .types = kString | kArray, .elements = kString},
    {.name = "status", .types = kString, .check = WebhookStatusProblem},
    {.name = "signingSecret", .types = kString, .check = SecretProblem},
};

constexpr Member kApiKey[] = {
    {.name = "name", .types = kString},
    {.name = "permission", .types = kString},
    {.name = "domainId", .types = kString},
};

// The last column is the table of members; what is not listed there counts as unknown. KnownFamily
// searches the first column in order and hands out pointers into this array, so the names must
// stay unique: a second entry with the same name would never be found.
const Family kFamilies[] = {
    {"emails", "email", {"from", "to", "subject"}, "", "", kEmail},
    {"received-emails", "received_email", {}, "", "", kReceivedEmail},
    {"broadcasts", "broadcast", {"segmentId", "from", "subject"}, "", "", kBroadcast},
    {"contacts", "contact", {"email"}, "email", "", kContact},
    {"contact-properties", "contact_property", {"key", "type"}, "", "key", kContactProperty},
    {"segments", "segment", {"name"}, "", "", kNamed},
    {"audiences", "audience", {"name"}, "", "", kNamed},
    {"topics", "topic", {"name", "defaultSubscription"}, "", "", kTopic},
    {"domains", "domain", {"name"}, "", "name", kDomain},
    {"templates", "template", {"name", "html"}, "alias", "", kTemplate},
    {"webhooks", "webhook", {"endpoint", "events"}, "", "", kWebhook},
    {"api-keys", "api_key", {"name"}, "", "", kApiKey},
};

// ---- The bodies of the other routes ----

constexpr Member kBatch[] = {
    // Each e-mail is checked as one sent alone, and named by its place (SendBatch).
    {.name = "emails", .types = kArray, .elements = kObject, .shape = kEmail},
};
// scheduledAt is not marked required, so an empty object passes too.
constexpr Member kBroadcastSend[] = {{.name = "scheduledAt", .types = kString, .check = ScheduleProblem}};
constexpr Member kTopicChoice[] = {
    {.name = "id", .types = kString},
    {.name = "subscription", .types = kString, .check = SubscriptionProblem},
};
constexpr Member kContactTopics[] = {
    {.name = "topics", .types = kArray, .elements = kObject, .shape = kTopicChoice},
    {.name = "id", .types = kString},  // kestro names the contact in the body too
    {.name = "email", .types = kString},
};
// Integers, fractions and negative numbers all pass, since TypeOf gives them the same bit. The
// table sets no range.
constexpr Member kClock[] = {{.name = "advance_seconds", .types = kNumber}};
// What an event's data may be given: any JSON below its members, which are objects or have no members.
constexpr unsigned kAnyType = kNull | kBoolean | kNumber | kString | kArray | kObject;
// The shape refers to itself, so objects nested to any depth pass. The bound is written out
// because the initializer names the array: with a deduced bound its type would still be incomplete
// at that point.
constexpr Member kAnyValue[1] = {{.name = "*", .types = kAnyType, .elements = kAnyType, .shape = kAnyValue}};
// The first level is narrower than what lies below it, as it admits no array. {"click": {"tags":
// ["a"]}} passes, while {"tags": ["a"]} is refused with the path data.tags.
constexpr Member kEventData[] = {
    {.name = "*", .types = kNull | kBoolean | kNumber | kString | kObject, .shape = kAnyValue}};
// The type is only tested to be a string here; it is not compared with the known event types, and
// its absence is not reported.
constexpr Member kManualEvent[] = {
    {.name = "type", .types = kString},
    {.name = "link", .types = kString},
    {.name = "bounce_type", .types = kString},
    {.name = "message", .types = kString},
    {.name = "data", .types = kObject, .shape = kEventData},
};
constexpr Member kReplay[] = {{.name = "data", .types = kObject, .shape = kEventData}};

// ---- Checking a body against its table ----

unsigned TypeOf(const json& value) {
  // Gives exactly one bit, to be tested against a member's mask of allowed types. The library's
  // three kinds of number share a bit, so a table cannot ask for integers alone.
  switch (value.type()) {
    case json::value_t::null:
      return kNull;
    case json::value_t::boolean:
      return kBoolean;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return kNumber;
    case json::value_t::string:
      return kString;
    case json::value_t::array:
      return kArray;
    case json::value_t::object:
      return kObject;
    default:
      // Binary and discarded values have no bit. Zero matches no mask, so CheckValue refuses them
      // whatever the member allows.
      return 0;
  }
}

// "strings", "strings or numbers"
std::string Plural(unsigned types) {
  std::vector<std::string> names;
  // The order of this list is the order of the words in the message, whatever the order of the
  // bits in the mask.
  for (auto [bit, name] : {std::pair{kString, "strings"},
                           {kNumber, "numbers"},
                           {kBoolean, "booleans"},
                           {kObject, "objects"},
                           {kArray, "arrays"},
                           {kNull, "nulls"}})
    if (types & bit) names.push_back(name);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : " or ") + names[i];
  return out;
}

// "a string or an array of strings"
std::string Describe(unsigned types, unsigned elements) {
  std::vector<std::string> names;
  if (types & kString) names.push_back("a string");
  if (types & kNumber) names.push_back("a number");
  if (types & kBoolean) names.push_back("a boolean");
  if (types & kObject) names.push_back("an object");
  // The element types are named only when given. CheckValue passes 0 for them when it describes an
  // element that may itself be an array.
  if (types & kArray) names.push_back(elements ? "an array of " + Plural(elements) : "an array");
  if (types & kNull) names.push_back("null");
  std::string out;
  // The last name is joined with "or" and those between with commas: string, number and null
  // together give "a string, a number or null". A single name gets no separator.
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return out;
}

// Declared ahead because the two checks call each other: CheckObject hands each member to
// CheckValue, which comes back here for objects and for objects in arrays.
std::optional<Reply> CheckObject(State& st, std::span<const Member> shape, json& object,
                                 const std::string& prefix, unsigned mode);

// Goes from the outside in: the type, then the contents, then the member's own check. That check
// can therefore rely on the type and the element types being right. The first problem found ends
// the walk and becomes the answer.
std::optional<Reply> CheckValue(State& st, const Member& member, json& value, const std::string& path,
                                unsigned mode) {
  if (!(TypeOf(value) & member.types))
    return Invalid("The `" + path + "` field must be " + Describe(member.types, member.elements) + ".");
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      // Elements are named by their place, counted from zero: the second recipient of a list is
      // to[1].
      const std::string at = path + "[" + std::to_string(i) + "]";
      if (!(TypeOf(value[i]) & member.elements))
        return Invalid("The `" + at + "` field must be " + Describe(member.elements, 0) + ".");
      // Objects in the array share the member's shape. An array inside the array is tested for its
      // type only and not entered.
      if (value[i].is_object())
        if (auto bad = CheckObject(st, member.shape, value[i], at, mode)) return bad;
    }
  } else if (value.is_object()) {
    if (auto bad = CheckObject(st, member.shape, value, path, mode)) return bad;
  }
  if (member.check)
    if (std::optional<std::string> problem = member.check(st, value, path)) return Invalid(*problem);
  return std::nullopt;
}

// The member of `shape` whose answer name is `name`, when `name` is not how a request spells it.
std::string RequestSpelling(std::span<const Member> shape, const std::string& name) {
  // For "scheduled_at" this finds "scheduledAt". A member spelt exactly like the name is passed
  // over: segments outside a seed is listed but not allowed, and suggesting the same word again
  // would not help.
  for (const Member& m : shape)
    if (m.name != "*" && m.name != name && Snake(m.name) == name) return std::string(m.name);
  return "";
}

std::optional<Reply> CheckObject(State& st, std::span<const Member> shape, json& object,
                                 const std::string& prefix, unsigned mode) {
  // A seed is a file kept with the tests that load it: a misspelt member there is refused always.
  const bool refuseUnknown = st.policy.strict || (mode & kInSeed);
  // Names are collected and erased after the loop, because erasing a member during the walk would
  // invalidate the iterator that stands on it.
  std::vector<std::string> unknown;
  for (auto item : object.items()) {
    const std::string& name = item.key();
    json& value = item.value();
    const std::string path = prefix.empty() ? name : prefix + "." + name;
    // An exact name is looked for first and "*" only if that fails, so a named member wins
    // wherever the wildcard stands in the table.
    auto found = std::find_if(shape.begin(), shape.end(), [&](const Member& m) { return m.name == name; });
    if (found == shape.end())
      found = std::find_if(shape.begin(), shape.end(), [](const Member& m) { return m.name == "*"; });
    // A listed member that an update may not touch is refused even when the policy is not strict.
    // Dropping it quietly would let a changed subject look accepted. In other modes such a member
    // is treated as unknown below.
    if (found != shape.end() && !(found->when & mode) && mode == kOnUpdate)
      return Invalid("The `" + path + "` field cannot be changed.");
    if (found == shape.end() || !(found->when & mode)) {
      if (refuseUnknown) return Invalid("Unknown `" + path + "` field.");
      unknown.push_back(name);
      // Kept for UnknownMembersWarning, with the full path and, where the table has one, the
      // spelling a request uses.
      st.unknownMembers.push_back({path, RequestSpelling(shape, name)});
      continue;
    }
    if (auto bad = CheckValue(st, *found, value, path, mode)) return bad;
  }
  // The tolerated members leave the body here, so code that reads it after the check does not meet
  // them. A refusal above returns earlier and leaves them in place.
  for (const std::string& name : unknown) object.erase(name);
  // The mode plays no part here: a required member must be present whenever its object is. An
  // attachment without content gives "Missing `attachments[0].content` field."
  for (const Member& m : shape)
    if (m.required && !object.contains(m.name))
      return Invalid("Missing `" + (prefix.empty() ? "" : prefix + ".") + std::string(m.name) + "` field.");
  return std::nullopt;
}

}  // namespace

// These are views of the tables above, not copies. The tables have static storage, so the views
// stay valid for the whole run.
const std::span<const Member> kBatchBody = kBatch;
const std::span<const Member> kBroadcastSendBody = kBroadcastSend;
const std::span<const Member> kContactTopicsBody = kContactTopics;
const std::span<const Member> kClockBody = kClock;
const std::span<const Member> kManualEventBody = kManualEvent;
const std::span<const Member> kReplayBody = kReplay;

// Returns null for a name that is not in the table, so this is the lookup for names that may be
// wrong. The pointer stays valid for the whole run.
const Family* KnownFamily(std::string_view name) {
  for (const Family& f : kFamilies)
    if (f.name == name) return &f;
  return nullptr;
}

// Use this only for names fixed in the code: an unknown one ends the process.
const Family& FamilyNamed(std::string_view name) {
  if (const Family* f = KnownFamily(name)) return *f;
  std::abort();  // the route table names a family that does not exist
}

// The entry point for a whole body. The empty prefix makes paths start at the member's own name.
// The body is changed in place when unknown members are tolerated, so callers should go on with
// the same object.
std::optional<Reply> CheckMembers(State& st, std::span<const Member> shape, json& body, unsigned mode) {
  if (!body.is_object()) return Invalid("The body must be a JSON object.");
  return CheckObject(st, shape, body, "", mode);
}

std::string UnknownMembersWarning(const State& st) {
  // A header carries it: ASCII only, and bounded however many and however long the names sent.
  constexpr size_t kMaxNamed = 10, kMaxPath = 200;
  // The cut counts bytes and may split a UTF-8 character; the replace handler then substitutes the
  // broken piece, where the default would throw. Passing true escapes all that is not ASCII, and
  // control characters are escaped as well.
  auto quoted = [](std::string text) {
    if (text.size() > kMaxPath) text = text.substr(0, kMaxPath) + "...";
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  };
  // Stays empty when no unknown member was recorded.
  std::string warning;
  const auto& unknown = st.unknownMembers;
  for (size_t i = 0; i < unknown.size() && i < kMaxNamed; ++i) {
    if (!warning.empty()) warning += "; ";
    warning += "unknown member " + quoted(unknown[i].path);
    if (!unknown[i].spelling.empty())
      warning += " (the request spells it " + quoted(unknown[i].spelling) + ")";
  }
  // With 13 unknown members the first ten are named and the text ends in "; and 3 more".
  if (unknown.size() > kMaxNamed) warning += "; and " + std::to_string(unknown.size() - kMaxNamed) + " more";
  return warning;
}

}  // namespace kestro::sandbox
