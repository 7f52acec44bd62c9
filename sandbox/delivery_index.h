// Webhook deliveries by webhook and status, and by e-mail, so that the inbox's views and the
// filtered delivery list read only the deliveries they show: with 200 webhooks and 20,000
// deliveries, a pass over them all held the state's lock for seconds on every change the open
// inbox saw.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestro::sandbox {

// Positions in the deliveries' vector (oldest first). Deliveries are only ever appended, or all
// replaced at once (a reset, a restore, a load): the index follows appends by itself and starts
// again when the delivery it indexed last is no longer where it was. A delivery's webhook and
// e-mail never change; its status does, and Restate is told of each change (by Touch, which every
// change of a delivery goes through).
class DeliveryIndex {
 public:
  // The order the views show statuses in: the ones that need a look first.
  static constexpr const char* kStatuses[] = {"failed", "retrying", "pending", "succeeded"};
  static constexpr size_t kRanks = std::size(kStatuses) + 1;  // the last: any other status
  static constexpr size_t kFailed = 0;

  static size_t Rank(const nlohmann::json& delivery) {
    auto status = delivery.find("status");
    if (status != delivery.end() && status->is_string())
      for (size_t i = 0; i < std::size(kStatuses); ++i)
        if (*status == kStatuses[i]) return i;
    return kRanks - 1;
  }

  // A webhook's deliveries by rank, each set oldest first.
  using ByRank = std::array<std::set<size_t>, kRanks>;

  const ByRank* OfWebhook(const std::vector<nlohmann::json>& items, const std::string& id) {
    Sync(items);
    auto found = webhooks_.find(id);
    return found == webhooks_.end() ? nullptr : &found->second;
  }

  // An e-mail's deliveries, oldest first.
  const std::vector<size_t>* OfEmail(const std::vector<nlohmann::json>& items, const std::string& id) {
    Sync(items);
    auto found = emails_.find(id);
    return found == emails_.end() ? nullptr : &found->second;
  }

  // The delivery at `pos` may have changed its status.
  void Restate(const std::vector<nlohmann::json>& items, size_t pos) {
    Sync(items);
    if (pos >= indexed_) return;
    size_t rank = Rank(items[pos]);
    if (rank == rank_[pos]) return;
    if (const std::string* webhook = Member(items[pos], "webhook_id")) {
      ByRank& mine = webhooks_[*webhook];
      mine[rank_[pos]].erase(pos);
      mine[rank].insert(pos);
    }
    rank_[pos] = rank;
  }

 private:
  static const std::string* Member(const nlohmann::json& item, const char* name) {
    if (!item.is_object()) return nullptr;
    auto it = item.find(name);
    return it != item.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  }

  void Sync(const std::vector<nlohmann::json>& items) {
    if (!InStep(items)) {
      webhooks_.clear();
      emails_.clear();
      rank_.clear();
      indexed_ = 0;
    }
    for (; indexed_ < items.size(); ++indexed_) {
      const nlohmann::json& d = items[indexed_];
      rank_.push_back(Rank(d));
      if (const std::string* webhook = Member(d, "webhook_id")) webhooks_[*webhook][rank_.back()].insert(indexed_);
      if (const std::string* email = Member(d, "email_id")) emails_[*email].push_back(indexed_);
    }
    const std::string* last = indexed_ ? Member(items[indexed_ - 1], "id") : nullptr;
    lastId_ = last ? *last : std::string();
  }

  // Ids are unique, so the last delivery indexed still being where it was means that the
  // deliveries were not replaced.
  bool InStep(const std::vector<nlohmann::json>& items) const {
    if (indexed_ == 0) return true;
    if (indexed_ > items.size()) return false;
    const std::string* id = Member(items[indexed_ - 1], "id");
    return id ? *id == lastId_ : lastId_.empty();
  }

  std::unordered_map<std::string, ByRank> webhooks_;
  std::unordered_map<std::string, std::vector<size_t>> emails_;
  std::vector<size_t> rank_;  // the rank each delivery is indexed under
  size_t indexed_ = 0;
  std::string lastId_;
};

}  // namespace kestro::sandbox
