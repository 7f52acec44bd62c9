#include "delivery_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kestro::sandbox::delivery_index_test {
namespace {

using json = nlohmann::json;

json Delivery(const std::string& id, const std::string& webhook, const std::string& email,
              const std::string& status) {
  return {{"id", id}, {"webhook_id", webhook}, {"email_id", email}, {"status", status}};
}

// What a pass over every delivery finds, to hold the index's answers against.
std::vector<size_t> Scan(const std::vector<json>& items, const char* member, const std::string& value,
                         size_t rank) {
  std::vector<size_t> found;
  for (size_t pos = 0; pos < items.size(); ++pos)
    if (items[pos].value(member, json()) == value &&
        (rank == DeliveryIndex::kRanks || DeliveryIndex::Rank(items[pos]) == rank))
      found.push_back(pos);
  return found;
}

// After appends, status changes and a replacement of every delivery, the index answers exactly
// what a scan does.
TEST(DeliveryIndexTest, AnswersWhatAScanFinds) {
  std::vector<json> items;
  DeliveryIndex index;
  auto expectInStep = [&](const std::string& step) {
    for (const char* webhook : {"w1", "w2", "w3"}) {
      const DeliveryIndex::ByRank* mine = index.OfWebhook(items, webhook);
      for (size_t rank = 0; rank < DeliveryIndex::kRanks; ++rank) {
        std::vector<size_t> indexed;
        if (mine) indexed.assign((*mine)[rank].begin(), (*mine)[rank].end());
        EXPECT_EQ(indexed, Scan(items, "webhook_id", webhook, rank)) << step << ": " << webhook << " rank " << rank;
      }
    }
    for (const char* email : {"e1", "e2", "e3"}) {
      const std::vector<size_t>* mine = index.OfEmail(items, email);
      EXPECT_EQ(mine ? *mine : std::vector<size_t>(), Scan(items, "email_id", email, DeliveryIndex::kRanks))
          << step << ": " << email;
    }
  };

  expectInStep("empty");
  items.push_back(Delivery("d1", "w1", "e1", "pending"));
  items.push_back(Delivery("d2", "w2", "e1", "pending"));
  items.push_back(Delivery("d3", "w1", "e2", "pending"));
  expectInStep("three appended");

  // Each status a delivery goes through, and one the views do not know.
  for (const char* status : {"retrying", "failed", "succeeded", "queued"}) {
    items[0]["status"] = status;
    index.Restate(items, 0);
    expectInStep(std::string("d1 ") + status);
  }
  // Told of a change it has not seen appended yet, and of a position past the end.
  items.push_back(Delivery("d4", "w2", "e3", "pending"));
  items[3]["status"] = "failed";
  index.Restate(items, 3);
  index.Restate(items, 99);
  expectInStep("d4 appended failed");

  // A reset and new deliveries, as many as before: every position names another delivery.
  items = {Delivery("n1", "w3", "e3", "succeeded"), Delivery("n2", "w3", "e2", "failed"),
           Delivery("n3", "w1", "e1", "retrying"), Delivery("n4", "w2", "e1", "pending")};
  expectInStep("replaced");
  items.clear();
  expectInStep("cleared");

  // Deliveries without a webhook or an e-mail are passed over.
  items.push_back(json::object());
  items.push_back({{"id", 5}, {"webhook_id", 5}, {"status", 5}});
  items.push_back(Delivery("d5", "w1", "e1", "failed"));
  expectInStep("odd shapes");
}

}  // namespace
}  // namespace kestro::sandbox::delivery_index_test
