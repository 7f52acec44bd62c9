/*
 * Turns a JSON document into resources by putting each item through member checks and the shared
 * Create call. LoadSeed parses the text and reports where it is broken, ApplySeed checks the top
 * level and walks it in the order of kSeedFamilies, and CreateFromSeed makes one item and ties a
 * contact to its segments. One Attempt spans the walk, so a refused item takes the earlier ones
 * back with it. LoadSeed and ApplySeed return an error text, empty on success. SeedWelcome stands
 * apart and hands over one inbound message.
 */
#include "seed.h"

#include "json_input.h"
#include "records.h"
#include "routes.h"

namespace kestro::sandbox {

namespace {

// The seed's members, in the order their items may refer to each other.
constexpr std::pair<std::string_view, std::string_view> kSeedFamilies[] = {
    {"domains", "domains"},   {"contact_properties", "contact-properties"},
    {"topics", "topics"},     {"segments", "segments"},
    {"contacts", "contacts"}, {"templates", "templates"},
    {"webhooks", "webhooks"}, {"api_keys", "api-keys"},
};

}  // namespace

Reply CreateFromSeed(State& st, std::string_view family, const json& body) {
  const Family& f = FamilyNamed(family);
  if (!body.is_object()) return Invalid("The item must be a JSON object.");
  if (auto missing = MissingMember(f, body)) return *missing;
  // The checks and the erasing below work on this copy; `body` stays whole, and a contact's
  // segments are read from it after creation.
  json fields = body;
  if (auto bad = CheckMembers(st, f.members, fields, kCreateOnly)) return *bad;
  ApiRequest request{"POST", {std::string(family)}, {}, "", ""};
  // What only a seed gives is taken out before the item is created as POST would create it.
  for (const Member& m : f.members)
    if (m.when == kInSeed) fields.erase(std::string(m.name));
  Call call{request, f, {}, fields};
  Reply reply = Create(st, call);
  // Integer division: 201 gives 2 and passes, 422 gives 4 and is handed back.
  if (reply.status / 100 != 2) return reply;
  json* record = Find(st, call.family, reply.body["id"]);
  if (family == "contacts")
    for (const json& ref : body.value("segments", json::array())) {
      // A reference goes through Find first and is compared with names only when that finds
      // nothing. The name loop does not stop at a hit and AllRecords lists oldest first, so of two
      // segments with one name the newer is used.
      json* segment = Find(st, FamilyNamed("segments"), ref);
      std::string segmentId = segment ? (*segment)["id"].get<std::string>() : "";
      if (!segment)
        for (const json& s : AllRecords(st, "segments"))
          if (s.value("name", json()) == ref) segmentId = s["id"];
      // The contact already exists by now; on this refusal it is ApplySeed's Attempt that removes
      // it again.
      if (segmentId.empty()) return NotFound("Segment " + ref.dump());
      st.members[segmentId].insert((*record)["id"].get<std::string>());
      Touch(st, Part::kMembers, segmentId);
    }
  return reply;
}

std::string LoadSeed(State& st, const std::string& text, const std::string& name) {
  ParsedJson parsed = ParseJson(text);
  if (parsed.fault == ParsedJson::kTooDeep)
    return name + ": nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  if (parsed.fault == ParsedJson::kNumberTooLarge) return name + ": invalid JSON: " + parsed.message;
  if (!parsed.ok()) {
    // Only the text from the parser message's last ": " onwards is kept, as LineAndColumn supplies
    // the position. Byte 5 becomes offset 4, and 0 stays 0 instead of wrapping below zero.
    size_t colon = parsed.message.rfind(": ");
    return name + ": " + LineAndColumn(text, parsed.byte == 0 ? 0 : parsed.byte - 1) + ": invalid JSON" +
           (colon == std::string::npos ? "" : parsed.message.substr(colon));
  }
  return ApplySeed(st, parsed.value, name);
}

std::string ApplySeed(State& st, const json& seed, const std::string& name) {
  if (!seed.is_object()) return name + ": line 1, column 1: expected a JSON object";
  // The whole top level is checked before the Attempt opens, so a misspelt member is refused
  // before any item is created.
  for (const auto& [key, value] : seed.items()) {
    bool known = false;
    for (const auto& [member, family] : kSeedFamilies) known = known || key == member;
    if (!known)
      return name + ": unknown member \"" + key +
             "\" (expected domains, contact_properties, topics, "
             "segments, contacts, templates, webhooks or api_keys)";
    if (!value.is_array()) return name + ": \"" + key + "\" must be an array";
  }
  Attempt attempt(st);
  for (const auto& [member, family] : kSeedFamilies) {
    auto list = seed.find(std::string(member));
    if (list == seed.end()) continue;
    for (size_t i = 0; i < list->size(); ++i) {
      const json& item = (*list)[i];
      // Items are counted from zero: the second contact of seed.json is reported under "seed.json:
      // contacts[1]: ".
      std::string where = name + ": " + std::string(member) + "[" + std::to_string(i) + "]: ";
      Reply reply = item.is_object() ? CreateFromSeed(st, family, item) : Invalid("expected a JSON object");
      if (reply.status / 100 != 2) {
        attempt.Undo();
        return where + reply.body.value("message", "refused");
      }
    }
  }
  attempt.Keep();
  return "";
}

// Goes through ReceiveEmail, so the message is stored as other inbound mail is, with its
// attachment given in base64.
void SeedWelcome(State& st) {
  ReceiveEmail(st,
               {{"from", "Ada Example <ada@example.com>"},
                {"to", "inbox@sandbox.invalid"},
                {"subject", "Welcome to the sandbox"},
                {"text", "This message waits in every new sandbox so that the receiving commands have mail."},
                {"html",
                 "<p>This message waits in every new sandbox so that the receiving commands have "
                 "mail.</p>"},
                {"attachments",
                 {{{"filename", "notes.txt"},
                   {"content_type", "text/plain"},
                   // "Notes kept beside the sandbox's welcome.\n"
                   {"content", "Tm90ZXMga2VwdCBiZXNpZGUgdGhlIHNhbmRib3gncyB3ZWxjb21lLgo="}}}}});
}

}  // namespace kestro::sandbox
