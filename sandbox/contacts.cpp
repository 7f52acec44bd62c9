// Contacts, their segment memberships and topic subscriptions.
#include "records.h"
#include "routes.h"

namespace kestro::sandbox {

// Segments are looked up first, so an id is tried as a contact only when no segment has it; when
// neither is found, the answer names the segment.
Reply ListContactsOrGet(State& st, Call& c) {
  // The same path lists the contacts of a segment and names a single contact.
  if (json* segment = Find(st, FamilyNamed("segments"), c.last())) {
    const auto& ids = st.members[(*segment)["id"].get<std::string>()];
    std::vector<json> contacts;
    for (const json& contact : NewestFirst(AllRecords(st, "contacts")))
      if (ids.count(contact["id"].get<std::string>())) contacts.push_back(contact);
    return Page(contacts, c.request);
  }
  if (json* contact = Find(st, c.family, c.last())) return {200, *contact};
  return NotFound("Segment");
}

// With an `email` in the query, its value replaces the last path parameter before the shared
// Delete runs; otherwise the path's own value is used.
Reply DeleteContact(State& st, Call& c) {
  // An address travels in the query; the path then holds a stand-in segment.
  if (auto email = c.request.query.find("email"); email != c.request.query.end())
    c.params.back() = email->second;
  return Delete(st, c);
}

// Lists each topic, not only those the contact chose: a stored choice wins, and without one the
// topic's `default_subscription` is shown.
Reply ListContactTopics(State& st, Call& c) {
  json* contact = Find(st, c.family, c.last());
  if (!contact) return NotFound("Contact");
  // A contact without choices gets an empty entry here, so the search below finds nothing and the
  // defaults apply.
  const auto& chosen = st.subscriptions[(*contact)["id"].get<std::string>()];
  std::vector<json> topics;
  for (const json& topic : NewestFirst(AllRecords(st, "topics"))) {
    auto choice = chosen.find(topic["id"].get<std::string>());
    topics.push_back(
        {{"id", topic["id"]},
         {"name", topic.value("name", json())},
         {"description", topic.value("description", json())},
         {"subscription",
          choice != chosen.end() ? json(choice->second) : topic.value("default_subscription", json())}});
  }
  return Page(topics, c.request);
}

Reply UpdateContactTopics(State& st, Call& c) {
  json* contact = Find(st, c.family, c.last());
  if (!contact) return NotFound("Contact");
  // A missing `topics` becomes null, which the array check then refuses.
  const json& topics = c.body.contains("topics") ? c.body["topics"] : json();
  if (!topics.is_array()) return Invalid("The `topics` field must be an array.");
  if (auto bad = CheckMembers(st, kContactTopicsBody, c.body, kOnUpdate)) return *bad;
  // The whole list is checked before any choice is stored, so one bad entry, say the third of
  // three, leaves the first two unapplied as well.
  for (const json& t : topics) {
    if (!t.is_object() || !t.contains("id") || !t["id"].is_string())
      return Invalid("Each topic needs an `id` string.");
    if (!Find(st, FamilyNamed("topics"), t["id"])) return NotFound("Topic");
    if (t.value("subscription", "") != "opt_in" && t.value("subscription", "") != "opt_out")
      return Invalid("The `subscription` field must be opt_in or opt_out.");
  }
  // Merges into the earlier choices: topics the request leaves out keep theirs, and when a topic
  // is named twice the later entry wins.
  auto& chosen = st.subscriptions[(*contact)["id"].get<std::string>()];
  for (const json& t : topics) chosen[t["id"].get<std::string>()] = t["subscription"].get<std::string>();
  Touch(st, Part::kSubscriptions, (*contact)["id"].get<std::string>());
  return {200, {{"id", (*contact)["id"]}}};
}

// Memberships are kept by segment, so finding a contact's segments means testing each segment's
// member ids.
Reply ListContactSegments(State& st, Call& c) {
  json* contact = Find(st, c.family, c.last());
  if (!contact) return NotFound("Contact");
  std::vector<json> segments;
  for (const json& segment : NewestFirst(AllRecords(st, "segments")))
    if (st.members[segment["id"].get<std::string>()].count((*contact)["id"].get<std::string>()))
      segments.push_back(segment);
  return Page(segments, c.request);
}

std::optional<std::string> SubscriptionProblem(const State&, const json& value, const std::string& path) {
  // A value that is not a string simply compares unequal, so a number or null gets the message
  // below.
  if (value == "opt_in" || value == "opt_out") return std::nullopt;
  return "The `" + path + "` field must be opt_in or opt_out.";
}

// Shared by AddToSegment and RemoveFromSegment. The contact comes from the first path parameter
// and the segment from the last, and both must exist before anything changes.
Reply ChangeMembership(State& st, Call& c, bool add) {
  json* contact = Find(st, c.family, c.params.front());
  if (!contact) return NotFound("Contact");
  json* segment = Find(st, FamilyNamed("segments"), c.last());
  if (!segment) return NotFound("Segment");
  auto& ids = st.members[(*segment)["id"].get<std::string>()];
  std::string contactId = (*contact)["id"];
  // Adding a contact that is already a member also answers 200.
  if (add) {
    ids.insert(contactId);
    Touch(st, Part::kMembers, (*segment)["id"].get<std::string>());
    return {200, {{"id", (*segment)["id"]}}};
  }
  // erase returns 0 when the contact was not a member; that answers not found, and Touch is not
  // called because nothing changed.
  if (!ids.erase(contactId)) return NotFound("Segment membership");
  Touch(st, Part::kMembers, (*segment)["id"].get<std::string>());
  return {200, {{"id", (*segment)["id"]}, {"deleted", true}}};
}
Reply AddToSegment(State& st, Call& c) { return ChangeMembership(st, c, true); }
Reply RemoveFromSegment(State& st, Call& c) { return ChangeMembership(st, c, false); }

}  // namespace kestro::sandbox
