// kestro-sandbox --accounts per-key: each bearer key is an account of its own, so that the workers
// of one test suite can share a sandbox without seeing each other's e-mails, clock, faults or
// journal; the keys an account makes with POST /api-keys are its own, also after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kestro::e2e::accounts_test {
namespace {

using json = nlohmann::json;

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KESTRO_E2E_WINDOWS
    // That run puts kestro.exe against the same Linux sandbox; these tests run no kestro.
    GTEST_SKIP() << "the Linux run tests the sandbox";
#endif
  }
};

std::map<std::string, std::string> KeyHeader(const std::string& key) {
  return key.empty() ? std::map<std::string, std::string>{}
                     : std::map<std::string, std::string>{{"Authorization", "Bearer " + key}};
}

HttpReply Call(const Sandbox& sandbox, const std::string& key, const std::string& method,
               const std::string& target, const std::string& body = "") {
  auto headers = KeyHeader(key);
  if (!body.empty()) headers["Content-Type"] = "application/json";
  return sandbox.call(method, target, body, headers);
}

std::string Send(const Sandbox& sandbox, const std::string& key, const std::string& subject) {
  HttpReply r = Call(
      sandbox, key, "POST", "/emails",
      json({{"from", "app@example.com"}, {"to", "ada@example.com"}, {"subject", subject}, {"text", "hi"}})
          .dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body).value("id", "");
}

// The subjects of the sent e-mails an account's inbox lists; `account` names it by its id.
std::vector<std::string> Sent(const Sandbox& sandbox, const std::string& key,
                              const std::string& account = "") {
  HttpReply r =
      Call(sandbox, key, "GET", "/_sandbox/emails?box=sent" + (account.empty() ? "" : "&account=" + account));
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> subjects;
  const json listed = json::parse(r.body);
  for (const json& row : listed["data"]) subjects.push_back(row["subject"]);
  return subjects;
}

json Accounts(const Sandbox& sandbox) {
  HttpReply r = sandbox.call("GET", "/_sandbox/accounts");
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body)["data"];
}

std::string FilesIn(const std::string& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// Eight processes, each a test suite's worker with its own key, run fifty rounds at once against
// one sandbox: reset, send, move the clock, script faults, wait, and read back the e-mails, the
// rules and the journal; each checks that all it sees is its own (accounts_worker.py).
TEST_F(AccountsTest, EightWorkersAtOnceEachSeeOnlyTheirOwnAccount) {
  TempDir dir;
  Sandbox sandbox({"--accounts", "per-key", "--data-dir", dir.Path("data")});
  constexpr int kWorkers = 8;
  std::vector<RunResult> results(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i)
    // Each with the test's folder as its home: the harness makes its own home from one thread only.
    workers.emplace_back([&, i] {
      results[i] = e2e::Run(
          {std::string(KESTRO_SOURCE_DIR) + "/tests/e2e/accounts_worker.py", sandbox.url(),
           "ks_worker_" + std::to_string(i) + "_key_w00" + std::to_string(i), "worker-" + std::to_string(i),
           "50"},
          {}, {.binary = "/usr/bin/python3", .timeout = std::chrono::seconds(120), .home = dir.path()});
    });
  for (std::thread& worker : workers) worker.join();
  for (int i = 0; i < kWorkers; ++i)
    EXPECT_EQ(results[i].status, 0) << "worker " << i << ": " << results[i].err;

  json accounts = Accounts(sandbox);
  ASSERT_EQ(accounts.size(), kWorkers + 1u) << accounts;
  EXPECT_EQ(accounts[0], json({{"id", "default"}, {"key", nullptr}}));
  EXPECT_EQ(sandbox.Terminate(), 0);
  // Keys are kept only as hashes and masked.
  EXPECT_EQ(FilesIn(dir.Path("data")).find("ks_worker_"), std::string::npos);

  // A restart brings every account back as the workers left it.
  Sandbox again({"--accounts", "per-key", "--data-dir", dir.Path("data")});
  EXPECT_EQ(Accounts(again), accounts);
  for (int i = 0; i < kWorkers; ++i)
    EXPECT_EQ(Sent(again, "ks_worker_" + std::to_string(i) + "_key_w00" + std::to_string(i)),
              std::vector<std::string>{"worker-" + std::to_string(i) + " round 49"});
}

// The key POST /api-keys answers with belongs to the account whose key made it, across a restart.
TEST_F(AccountsTest, MadeKeysReachTheAccountThatMadeThem) {
  TempDir dir;
  const std::vector<std::string> args = {"--accounts", "per-key", "--data-dir", dir.Path("data")};
  std::string made;
  {
    Sandbox sandbox(args);
    Send(sandbox, "ks_maker_0001", "made by the maker");
    HttpReply r = Call(sandbox, "ks_maker_0001", "POST", "/api-keys", R"({"name":"worker"})");
    ASSERT_EQ(r.status / 100, 2) << r.body;
    made = json::parse(r.body)["token"];
    EXPECT_EQ(Sent(sandbox, made), std::vector<std::string>{"made by the maker"});
    Send(sandbox, made, "made with the new key");
    EXPECT_EQ(Accounts(sandbox).size(), 2u);  // the new key made no account of its own
    // A key of bytes that are not UTF-8 is an account too, listed and kept with its end masked.
    EXPECT_EQ(Call(sandbox, "ks_bytes_\xff\xfe\xfd\xfc", "GET", "/domains").status, 200);
    EXPECT_EQ(Accounts(sandbox).size(), 3u);
    EXPECT_EQ(sandbox.Terminate(), 0);
  }
  EXPECT_EQ(FilesIn(dir.Path("data")).find(made), std::string::npos);
  Sandbox sandbox(args);
  const std::vector<std::string> both = {"made with the new key", "made by the maker"};
  EXPECT_EQ(Sent(sandbox, made), both);
  EXPECT_EQ(Sent(sandbox, "ks_maker_0001"), both);
  EXPECT_EQ(Sent(sandbox, "ks_stranger_0001"), std::vector<std::string>{});
  EXPECT_EQ(Accounts(sandbox).size(), 4u);
  EXPECT_EQ(sandbox.Terminate(), 0);

  // An index of accounts that cannot be read stops the start, and stays as it was.
  std::ofstream(dir.Path("data/accounts/accounts.json"), std::ios::trunc)
      << R"({"version": 1, "accounts": [)";
  RunResult refused = e2e::Run(args, {}, {.binary = KESTRO_SANDBOX_BIN});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("cannot load the accounts in " + dir.Path("data/accounts/accounts.json")),
            std::string::npos)
      << refused.err;
}

// Clients that come at once with one new key make one account, which keeps what each sent.
TEST_F(AccountsTest, ClientsArrivingAtOnceWithANewKeyMakeOneAccount) {
  Sandbox sandbox({"--accounts", "per-key"});
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] { Send(sandbox, "ks_shared_5555", std::to_string(i)); });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(Accounts(sandbox).size(), 2u);
  EXPECT_EQ(Sent(sandbox, "ks_shared_5555").size(), 8u);
}

// A /_sandbox/ route without a key acts on the default account, with one the key's, and with
// `account` (the inbox's page) the account that id names; a reset resets that account alone.
TEST_F(AccountsTest, ControlRoutesActOnTheAccountTheRequestNames) {
  Sandbox sandbox({"--accounts", "per-key"});
  Send(sandbox, "ks_first_1111", "first");
  Send(sandbox, "ks_second_2222", "second");
  // Once delivered, nothing is due in the second account: its counter stays where it is.
  HttpReply delivered =
      Call(sandbox, "ks_second_2222", "GET", "/_sandbox/wait?event=email.delivered&timeout=10");
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  const std::string secondAt =
      Call(sandbox, "ks_second_2222", "GET", "/_sandbox/clock").headers["sandbox-change"];

  EXPECT_EQ(Call(sandbox, "", "DELETE", "/_sandbox/state").status, 200);
  EXPECT_EQ(Call(sandbox, "ks_first_1111", "DELETE", "/_sandbox/state").status, 200);
  EXPECT_EQ(Call(sandbox, "", "POST", "/_sandbox/clock", R"({"advance_seconds":7200})").status, 200);
  EXPECT_EQ(Sent(sandbox, "ks_first_1111"), std::vector<std::string>{});
  EXPECT_EQ(Sent(sandbox, ""), std::vector<std::string>{});
  EXPECT_EQ(Sent(sandbox, "ks_second_2222"), std::vector<std::string>{"second"});
  HttpReply clock = Call(sandbox, "ks_second_2222", "GET", "/_sandbox/clock");
  EXPECT_EQ(json::parse(clock.body)["offset_seconds"], 0);
  EXPECT_EQ(clock.headers["sandbox-change"], secondAt);
  EXPECT_EQ(json::parse(Call(sandbox, "", "GET", "/_sandbox/clock").body)["offset_seconds"], 7200);

  // The listing names each account by an id and shows its key as the journal does.
  json accounts = Accounts(sandbox);
  ASSERT_EQ(accounts.size(), 3u) << accounts;
  EXPECT_EQ(accounts.dump().find("ks_"), std::string::npos) << accounts;
  Call(sandbox, "ks_second_2222", "GET", "/domains");
  json journal = json::parse(Call(sandbox, "ks_second_2222", "GET", "/_sandbox/requests").body);
  ASSERT_EQ(journal.size(), 2u) << journal;  // its e-mail and this
  std::string second;
  for (const json& account : accounts)
    if (account["key"].is_string() &&
        "Bearer " + account["key"].get<std::string>() == journal[1]["headers"]["Authorization"])
      second = account["id"];
  ASSERT_EQ(second.size(), 16u) << accounts;
  EXPECT_EQ(Sent(sandbox, "", second), std::vector<std::string>{"second"});
  EXPECT_EQ(Sent(sandbox, "ks_first_1111", second), std::vector<std::string>{"second"});
  EXPECT_EQ(Sent(sandbox, "", "default"), std::vector<std::string>{});
  // An attachment's download link reaches its account without the key.
  HttpReply sent = Call(sandbox, "ks_second_2222", "POST", "/emails",
                        R"({"from":"app@example.com","to":"ada@example.com","subject":"file","text":"t",)"
                        R"("attachments":[{"filename":"a.txt","content":"aGk="}]})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  HttpReply got =
      Call(sandbox, "ks_second_2222", "GET", "/emails/" + json::parse(sent.body)["id"].get<std::string>());
  const std::string link = json::parse(got.body)["attachments"][0]["download_url"];
  ASSERT_TRUE(link.starts_with(sandbox.url())) << link;
  HttpReply file = Call(sandbox, "", "GET", link.substr(sandbox.url().size()));
  EXPECT_EQ(file.status, 200) << link;
  EXPECT_EQ(file.body, "hi");

  for (const char* route : {"/_sandbox/emails", "/_sandbox/events/stream"}) {
    HttpReply unknown = Call(sandbox, "", "GET", std::string(route) + "?account=0123456789abcdef");
    EXPECT_EQ(unknown.status, 404) << route;
    EXPECT_EQ(json::parse(unknown.body)["name"], "not_found") << unknown.body;
  }
}

// Without per-key accounts, every key shares the one state as before; --api-key makes one
// account whatever --accounts says; and a mode the sandbox does not know is refused.
TEST_F(AccountsTest, OneAccountUnlessEachKeyHasItsOwn) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--accounts", "one"},
                                               {"--accounts", "per-key", "--api-key", "ks_only_9999"}}) {
    Sandbox sandbox(args);
    const std::string first = args.size() == 4 ? "ks_only_9999" : "ks_first_1111";
    const std::string second = args.size() == 4 ? "ks_only_9999" : "ks_second_2222";
    Send(sandbox, first, "shared");
    EXPECT_EQ(Sent(sandbox, second), std::vector<std::string>{"shared"});
    EXPECT_EQ(Sent(sandbox, ""), std::vector<std::string>{"shared"});
    json accounts = Accounts(sandbox);
    ASSERT_EQ(accounts.size(), 1u) << accounts;
    EXPECT_EQ(accounts[0]["id"], "default");
    if (args.size() == 4)
      EXPECT_TRUE(accounts[0]["key"].get<std::string>().ends_with("*9999")) << accounts;
    else
      EXPECT_TRUE(accounts[0]["key"].is_null()) << accounts;
  }
  RunResult r = e2e::Run({"--accounts", "each"}, {}, {.binary = KESTRO_SANDBOX_BIN});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kestro-sandbox: --accounts must be one or per-key, not each (see kestro-sandbox --help)\n");
}

}  // namespace
}  // namespace kestro::e2e::accounts_test
