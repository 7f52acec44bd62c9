// The stored configuration as a user meets it: `kestro configure` writes the file in the
// platform's configuration folder, later commands use what it holds, and nothing a failed
// save touches is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "harness.h"

namespace kestro::e2e::configure_test {
namespace {

namespace fs = std::filesystem;

// How the program writes a path below a folder it was given: on Windows with backslashes only.
std::string Below(std::string base, std::initializer_list<const char*> parts) {
#ifdef KESTRO_E2E_WINDOWS
  const char sep = '\\';
  std::replace(base.begin(), base.end(), '/', sep);
#else
  const char sep = '/';
#endif
  for (const char* part : parts) base += sep + std::string(part);
  return base;
}

// The Authorization header of the one request the sandbox saw, and the journal emptied.
std::string SentKey(const Sandbox& sandbox) {
  nlohmann::json journal = sandbox.journal();
  sandbox.clearJournal();
  if (journal.size() != 1) return "requests: " + journal.dump();
  for (auto& [name, value] : journal[0]["headers"].items())
    if (name == "Authorization" || name == "authorization") return value.get<std::string>();
  return "no Authorization";
}

TEST(ConfigureE2E, StoredKeyAndURLServeLaterCommands) {
  Sandbox sandbox;
  TempDir& home = TestHome();
  RunResult saved = e2e::Run({"configure", "--api-key", "re_123456789", "--base-url", sandbox.url() + "/"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "");
  EXPECT_EQ(saved.err, "Configuration saved.\n");
  EXPECT_EQ(home.Read("kestro/config.json"),
            "{\n  \"api_key\": \"re_123456789\",\n  \"base_url\": \"" + sandbox.url() + "/\"\n}");
#ifndef KESTRO_E2E_WINDOWS
  struct stat st {};
  ASSERT_EQ(::stat(home.Path("kestro/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the key is for its owner's eyes only
#endif

  RunResult listed = e2e::Run({"domains", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(SentKey(sandbox), "Bearer ********6789");  // the journal masks keys
  // The environment's key comes before the stored one, the option's before both.
  EXPECT_EQ(e2e::Run({"domains", "list"}, {{"KESTRO_API_KEY", "from_env"}}).status, 0);
  EXPECT_EQ(SentKey(sandbox), "Bearer ****_env");
  EXPECT_EQ(e2e::Run({"domains", "list", "--api-key", "from_flag"}, {{"KESTRO_API_KEY", "from_env"}}).status,
            0);
  EXPECT_EQ(SentKey(sandbox), "Bearer *****flag");

  RunResult shown = e2e::Run({"configure", "--show"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "Config file: " + Below(home.path(), {"kestro", "config.json"}) +
                           "\n\n  API Key:   ********6789\n  Base URL:  " + sandbox.url() + "/\n");

  // Setting the URL alone keeps the key.
  ASSERT_EQ(e2e::Run({"configure", "--base-url", "http://127.0.0.1:9"}).status, 0);
  EXPECT_EQ(home.Read("kestro/config.json"),
            "{\n  \"api_key\": \"re_123456789\",\n  \"base_url\": \"http://127.0.0.1:9\"\n}");

  home.Write("kestro/update-check.json", "{}");
  RunResult cleared = e2e::Run({"configure", "--clear"});
  EXPECT_EQ(cleared.err, "Configuration cleared.\n");
  EXPECT_EQ(home.Read("kestro/config.json"), std::nullopt);
  EXPECT_EQ(home.Read("kestro/update-check.json"), "{}");
  RunResult keyless = e2e::Run({"domains", "list", "--base-url", sandbox.url()});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(keyless.err,
            "Error: API key not set. Provide --api-key, set KESTRO_API_KEY, or run `kestro configure "
            "--api-key <key>`\n");
}

TEST(ConfigureE2E, FailedSaveLosesNothing) {
  TempDir& home = TestHome();
  // A file that cannot be read is neither overwritten nor used.
  home.Write("kestro/config.json", "{\"api_key\":\"re_old\"");
  RunResult r = e2e::Run({"configure", "--api-key", "re_new"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: parsing config: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("re_old"), std::string::npos) << r.err;  // file text is never quoted
  EXPECT_EQ(home.Read("kestro/config.json"), "{\"api_key\":\"re_old\"");

  // In the file's place a folder with something in it: the replacement fails, and leaves no
  // temporary file behind.
  fs::remove(home.Path("kestro/config.json"));
  home.Write("kestro/config.json/keep", "data");
  r = e2e::Run({"configure", "--api-key", "re_new"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(home.Read("kestro/config.json/keep"), "data");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.Path("kestro")))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST(ConfigureE2E, FolderWithoutAPPDATA) {
  TempDir& home = TestHome();
  RunResult r = e2e::Run({"configure", "--api-key", "re_home"}, {{"APPDATA", kUnset}});
  EXPECT_EQ(r.status, 0) << r.err;
#ifdef KESTRO_E2E_WINDOWS
  // The roaming application data folder below the user's profile.
  const char* place = "AppData/Roaming/kestro/config.json";
  std::string shown = Below(home.path(), {"AppData", "Roaming", "kestro", "config.json"});
#else
  const char* place = ".config/kestro/config.json";
  std::string shown = Below(home.path(), {".config", "kestro", "config.json"});
#endif
  EXPECT_EQ(home.Read(place), "{\n  \"api_key\": \"re_home\"\n}");
  r = e2e::Run({"configure", "--show"}, {{"APPDATA", kUnset}});
  EXPECT_EQ(r.err.rfind("Config file: " + shown + "\n", 0), 0u) << r.err;
}

// A configuration folder that is not absolute would be found in whatever folder the command
// runs in: an untrusted checkout could then choose the server that gets the key, or take the key
// that `configure` writes. Such a folder counts as unknown.
TEST(ConfigureE2E, AFolderThatIsNotAbsoluteIsUnknown) {
  Sandbox sandbox;
  TempDir checkout;
  const std::string planted = "{\"api_key\":\"ks_planted\",\"base_url\":\"" + sandbox.url() + "\"}";
  for (const char* dir : {".config/kestro", "appdata/kestro", "xdg/kestro", "AppData/Roaming/kestro"})
    checkout.Write(std::string(dir) + "/config.json", planted);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"relative APPDATA", {{"APPDATA", "appdata"}}},
#ifndef KESTRO_E2E_WINDOWS
      {"HOME=.", {{"APPDATA", kUnset}, {"HOME", "."}}},
      {"HOME=. and a relative XDG_CONFIG_HOME",
       {{"APPDATA", kUnset}, {"HOME", "."}, {"XDG_CONFIG_HOME", "xdg"}}},
#endif
  };
#ifdef KESTRO_E2E_WINDOWS
  const std::string setHome = "set USERPROFILE (or APPDATA) to an absolute path";
#else
  const std::string setHome = "set HOME (or APPDATA) to an absolute path";
#endif
  RunOptions inCheckout;
  inCheckout.cwd = checkout.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No file is read: the planted key is not sent, and the environment's key still works.
    RunResult keyless = e2e::Run({"domains", "list", "--base-url", sandbox.url()}, c.env, inCheckout);
    EXPECT_EQ(keyless.status, 1);
    EXPECT_EQ(keyless.err.rfind("Error: API key not set.", 0), 0u) << keyless.err;
    EXPECT_TRUE(sandbox.journal().empty());
    auto withEnvKey = c.env;
    withEnvKey["KESTRO_API_KEY"] = "ks_env";
    RunResult keyed = e2e::Run({"domains", "list", "--base-url", sandbox.url()}, withEnvKey, inCheckout);
    EXPECT_EQ(keyed.status, 0) << keyed.err;
    EXPECT_EQ(SentKey(sandbox), "Bearer **_env");  // the journal masks keys

    // Nothing is written there, shown from there or removed from there.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"configure", "--api-key", "ks_new"}, {"configure", "--show"}, {"configure", "--clear"}}) {
      RunResult r = e2e::Run(args, c.env, inCheckout);
      EXPECT_EQ(r.status, 1) << args[1];
      EXPECT_EQ(r.err, "Error: cannot find the configuration folder: " + setHome + "\n") << args[1];
    }
    for (const char* dir : {".config/kestro", "appdata/kestro", "xdg/kestro", "AppData/Roaming/kestro"})
      EXPECT_EQ(checkout.Read(std::string(dir) + "/config.json"), planted) << dir;
  }
}

// `--api-key -` takes the key from standard input, where neither the process list nor the shell's
// history shows it.
TEST(ConfigureE2E, KeyFromStandardInput) {
  TempDir& home = TestHome();
  struct Case {
    const char* name;
    std::string input;
    std::string stored;  // "" for refused
  };
  const std::vector<Case> cases = {
      {"line", "ks_from_stdin\n", "ks_from_stdin"},
      {"CR LF", "ks_from_stdin\r\n", "ks_from_stdin"},
      {"no line break", "ks_from_stdin", "ks_from_stdin"},
      {"first line only", "ks_first\nks_second\n", "ks_first"},
      {"empty line", "\n", ""},
      {"CR LF alone", "\r\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.Path("kestro"));
    RunOptions options;
    options.stdin_text = c.input;
    RunResult r = e2e::Run({"configure", "--api-key", "-"}, {}, options);
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: no API key on standard input: give the key on one line\n");
      EXPECT_EQ(home.Read("kestro/config.json"), std::nullopt);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "Configuration saved.\n");
      EXPECT_EQ(home.Read("kestro/config.json"), "{\n  \"api_key\": \"" + c.stored + "\"\n}");
    }
  }
}

#ifndef KESTRO_E2E_WINDOWS
// On a terminal the key is asked for, and what is typed is not shown.
TEST(ConfigureE2E, KeyTypedOnATerminalIsNotShown) {
  RunOptions options;
  options.stdin_terminal = true;
  options.stdin_prompt = "API key: ";
  options.stdin_text = "ks_typed_secret\n";
  RunResult r = e2e::Run({"configure", "--api-key", "-"}, {}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("API key: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("ks_typed_secret"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Configuration saved."), std::string::npos) << r.err;
  EXPECT_EQ(TestHome().Read("kestro/config.json"), "{\n  \"api_key\": \"ks_typed_secret\"\n}");
}
#endif

}  // namespace
}  // namespace kestro::e2e::configure_test
