#include "id_index.h"

#include <gtest/gtest.h>

namespace kestro::sandbox::id_index_test {
namespace {

using json = nlohmann::json;

json Record(const std::string& id) { return {{"id", id}}; }

// After every change of the vector, the index finds exactly what a scan finds.
TEST(IdIndexTest, FollowsAppendsAndRemovalsMadeBehindItsBack) {
  std::vector<json> items;
  IdIndex index;
  auto expectFound = [&](const std::vector<std::string>& present, const std::vector<std::string>& absent) {
    for (const std::string& id : present) {
      json* found = index.Find(items, id);
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ((*found)["id"], id);
    }
    for (const std::string& id : absent) EXPECT_EQ(index.Find(items, id), nullptr) << id;
  };

  EXPECT_EQ(index.Find(items, "a"), nullptr);
  for (const char* id : {"a", "b", "c", "d"}) items.push_back(Record(id));
  expectFound({"a", "b", "c", "d"}, {"e"});

  // A removal in the middle followed by an append: the same size as before, every position moved.
  items.erase(items.begin() + 1);
  items.push_back(Record("e"));
  expectFound({"a", "c", "d", "e"}, {"b"});

  // The last record removed and another put in its place.
  items.pop_back();
  items.push_back(Record("f"));
  expectFound({"a", "c", "d", "f"}, {"e"});

  // Records without a usable id are passed over; a cleared vector holds nothing.
  items.push_back(json::array());
  items.push_back({{"id", 5}});
  items.push_back(Record("g"));
  expectFound({"a", "g"}, {"5"});
  items.clear();
  expectFound({}, {"a", "g"});
  items.push_back(Record("g"));
  expectFound({"g"}, {"a"});
}

}  // namespace
}  // namespace kestro::sandbox::id_index_test
