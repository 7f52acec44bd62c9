// Templates' own actions; create, list, update and delete are the generic ones.
#include "clock.h"
#include "records.h"
#include "routes.h"

namespace kestro::sandbox {

Reply DuplicateTemplate(State& st, Call& c) {
  json* original = Find(st, c.family, c.last());
  if (!original) return NotFound("Template");
  json copy = *original;
  json fresh = NewRecord(c.family, st);
  copy["id"] = fresh["id"];
  copy["created_at"] = fresh["created_at"];
  copy.erase("updated_at");
  copy["alias"] = nullptr;  // an alias names one template only
  copy["status"] = "draft";
  copy["published_at"] = nullptr;
  const json id = copy["id"];
  AddRecord(st, c.family.name, std::move(copy));
  return {200, {{"object", "template"}, {"id", id}}};
}

Reply PublishTemplate(State& st, Call& c) {
  json* tpl = Find(st, c.family, c.last());
  if (!tpl) return NotFound("Template");
  (*tpl)["status"] = "published";
  (*tpl)["published_at"] = IsoTime(SandboxNowMs(st));
  TouchRecord(st, *tpl);
  return {200, {{"object", "template"}, {"id", (*tpl)["id"]}}};
}

}  // namespace kestro::sandbox
