// The JSON forms of the update-check cache and of the release server's version
// answer. The only updater file that needs the JSON value type.
#include <nlohmann/json.hpp>

#include "ascii.h"
#include "json/json.h"
#include "updater/interface.h"

namespace kestro::updater {

namespace {

// The member named `key`, matched without regard to case (an exact match wins);
// nullptr when there is none.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Reads `data` as a JSON object; null counts as an empty object, as it sets nothing.
Status ReadObject(std::string_view data, json::Value& out) {
  if (Status s = json::Read(data, out); !s) return s;
  if (out.is_null()) out = json::Value::object();
  if (!out.is_object())
    return Status::Fail(std::string("cannot decode ") + out.type_name() + " as an object");
  return Status::Ok();
}

// A string member into `out`; absent or null leaves `out` alone.
Status readString(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  const json::Value* v = member(object, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  if (!v->is_string()) {
    return Status::Fail("cannot decode " + std::string(v->type_name()) + " as the string \"" +
                        std::string(key) + "\"");
  }
  out = v->get<std::string>();
  return Status::Ok();
}

}  // namespace

Result<std::string> EncodeCache(const updateCache& cache) {
  // A record without a time is written with the zero time, as the reader of
  // the file would then count it stale.
  platform::LocalTime zero;
  zero.unixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  auto when = FormatRFC3339(cache.LastCheck.value_or(zero));
  if (!when) return when;
  return "{\"last_check\":" + json::Quote(*when) + ",\"latest_version\":" + json::Quote(cache.LatestVersion) +
         "}";
}

Result<updateCache> DecodeCache(std::string_view data) {
  json::Value v;
  if (Status s = ReadObject(data, v); !s) return s;
  std::optional<std::string> when, latest;
  if (Status s = readString(v, "last_check", when); !s) return s;
  if (Status s = readString(v, "latest_version", latest); !s) return s;
  updateCache cache;
  if (when) {
    auto t = ParseRFC3339(*when);
    if (!t) return t.status();
    cache.LastCheck = *t;
  }
  cache.LatestVersion = latest.value_or("");
  return cache;
}

Result<std::string> DecodeVersionResponse(std::string_view body) {
  json::Value v;
  if (Status s = ReadObject(body, v); !s) return s;
  std::optional<std::string> version;
  if (Status s = readString(v, "version", version); !s) return s;
  return version.value_or("");
}

}  // namespace kestro::updater
