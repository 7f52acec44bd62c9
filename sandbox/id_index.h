// Finding a record of a family by its id without reading the whole family: timers, deliveries and
// every request that names a record look one up, and a scan made each of them cost time in
// proportion to everything stored (10,000 due timers over 10,000 e-mails took half a minute).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestro::sandbox {

// Positions of the records of one vector by their "id". Records are appended far more often than
// removed, and they are appended and removed in many places: rather than asking each of them to
// keep it, the index follows appends by itself and starts again when it finds the records before
// its end moved (a removal) or a position it holds naming another record.
class IdIndex {
 public:
  nlohmann::json* Find(std::vector<nlohmann::json>& items, const std::string& id) {
    if (!InStep(items)) Clear();
    for (; indexed_ < items.size(); ++indexed_) {
      const std::string* key = IdOf(items[indexed_]);
      if (key) at_.emplace(*key, indexed_);  // the first of equal ids, as a scan finds
      lastId_ = key ? *key : std::string();
    }
    auto found = at_.find(id);
    if (found == at_.end()) return nullptr;
    nlohmann::json& item = items[found->second];
    if (const std::string* key = IdOf(item); key && *key == id) return &item;
    // Out of step in a way the checks above cannot see: look once more from scratch.
    Clear();
    return Find(items, id);
  }

 private:
  static const std::string* IdOf(const nlohmann::json& item) {
    if (!item.is_object()) return nullptr;
    auto it = item.find("id");
    return it != item.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  }

  // Ids are unique, so the last record indexed still being where it was means nothing before it
  // was removed.
  bool InStep(const std::vector<nlohmann::json>& items) const {
    if (indexed_ == 0) return true;
    if (indexed_ > items.size()) return false;
    const std::string* key = IdOf(items[indexed_ - 1]);
    return key ? *key == lastId_ : lastId_.empty();
  }

  void Clear() {
    at_.clear();
    indexed_ = 0;
    lastId_.clear();
  }

  std::unordered_map<std::string, size_t> at_;
  size_t indexed_ = 0;
  std::string lastId_;
};

}  // namespace kestro::sandbox
