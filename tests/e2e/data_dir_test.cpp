// kestro-sandbox's --data-dir belongs to the user who runs it: a folder or a state that someone
// else could have written is refused, a save never writes through a planted link, and a state it
// cannot load stops it with a message and stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness.h"

namespace kestro::e2e {
namespace {

using json = nlohmann::json;

RunResult StartSandbox(const std::vector<std::string>& args, int umask = -1) {
  return e2e::Run(args, {}, {.binary = KESTRO_SANDBOX_BIN, .umask = umask});
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void ExpectRefused(const RunResult& r, const std::string& fault) {
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(fault), std::string::npos) << r.err;
}

TEST(DataDirTest, NewFolderIsPrivateWhateverTheUmask) {
  TempDir dir;
  dir.Write("seed.json", R"({"bogus": []})");  // stops the start right after the folder is made
  const std::string data = dir.Path("a/b/data");
  RunResult r = StartSandbox({"--data-dir", data, "--seed", dir.Path("seed.json")}, 0);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ModeOf(data), 0700u);
}

TEST(DataDirTest, FolderOrStateOthersCouldWriteIsRefused) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path("open"));
  ::chmod(dir.Path("open").c_str(), 0777);
  ExpectRefused(StartSandbox({"--data-dir", dir.Path("open")}),
                dir.Path("open") + ": group or others can write to it");

  std::filesystem::create_directory(dir.Path("group"));
  ::chmod(dir.Path("group").c_str(), 0770);
  ExpectRefused(StartSandbox({"--data-dir", dir.Path("group")}), "group or others can write to it");

  // A state file that is a link: whatever it points at is not the sandbox's to load or write.
  std::filesystem::create_directory(dir.Path("linked"));
  ::chmod(dir.Path("linked").c_str(), 0700);
  dir.Write("elsewhere.json", "{}");
  std::filesystem::create_symlink(dir.Path("elsewhere.json"), dir.Path("linked/state.json"));
  ExpectRefused(StartSandbox({"--data-dir", dir.Path("linked")}), "state.json: is a symbolic link");
  EXPECT_EQ(dir.Read("elsewhere.json"), "{}");

  if (::geteuid() == 0) {  // only root can give a file away
    std::filesystem::create_directory(dir.Path("theirs"));
    ::chmod(dir.Path("theirs").c_str(), 0700);
    ASSERT_EQ(::chown(dir.Path("theirs").c_str(), 65534, 65534), 0);
    ExpectRefused(StartSandbox({"--data-dir", dir.Path("theirs")}), "belongs to another user");
  }
}

TEST(DataDirTest, SaveNeverWritesThroughAPlantedTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path("data"));
  ::chmod(dir.Path("data").c_str(), 0700);
  dir.Write("victim", "precious\n");
  std::filesystem::create_symlink(dir.Path("victim"), dir.Path("data/state.json.tmp"));
  {
    Sandbox sandbox({"--data-dir", dir.Path("data")});
    EXPECT_EQ(sandbox.call("POST", "/domains", R"({"name":"kept.example"})", {{"Authorization", "Bearer k"}})
                  .status,
              200);
  }
  EXPECT_EQ(dir.Read("victim"), "precious\n");
  EXPECT_EQ(ModeOf(dir.Path("data/state.json")), 0600u);
  EXPECT_NE(dir.Read("data/state.json")->find("kept.example"), std::string::npos);
}

TEST(DataDirTest, DamagedStateStopsTheStartAndIsKept) {
  TempDir dir;
  const std::string data = dir.Path("data");
  {
    Sandbox sandbox({"--data-dir", data});
    sandbox.call("POST", "/emails",
                 R"({"from":"a@example.com","to":["b@example.com"],"subject":"s","text":"t"})",
                 {{"Authorization", "Bearer k"}});
  }
  const json good = json::parse(*dir.Read("data/state.json"));
  ASSERT_FALSE(good["timers"].empty());  // the e-mail's delivery is due in a second

  struct Case {
    std::string name;
    std::function<void(json&)> damage;  // empty: the file is not JSON at all
    std::string fault;
  };
  const Case cases[] = {
      {"not JSON", nullptr, "not valid JSON"},
      {"a list", [](json& s) { s = json::array(); }, "the state is not a JSON object"},
      {"newer", [](json& s) { s["version"] = 2; },
       "the state is of version 2, which this kestro-sandbox cannot read"},
      {"item", [](json& s) { s["items"]["emails"][0] = 5; }, "items.emails[0] must be an object"},
      {"item id", [](json& s) { s["items"]["emails"][0]["id"] = 5; }, "items.emails[0].id must be a string"},
      {"timer due", [](json& s) { s["timers"][0]["due"] = "soon"; }, "timers[0].due must be an integer"},
      {"timer type", [](json& s) { s["timers"][0]["action"]["type"] = 5; },
       "timers[0].action.type must be a string"},
      {"timer kind", [](json& s) { s["timers"][0]["action"]["kind"] = "explode"; }, "timers[0].action.kind"},
      {"ready id",
       [](json& s) {
         s["ready"] = {{{"id", 5}, {"manual", false}}};
       },
       "ready[0].id must be a string"},
      {"members",
       [](json& s) {
         s["members"] = {{"seg", {1}}};
       },
       "members.seg[0] must be a string"},
      {"clock", [](json& s) { s.erase("clock_offset_ms"); }, "clock_offset_ms is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = "{\"version\": 1, ";
    if (c.damage) {
      json damaged = good;
      c.damage(damaged);
      bytes = damaged.dump();
    }
    dir.Write("data/state.json", bytes);
    ::chmod(dir.Path("data/state.json").c_str(), 0600);
    ExpectRefused(StartSandbox({"--data-dir", data}),
                  "cannot load the state in " + data + "/state.json: " + c.fault);
    EXPECT_EQ(dir.Read("data/state.json"), bytes);
  }
}

}  // namespace
}  // namespace kestro::e2e
