#include "storage.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "api.h"
#include "delivery.h"
#include "json_input.h"
#include "platform/platform.h"

namespace kestro::sandbox {

namespace {

constexpr const char* kSnapshot = "state.json";

// Writes the bytes to `path` so that, after a crash at any moment, the file holds either its old
// or its new content: a temporary file beside it, flushed to disk, renamed over it.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
#ifdef _WIN32
  // kestro's own replacement: flushed to disk, then moved over the old file with write-through.
  return static_cast<bool>(platform::WriteFileAtomic(path, bytes, 0600));
#else
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return false;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return false;
  // The rename itself lives in the folder: flush that too, or a power cut may undo it.
  std::string folder = std::filesystem::path(path).parent_path().string();
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
#endif
}

// The seed's members, in the order their items may refer to each other.
constexpr std::pair<std::string_view, std::string_view> kSeedFamilies[] = {
    {"domains", "domains"},   {"contact_properties", "contact-properties"},
    {"topics", "topics"},     {"segments", "segments"},
    {"contacts", "contacts"}, {"templates", "templates"},
    {"webhooks", "webhooks"}, {"api_keys", "api-keys"},
};

}  // namespace

json Snapshot(const State& st) {
  json timers = json::array();
  for (const auto& [due, action] : st.timers) timers.push_back({{"due", due}, {"action", action}});
  json members = json::object();
  for (const auto& [segment, contacts] : st.members) members[segment] = contacts;
  return {{"version", 1},          {"items", st.items},
          {"members", members},    {"subscriptions", st.subscriptions},
          {"events", st.events},   {"deliveries", st.deliveries},
          {"ready", st.ready},     {"blobs", st.blobs},
          {"timers", timers},      {"clock_offset_ms", st.clockOffsetMs},
          {"changes", st.changes}, {"failed_timers", st.failedTimers}};
}

void Restore(State& st, const json& snapshot) {
  st.items = snapshot.at("items").get<std::map<std::string, std::vector<json>>>();
  st.members.clear();
  for (const auto& [segment, contacts] : snapshot.at("members").items())
    st.members[segment] = contacts.get<std::set<std::string>>();
  st.subscriptions =
      snapshot.at("subscriptions").get<std::map<std::string, std::map<std::string, std::string>>>();
  st.events = snapshot.at("events").get<std::map<std::string, std::vector<json>>>();
  st.deliveries = snapshot.at("deliveries").get<std::vector<json>>();
  st.blobs = snapshot.at("blobs").get<std::map<std::string, std::string>>();
  st.ready.clear();
  for (const json& item : snapshot.at("ready")) st.ready.push_back(item);
  st.timers.clear();
  for (const json& t : snapshot.at("timers"))
    st.timers.emplace(t.at("due").get<std::int64_t>(), t.at("action"));
  st.clockOffsetMs = snapshot.at("clock_offset_ms").get<std::int64_t>();
  st.changes = snapshot.at("changes").get<std::uint64_t>();
  st.failedTimers = snapshot.value("failed_timers", json::array()).get<std::vector<json>>();
}

std::string Storage::Load(State& st) {
  if (dir_.empty()) return "";
  std::error_code error;
  std::filesystem::create_directories(dir_, error);
  if (error) return "cannot create --data-dir " + dir_ + ": " + error.message();
  std::ifstream in(std::filesystem::path(dir_) / kSnapshot, std::ios::binary);
  if (!in) return "";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  ParsedJson parsed = ParseJson(bytes.str());
  if (!parsed.ok()) return "cannot read the state in --data-dir " + dir_ + ": " + parsed.message;
  try {
    Restore(st, parsed.value);
  } catch (const std::exception& e) {
    return "cannot read the state in --data-dir " + dir_ + ": " + e.what();
  }
  saved_ = st.changes;
  everSaved_ = true;
  return "";
}

bool Storage::Save(State& st) {
  if (dir_.empty() || (everSaved_ && saved_ == st.changes)) return true;
  if (!ReplaceFile((std::filesystem::path(dir_) / kSnapshot).string(), Dump(Snapshot(st)))) return false;
  saved_ = st.changes;
  everSaved_ = true;
  return true;
}

std::string LoadSeed(State& st, const std::string& text, const std::string& name) {
  ParsedJson parsed = ParseJson(text);
  if (parsed.fault == ParsedJson::kTooDeep)
    return name + ": nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  if (parsed.fault == ParsedJson::kNumberTooLarge) return name + ": invalid JSON: " + parsed.message;
  if (!parsed.ok()) {
    size_t colon = parsed.message.rfind(": ");
    return name + ": " + LineAndColumn(text, parsed.byte == 0 ? 0 : parsed.byte - 1) + ": invalid JSON" +
           (colon == std::string::npos ? "" : parsed.message.substr(colon));
  }
  return ApplySeed(st, parsed.value, name);
}

std::string ApplySeed(State& st, const json& seed, const std::string& name) {
  if (!seed.is_object()) return name + ": line 1, column 1: expected a JSON object";
  for (const auto& [key, value] : seed.items()) {
    bool known = false;
    for (const auto& [member, family] : kSeedFamilies) known = known || key == member;
    if (!known)
      return name + ": unknown member \"" + key +
             "\" (expected domains, contact_properties, topics, "
             "segments, contacts, templates, webhooks or api_keys)";
    if (!value.is_array()) return name + ": \"" + key + "\" must be an array";
  }
  json kept = Snapshot(st);
  for (const auto& [member, family] : kSeedFamilies) {
    auto list = seed.find(std::string(member));
    if (list == seed.end()) continue;
    for (size_t i = 0; i < list->size(); ++i) {
      const json& item = (*list)[i];
      std::string where = name + ": " + std::string(member) + "[" + std::to_string(i) + "]: ";
      Reply reply = item.is_object() ? CreateFromSeed(st, family, item) : Invalid("expected a JSON object");
      if (reply.status / 100 != 2) {
        Restore(st, kept);
        return where + reply.body.value("message", "refused");
      }
    }
  }
  return "";
}

void ResetState(State& st) {
  st.items.clear();
  st.members.clear();
  st.subscriptions.clear();
  st.events.clear();
  st.deliveries.clear();
  st.ready.clear();
  st.blobs.clear();
  st.timers.clear();
  st.failedTimers.clear();
  st.idempotent.clear();
  st.clockOffsetMs = 0;
  ++st.changes;
}

}  // namespace kestro::sandbox
