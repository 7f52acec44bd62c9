// The data folder's database: what a change marks is what a restart finds, in its order, and the
// verification the tests run on every commit finds a change that was not marked.
#include "store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storage.h"

namespace kestro::sandbox::store_test {
namespace {

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("kestro-store-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    std::ofstream(dir_ + "/sandbox.db").flush();  // Storage makes the file; the store never does
    ASSERT_EQ(store_.Open(dir_ + "/sandbox.db"), "");
    st_.tracking = true;
  }
  void TearDown() override {
    store_.Close();
    std::filesystem::remove_all(dir_);
  }

  json Record(const std::string& id, int n) { return {{"object", "email"}, {"id", id}, {"n", n}}; }
  void Add(const std::string& id, int n) {
    st_.items["emails"].push_back(Record(id, n));
    TouchRecord(st_, "emails", id);
  }
  static json Ready(const std::string& id, bool manual) { return {{"id", id}, {"manual", manual}}; }
  void Queue(const json& item) {
    st_.ready.push_back(item);
    TouchReady(st_, true, item);
  }

  std::string dir_;
  Store store_;
  State st_;
};

TEST_F(StoreTest, MarkedChangesAreWhatARestartFinds) {
  for (int i = 0; i < 5; ++i) Add("e" + std::to_string(i), i);
  st_.timers.emplace(5, json{{"kind", "retry"}, {"delivery_id", "d1"}});
  TouchTimer(st_, true, 5, {{"kind", "retry"}, {"delivery_id", "d1"}});
  st_.timers.emplace(5, json{{"kind", "retry"}, {"delivery_id", "d2"}});
  TouchTimer(st_, true, 5, {{"kind", "retry"}, {"delivery_id", "d2"}});
  for (const json& item : {Ready("d1", false), Ready("d2", false), Ready("d1", true), Ready("d2", false)})
    Queue(item);
  ASSERT_TRUE(store_.Commit(st_));
  EXPECT_EQ(store_.Verify(st_), "");

  // A removal in the middle, an update, appends after it, and the first of two equal-time timers
  // run: each keeps the order the state in memory has.
  auto& emails = st_.items["emails"];
  emails.erase(emails.begin() + 1);
  TouchRecord(st_, "emails", "e1");
  emails[2]["n"] = 20;
  TouchRecord(st_, emails[2]);
  Add("e9", 9);
  Add("e5", 5);
  auto first = st_.timers.begin();
  TouchTimer(st_, false, first->first, first->second);
  st_.timers.erase(first);
  st_.events["e0"].push_back({{"type", "email.sent"}});
  Touch(st_, Part::kEvents, "e0");
  st_.members["s1"].insert("c1");
  Touch(st_, Part::kMembers, "s1");
  st_.blobs["a1"] = "aGk=";
  Touch(st_, Part::kBlob, "a1");
  st_.clockOffsetMs = 3600000;
  Touch(st_, Part::kClock);
  // A queued delivery taken from the middle, the first of two equal ones, and one queued after.
  TouchReady(st_, false, st_.ready[1]);
  st_.ready.erase(st_.ready.begin() + 1);
  Queue(Ready("d3", false));
  ASSERT_TRUE(store_.Commit(st_));
  EXPECT_EQ(store_.Verify(st_), "");

  json kept;
  ASSERT_EQ(store_.Read(kept), "");
  std::vector<std::string> ids;
  for (const json& e : kept["items"]["emails"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"e0", "e2", "e3", "e4", "e9", "e5"}));
  EXPECT_EQ(kept["items"]["emails"][2]["n"], 20);
  EXPECT_EQ(kept["timers"], json({{{"due", 5}, {"action", {{"kind", "retry"}, {"delivery_id", "d2"}}}}}));
  EXPECT_EQ(kept["ready"], json({Ready("d1", false), Ready("d1", true), Ready("d2", false), Ready("d3", false)}));
  EXPECT_EQ(kept["clock_offset_ms"], 3600000);
  EXPECT_EQ(kept["changes"], st_.changes);
}

TEST_F(StoreTest, VerificationFindsAChangeThatWasNotMarked) {
  Add("e1", 1);
  ASSERT_TRUE(store_.Commit(st_));
  struct Case {
    const char* name;
    std::function<void(State&)> change;
  };
  const Case cases[] = {
      {"record changed", [](State& st) { st.items["emails"][0]["n"] = 2; }},
      {"record added",
       [](State& st) {
         st.items["emails"].push_back({{"id", "e2"}});
       }},
      {"event added",
       [](State& st) {
         st.events["e1"].push_back({{"type", "email.sent"}});
       }},
      {"timer added",
       [](State& st) {
         st.timers.emplace(1, json{{"kind", "retry"}, {"delivery_id", "d"}});
       }},
      {"subscription", [](State& st) { st.subscriptions["c1"]["t1"] = "opt_in"; }},
      {"ready",
       [](State& st) {
         st.ready.push_back({{"id", "d1"}, {"manual", false}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json before = Snapshot(st_);
    c.change(st_);
    MarkChanged(st_);  // counted, but not said what
    ASSERT_TRUE(store_.Commit(st_));
    EXPECT_NE(store_.Verify(st_).find("differs from the state in memory"), std::string::npos);
    ASSERT_EQ(Restore(st_, before), "");  // back, and written whole
    ASSERT_TRUE(store_.Commit(st_));
    EXPECT_EQ(store_.Verify(st_), "");
  }
}

}  // namespace
}  // namespace kestro::sandbox::store_test
