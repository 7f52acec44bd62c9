// kestro-sandbox's --data-dir belongs to the user who runs it: a folder or a state that someone
// else could have written is refused, a save never writes through a planted link, and a state it
// cannot load (the database, or the snapshot file of older sandboxes it imports) stops it with a
// message and stays as it was. What a kill loses: nothing that was answered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"

namespace kestro::e2e::data_dir_test {
namespace {

using json = nlohmann::json;

// Runs the sandbox program to its end and returns its status and output, so it suits starts that
// are expected to stop by themselves. Tests that need a running server construct a Sandbox
// instead.
RunResult StartSandbox(const std::vector<std::string>& args, int umask = -1) {
  return e2e::Run(args, {}, {.binary = KESTRO_SANDBOX_BIN, .umask = umask});
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a regular
// file of mode 0100600 gives 0600. The zeroed struct makes a failed stat give 0, which matches
// none of the expected modes.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A refusal has a fixed form: exit status 2, nothing on stdout and a single line on stderr. The
// fault may be any part of that line, so callers can pass the whole message or just its telling
// words.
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
  // A umask of 0 takes no permission away. A folder made with the usual 0777, or a file with 0666,
  // would stay open to everyone, so the private modes below must come from the sandbox itself.
  RunResult r = StartSandbox({"--data-dir", data, "--seed", dir.Path("seed.json")}, 0);
  // The status is 1 and not the 2 of a refused folder: the folder was accepted, and the seed file
  // ended the start.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(data + "/sandbox.db"), 0600u);
}

TEST(DataDirTest, FolderOrStateOthersCouldWriteIsRefused) {
  TempDir dir;
  // The mode is set by a separate chmod because the umask can remove bits from a newly created
  // folder, while chmod applies the mode as given.
  std::filesystem::create_directory(dir.Path("open"));
  ::chmod(dir.Path("open").c_str(), 0777);
  ExpectRefused(StartSandbox({"--data-dir", dir.Path("open")}),
                dir.Path("open") + ": group or others can write to it");

  std::filesystem::create_directory(dir.Path("group"));
  ::chmod(dir.Path("group").c_str(), 0770);
  // Write permission for the group is enough for a refusal, even when others have no access at
  // all.
  ExpectRefused(StartSandbox({"--data-dir", dir.Path("group")}), "group or others can write to it");

  // A state file that is a link: whatever it points at is not the sandbox's to load or write.
  std::filesystem::create_directory(dir.Path("linked"));
  ::chmod(dir.Path("linked").c_str(), 0700);
  dir.Write("elsewhere.json", "{}");
  std::filesystem::create_symlink(dir.Path("elsewhere.json"), dir.Path("linked/state.json"));
  // The folder itself is private here, so the link is the only ground for the refusal. The next
  // line checks that the file behind it was left alone.
  ExpectRefused(StartSandbox({"--data-dir", dir.Path("linked")}), "state.json: is a symbolic link");
  EXPECT_EQ(dir.Read("elsewhere.json"), "{}");
  // The same for the database and its log, which a write would go through.
  for (const char* file : {"sandbox.db", "sandbox.db-wal"}) {
    SCOPED_TRACE(file);
    // Removing the folder deletes the link from the round before, not the file it points to, so
    // elsewhere.json is still there for the next round.
    std::filesystem::remove_all(dir.Path("linked"));
    std::filesystem::create_directory(dir.Path("linked"));
    ::chmod(dir.Path("linked").c_str(), 0700);
    // A link named sandbox.db can only be planted where no database exists yet. For the log, a
    // real database has to be there first, so a sandbox is started once to make it.
    if (std::string(file) != "sandbox.db") {
      // The object lives only to the end of this block, so the sandbox has stopped before the link
      // is planted. Its own log is gone by then, which leaves the name free; create_symlink throws
      // if the name is taken.
      Sandbox made({"--data-dir", dir.Path("linked")});
    }
    std::filesystem::create_symlink(dir.Path("elsewhere.json"), dir.Path("linked/") + file);
    ExpectRefused(StartSandbox({"--data-dir", dir.Path("linked")}),
                  std::string(file) + ": is a symbolic link");
    EXPECT_EQ(dir.Read("elsewhere.json"), "{}");
  }
  // A database another user could write.
  std::filesystem::remove_all(dir.Path("linked"));
  {
    std::filesystem::create_directory(dir.Path("linked"));
    ::chmod(dir.Path("linked").c_str(), 0700);
    // Makes a real database and stops again at the end of the block. Afterwards only the mode of
    // that file is widened, so the folder passes and the file is what gets refused.
    Sandbox made({"--data-dir", dir.Path("linked")});
  }
  ::chmod(dir.Path("linked/sandbox.db").c_str(), 0666);
  ExpectRefused(StartSandbox({"--data-dir", dir.Path("linked")}),
                "sandbox.db: group or others can write to it");

  if (::geteuid() == 0) {  // only root can give a file away
    std::filesystem::create_directory(dir.Path("theirs"));
    ::chmod(dir.Path("theirs").c_str(), 0700);
    // The mode stays at 0700, so ownership alone causes the refusal. A failed chown has to end the
    // test, since the folder would still belong to the user who runs it.
    ASSERT_EQ(::chown(dir.Path("theirs").c_str(), 65534, 65534), 0);
    ExpectRefused(StartSandbox({"--data-dir", dir.Path("theirs")}), "belongs to another user");
  }
}

const char* const kAuth = "Bearer k";
const std::string kSend = R"({"from":"a@example.com","to":["b@example.com"],"subject":"s","text":"t"})";

// Sends one authorized request and expects status 200. The check is not fatal, so the test goes on
// with whatever body came back.
json Call(const Sandbox& sandbox, const std::string& method, const std::string& target,
          const std::string& body = "") {
  HttpReply r = sandbox.call(method, target, body, {{"Authorization", kAuth}});
  EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a throw
  // from the parser.
  return json::parse(r.body, nullptr, false);
}

TEST(DataDirTest, WritesNeverGoThroughAPlantedTemporaryFileAndFilesArePrivate) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path("data"));
  ::chmod(dir.Path("data").c_str(), 0700);
  dir.Write("victim", "precious\n");
  // Both links take names that a save by way of a temporary file would use, one for the database
  // and one for the snapshot. Writing through either would overwrite the victim.
  std::filesystem::create_symlink(dir.Path("victim"), dir.Path("data/sandbox.db.tmp"));
  std::filesystem::create_symlink(dir.Path("victim"), dir.Path("data/state.json.tmp"));
  {
    // The inner block stops the sandbox before the checks that follow, so these see the files as
    // they are after a full stop.
    Sandbox sandbox({"--data-dir", dir.Path("data")});
    Call(sandbox, "POST", "/domains", R"({"name":"kept.example"})");
    EXPECT_EQ(ModeOf(dir.Path("data/sandbox.db-wal")), 0600u);  // the log, while it runs
  }
  EXPECT_EQ(dir.Read("victim"), "precious\n");
  EXPECT_EQ(ModeOf(dir.Path("data/sandbox.db")), 0600u);
  // The save went to the database, and no snapshot file was made beside it.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("data/state.json")));
  // A second sandbox on the same folder shows that the domain was really stored and that the
  // planted links did not hinder the save.
  Sandbox again({"--data-dir", dir.Path("data")});
  EXPECT_EQ(Call(again, "GET", "/domains")["data"][0]["name"], "kept.example");
}

// Eight clients send while the sandbox is killed: every send that was answered is there after a
// restart, with its events.
TEST(DataDirTest, KillLosesNothingThatWasAnswered) {
  TempDir dir;
  const std::string data = dir.Path("data");
  // One list for each client, so no two threads append to the same vector. The outer vector has
  // its final size before the threads start, which keeps their references valid.
  std::vector<std::vector<std::string>> answered(8);
  {
    Sandbox sandbox({"--data-dir", data});
    const int port = sandbox.port();
    // Both variables are shared by all clients and the main thread without a lock, so they have to
    // be atomic.
    std::atomic<int> count = 0;
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    for (auto& ids : answered)
      clients.emplace_back([&, port] {
        // Each client sends at most 200 times, 1600 in all, which is well above the 120 answers
        // awaited below. The clients are thus normally still busy when the kill comes.
        for (int i = 0; i < 200 && !stop; ++i) {
          // The kill breaks open connections, and an exception that left the thread function would
          // end the whole test program through std::terminate.
          try {
            HttpReply r = HttpCall(port, "POST", "/emails", kSend, {{"Authorization", kAuth}});
            if (r.status != 200) continue;
            // The id is stored before the count goes up, so a count of 120 means that at least 120
            // ids are in the lists.
            ids.push_back(json::parse(r.body)["id"]);
            ++count;
          } catch (const std::exception&) {
            return;  // the sandbox is gone
          }
        }
      });
    // Waits at most 10000 times 2 ms, about 20 seconds, so a sandbox that stops answering cannot
    // hang the test.
    for (int wait = 0; wait < 10000 && count < 120; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sandbox.Crash();  // while the clients still send
    stop = true;
    // The join has to come before the lists are read, since the clients may still be appending. It
    // also has to come before the thread objects are destroyed, because destroying a joinable
    // thread ends the program.
    for (auto& t : clients) t.join();
  }
  // Starts on the folder just as the kill left it, so whatever was answered has to be recovered
  // from the files there.
  Sandbox restarted({"--data-dir", data});
  size_t total = 0;
  for (const auto& ids : answered)
    for (const std::string& id : ids) {
      ++total;
      json email = Call(restarted, "GET", "/emails/" + id);
      EXPECT_EQ(email["id"], id);
      json events = Call(restarted, "GET", "/_sandbox/emails/" + id + "/events");
      // Fatal, because the next line reads the first event.
      ASSERT_FALSE(events["data"].empty()) << id;
      EXPECT_EQ(events["data"][0]["type"], "email.sent") << id;
    }
  // Keeps the test from passing on nothing: had no send been answered, the loops above would have
  // had no id to check.
  EXPECT_GE(total, 120u);
}

// A folder of an older sandbox: its snapshot file is imported once, then put aside.
TEST(DataDirTest, SnapshotFileOfOlderSandboxesIsImported) {
  TempDir dir;
  const json email = {{"object", "email"},       {"id", "e1"},
                      {"from", "a@example.com"}, {"to", {"b@example.com"}},
                      {"subject", "Kept"},       {"created_at", "2026-01-01T00:00:00.000Z"},
                      {"last_event", "sent"},    {"attachments", json::array()}};
  const json contact = {{"object", "contact"},
                        {"id", "c1"},
                        {"email", "ann@example.com"},
                        {"unsubscribed", false},
                        {"created_at", "2026-01-01T00:00:00.000Z"}};
  const json webhook = {{"object", "webhook"},
                        {"id", "w1"},
                        {"endpoint", "http://127.0.0.1:9/hook"},
                        {"events", {"email.sent"}},
                        {"status", "disabled"},
                        {"signing_secret", "whsec_c2VjcmV0"},
                        {"created_at", "2026-01-01T00:00:00.000Z"}};
  // The delivery refers to the webhook w1 and the e-mail e1 by their ids, so these have to match
  // the records above.
  const json delivery = {{"object", "delivery"},
                         {"id", "d1"},
                         {"message_id", "msg_1"},
                         {"webhook_id", "w1"},
                         {"endpoint", "http://127.0.0.1:9/hook"},
                         {"event", "email.sent"},
                         {"email_id", "e1"},
                         {"status", "succeeded"},
                         {"next_due", 0},
                         {"body", "{}"},
                         {"attempts", json::array()}};
  // The events are grouped under the id of their e-mail, here e1, while the items are grouped by
  // kind. Empty parts spell out whether they are an object or an array, since the braces alone
  // would not tell.
  const json snapshot = {
      {"version", 1},
      {"items", {{"emails", {email}}, {"contacts", {contact}}, {"webhooks", {webhook}}}},
      {"members", json::object()},
      {"subscriptions", json::object()},
      {"events",
       {{"e1",
         {{{"type", "email.sent"}, {"created_at", "2026-01-01T00:00:00.000Z"}, {"data", json::object()}}}}}},
      {"deliveries", {delivery}},
      {"ready", json::array()},
      {"blobs", json::object()},
      {"timers", json::array()},
      {"clock_offset_ms", 0},
      {"changes", 9}};
  // Writing the file also creates the data folder. Both then get private modes, without which the
  // start could be refused before any import.
  dir.Write("data/state.json", snapshot.dump());
  ::chmod(dir.Path("data").c_str(), 0700);
  ::chmod(dir.Path("data/state.json").c_str(), 0600);
  for (int start = 0; start < 2; ++start) {  // imported, then read from the database
    SCOPED_TRACE(start);
    // Declared inside the loop, so the first sandbox has stopped before the second one starts on
    // the same folder.
    Sandbox sandbox({"--data-dir", dir.Path("data")});
    EXPECT_EQ(Call(sandbox, "GET", "/emails/e1")["subject"], "Kept");
    EXPECT_EQ(Call(sandbox, "GET", "/_sandbox/emails/e1/events")["data"][0]["type"], "email.sent");
    EXPECT_EQ(Call(sandbox, "GET", "/contacts/c1")["email"], "ann@example.com");
    EXPECT_EQ(Call(sandbox, "GET", "/webhooks/w1")["endpoint"], "http://127.0.0.1:9/hook");
    json deliveries = Call(sandbox, "GET", "/_sandbox/deliveries")["data"];
    ASSERT_EQ(deliveries.size(), 1u) << deliveries;
    EXPECT_EQ(deliveries[0]["id"], "d1");
    // The count of changes continues from the 9 in the snapshot. It may have grown through the
    // import or the start, so only a lower bound is checked.
    EXPECT_EQ(Call(sandbox, "GET", "/_sandbox/state")["changes"].get<int>() >= 9, true);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("data/state.json")));
    // The file put aside is compared as parsed JSON, so its content counts and not its spacing.
    // The second round shows that a later start leaves it alone.
    EXPECT_EQ(json::parse(*dir.Read("data/state.json.imported")), snapshot);
  }
}

TEST(DataDirTest, DamagedDatabaseStopsTheStartAndIsKept) {
  TempDir dir;
  const std::string data = dir.Path("data");
  {
    Sandbox sandbox({"--data-dir", data});
    Call(sandbox, "POST", "/emails", kSend);
  }
  // The intact bytes are the starting point of every case, so one case's damage does not carry
  // over into the next.
  const std::string good = *dir.Read("data/sandbox.db");
  ASSERT_FALSE(std::filesystem::exists(dir.Path("data/sandbox.db-wal")));  // all in the file after a stop
  // The damage function takes its own copy of the bytes and returns the damaged ones. The fault is
  // the text that the refusal has to contain.
  struct Case {
    std::string name;
    std::function<std::string(std::string)> damage;
    std::string fault;
  };
  // The version is stored with its highest byte first, so the bytes 0, 0, 0, 3 read as 3. The
  // string is built with an explicit length of 4, because it starts with a zero byte and would
  // otherwise come out empty. The last two cases expect just "cannot ", which leaves open at which
  // step the damage is noticed.
  const Case cases[] = {
      {"not a database", [](std::string) { return std::string("{\"version\": 1}\n"); }, "not a database"},
      // The schema's version is the header's user_version, four bytes at offset 60.
      {"newer", [](std::string b) { return b.replace(60, 4, std::string("\0\0\0\x03", 4)); },
       "it is of schema version 3, which this kestro-sandbox cannot read"},
      {"cut short", [](std::string b) { return b.substr(0, b.size() / 2); }, "cannot "},
      {"pages overwritten",
       [](std::string b) {
         // Starting at byte 4096 leaves the file header intact, so the file still looks like a
         // database and the damage shows only in what follows.
         for (size_t i = 4096; i < b.size(); ++i) b[i] = static_cast<char>(0xA5);
         return b;
       },
       "cannot "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.damage(good);
    dir.Write("data/sandbox.db", bytes);
    ::chmod(dir.Path("data/sandbox.db").c_str(), 0600);
    // The program is started twice on the same bytes. The second start has to complain about the
    // database as well, which shows that the first one neither repaired nor replaced it.
    ExpectRefused(StartSandbox({"--data-dir", data}), c.fault);
    RunResult r = StartSandbox({"--data-dir", data});
    EXPECT_NE(r.err.find(data + "/sandbox.db"), std::string::npos) << r.err;
    // Compared after both starts, byte for byte, so even a small write to the damaged file would
    // be noticed.
    EXPECT_EQ(dir.Read("data/sandbox.db"), bytes);
  }
}

TEST(DataDirTest, DamagedStateStopsTheStartAndIsKept) {
  TempDir dir;
  const std::string data = dir.Path("data");
  std::filesystem::create_directory(data);
  ::chmod(data.c_str(), 0700);
  // A snapshot file as older sandboxes wrote it: an e-mail whose delivery is due.
  const json good = {
      {"version", 1},
      {"items", {{"emails", {{{"object", "email"}, {"id", "e1"}, {"last_event", "sent"}}}}}},
      {"members", json::object()},
      {"subscriptions", json::object()},
      {"events", json::object()},
      {"deliveries", json::array()},
      {"ready", json::array()},
      {"blobs", json::object()},
      {"timers",
       {{{"due", 1},
         {"action", {{"kind", "email_event"}, {"email_id", "e1"}, {"type", "email.delivered"}}}}}},
      {"clock_offset_ms", 0},
      {"changes", 3}};

  // Here the damage edits a parsed copy of the state in place, unlike the byte functions of the
  // database test.
  struct Case {
    std::string name;
    std::function<void(json&)> damage;  // empty: the file is not JSON at all
    std::string fault;
  };
  // Each case after the first changes one thing in a valid state, and most messages name the exact
  // place, such as timers[0].due. For the timer kind only that place is expected, so the rest of
  // the message is left open.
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
         // The outer braces make a list with one object in it, which is why the message speaks of
         // ready[0].
         s["ready"] = {{{"id", 5}, {"manual", false}}};
       },
       "ready[0].id must be a string"},
      {"members",
       [](json& s) {
         // Here the braces make an object whose key seg holds the list [1], hence members.seg[0]
         // in the message.
         s["members"] = {{"seg", {1}}};
       },
       "members.seg[0] must be a string"},
      {"clock", [](json& s) { s.erase("clock_offset_ms"); }, "clock_offset_ms is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An object that breaks off after a comma, used as it stands when the case has no damage
    // function.
    std::string bytes = "{\"version\": 1, ";
    // An empty std::function tests as false, and calling it would throw std::bad_function_call.
    if (c.damage) {
      // Works on a copy, so the valid state stays intact for the next case.
      json damaged = good;
      c.damage(damaged);
      bytes = damaged.dump();
    }
    dir.Write("data/state.json", bytes);
    ::chmod(dir.Path("data/state.json").c_str(), 0600);
    // The message has to name the file and then the fault in one piece, so the two are searched
    // for as a single text.
    ExpectRefused(StartSandbox({"--data-dir", data}),
                  "cannot load the state in " + data + "/state.json: " + c.fault);
    EXPECT_EQ(dir.Read("data/state.json"), bytes);
    // It also means that the next case again starts from a folder that holds a snapshot file and
    // no database.
    EXPECT_FALSE(std::filesystem::exists(data + "/sandbox.db"));  // nothing made of it
  }
}

}  // namespace
}  // namespace kestro::e2e::data_dir_test
