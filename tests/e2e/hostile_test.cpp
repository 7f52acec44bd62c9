// What a hostile server, argument or local file can make the program do: never act on another
// resource than the one named, drive the terminal, wait for ever, send the key elsewhere, exhaust
// memory, report a failed write as success, or leave a copy of the key behind.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "reply_server.h"

namespace kestro::e2e::hostile_test {
namespace {

using nlohmann::json;

std::vector<std::string> With(std::vector<std::string> args, const std::string& baseURL) {
  args.insert(args.end(), {"--api-key", "ks_test_key", "--base-url", baseURL});
  return args;
}

void ExpectOneErrorLine(const RunResult& r, const std::string& start) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.err.find("ks_test_key"), std::string::npos);
}

// A path value is one segment: "." or ".." would make the request name another resource
// (`contacts segments remove .. SEG` would delete the segment itself).
TEST(HostileTest, DotSegmentPathValuesAreRefusedBeforeAnythingIsSent) {
  Sandbox sandbox;
  const std::vector<std::vector<std::string>> commands = {
      {"domains", "get", "."},
      {"domains", "delete", ".."},
      {"domains", "update", "..", "--open-tracking"},
      {"domains", "verify", "."},
      {"topics", "update", "..", "--name", "x"},
      {"contacts", "segments", "remove", "..", "seg_1"},
      {"contacts", "segments", "add", "c@example.com", ".."},
      {"emails", "attachments", "get", "em_1", "."},
  };
  for (const auto& command : commands) {
    const std::string bad = std::find(command.begin(), command.end(), "..") != command.end() ? ".." : ".";
    SCOPED_TRACE(command[0] + " " + command[1] + " " + bad);
    RunResult r = e2e::Run(With(command, sandbox.url()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: invalid argument \"" + bad + "\": \".\" and \"..\" cannot name a resource\n");
  }
  EXPECT_EQ(sandbox.journal().size(), 0u) << sandbox.journal().dump();
  // A value that only contains dots is an ordinary segment and goes out as it is.
  RunResult r = e2e::Run(With({"domains", "get", "..."}, sandbox.url()));
  json journal = sandbox.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["path"], "/domains/...");
}

// Control characters from the server are shown inertly on a terminal, and only there.
TEST(HostileTest, ServerTextCannotDriveTheTerminal) {
  // ESC ] 0 ; title BEL sets the window title, ESC [ 2 J clears the screen, U+009B is a
  // one-character CSI, DEL and a carriage return could hide what came before.
  const std::string hostile =
      "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "31m\x7f\r";
  const std::string shown = "\\u001b]0;owned\\u0007\\u001b[2J\\u009b31m\\u007f\\u000d";
  const std::string body = json{{"id", "d_1"}, {"name", hostile}}.dump();
  const std::string errorBody = "{\"message\":\"" + std::string("\x1b[2J") + "\"}";
  RawServer server([&] { return Answer(200, body); });
  RawServer failing([&] { return Answer(422, errorBody); });

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    std::string out;
  } cases[] = {
      {"table on a terminal", {"domains", "get", "d_1"}, true, "id    d_1\nname  " + shown + "\n"},
      {"json on a terminal",
       {"domains", "get", "d_1", "--json"},
       true,
       "{\n  \"id\": \"d_1\",\n  \"name\": \"\\u001b]0;owned\\u0007\\u001b[2J\\u009b31m\\u007f\\r\"\n}\n"},
      {"raw on a terminal: the bytes asked for", {"domains", "get", "d_1", "--raw"}, true, body},
      {"table to a pipe: unchanged", {"domains", "get", "d_1"}, false, "id    d_1\nname  " + hostile + "\n"},
      {"json to a pipe: unchanged",
       {"domains", "get", "d_1", "--json"},
       false,
       "{\n  \"id\": \"d_1\",\n  \"name\": \"\\u001b]0;owned\\u0007\\u001b[2J\xc2\x9b"
       "31m\x7f\\r\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef KESTRO_E2E_WINDOWS
    // A console takes characters, not bytes: raw bytes cannot reach it unchanged.
    if (c.terminal && c.args.back() == "--raw") continue;
#endif
    RunResult r = e2e::Run(With(c.args, server.url()), {}, {.terminal = c.terminal});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.terminal ? Screen(r.err) : r.err, "");
    EXPECT_EQ(c.terminal ? Screen(r.out) : r.out, c.out);
  }
  // The JSON mode on a terminal writes U+009B as its escape: still valid JSON, the same value.
  RunResult j = e2e::Run(With({"domains", "get", "d_1", "--json"}, server.url()), {}, {.terminal = true});
  EXPECT_EQ(json::parse(Screen(j.out))["name"], json::parse(body)["name"]);

  // The API's error body on standard error.
  RunResult onTerminal = e2e::Run(With({"domains", "get", "d_1"}, failing.url()), {}, {.terminal = true});
  EXPECT_EQ(onTerminal.status, 1);
  EXPECT_EQ(ScreenErr(onTerminal),
            "Error: HTTP 422\n{\"message\":\"\\u001b[2J\"}\nError: request failed with status 422\n");
  RunResult piped = e2e::Run(With({"domains", "get", "d_1"}, failing.url()));
  EXPECT_EQ(piped.err, "Error: HTTP 422\n" + errorBody + "\nError: request failed with status 422\n");
}

// A server that asks for more than a minute is not waited for.
TEST(HostileTest, LongRetryAfterEndsTheRetries) {
  Sandbox sandbox;
  for (const std::string wait : {"61", "86400", "9223372036854775807"}) {
    SCOPED_TRACE(wait);
    sandbox.clearJournal();
    sandbox.scriptFaults(
        json::array({{{"status", 429}, {"headers", {{"Retry-After", wait}}}, {"body", "{}"}}}));
    RunResult r = e2e::Run(With({"domains", "list"}, sandbox.url()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: HTTP 429\n{}\nError: request failed with status 429\n");
    EXPECT_EQ(sandbox.journal().size(), 1u);
  }
  // A wait of a second is still honoured.
  sandbox.clearJournal();
  sandbox.scriptFaults(json::array({{{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"body", "{}"}}}));
  RunResult r = e2e::Run(With({"domains", "list"}, sandbox.url()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Rate limited. Retrying in 1s...\n");
  EXPECT_EQ(sandbox.journal().size(), 2u);
}

// The key goes only where it was meant to go: same scheme, host and port.
TEST(HostileTest, KeyDoesNotFollowARedirectToAnotherPort) {
  Sandbox first, second;
  first.scriptFaults(
      json::array({{{"status", 307}, {"headers", {{"Location", second.url() + "/domains"}}}}}));
  RunResult r = e2e::Run(With({"domains", "list"}, first.url()));
  EXPECT_EQ(r.status, 1);  // the second sandbox wants a key
  json journal = second.journal();
  ASSERT_EQ(journal.size(), 1u) << journal.dump();
  for (auto& [name, value] : journal[0]["headers"].items()) {
    EXPECT_NE(name, "Authorization");
    EXPECT_EQ(value.get<std::string>().find("ks_test_key"), std::string::npos) << name;
  }
}

// gzip of 300 MiB of zeros: about 300 KB on the wire.
std::string GzipBomb() {
  std::string out;
  FILE* p = popen("head -c 314572800 /dev/zero | gzip -9 -c", "r");
  if (p == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

TEST(HostileTest, AnswerThatInflatesPastTheLimitIsRefused) {
  const std::string bomb = GzipBomb();
  ASSERT_GT(bomb.size(), 1000u);
  RawServer server([&] { return Answer(200, bomb, "Content-Encoding: gzip\r\n"); });
  for (const char* mode : {"--raw", "--json"}) {
    SCOPED_TRACE(mode);
    RunResult r =
        e2e::Run(With({"domains", "list", mode}, server.url()), {}, {.timeout = std::chrono::seconds(60)});
    ExpectOneErrorLine(r, "Error: reading response: Get \"" + server.url() + "/domains\": ");
    EXPECT_TRUE(r.err.ends_with("response body larger than 256 MiB\n")) << r.err;
  }
}

TEST(HostileTest, FailedAllocationIsAnErrorLineNotAnAbort) {
#if defined(KESTRO_E2E_WINDOWS) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs an address-space limit on the program itself";
#endif
  std::string body = "{\"id\":\"big\",\"html\":\"" + std::string(200 << 20, 'x') + "\"}";
  RawServer server([&] { return Answer(200, body); });
  RunResult r = e2e::Run(With({"domains", "get", "big"}, server.url()), {},
                         {.timeout = std::chrono::seconds(60), .memory_limit = std::uint64_t{320} << 20});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
}

// The configuration file must be a regular file of at most 1 MiB: a FIFO would hang every
// command, a device or a huge file would exhaust memory.
TEST(HostileTest, OddConfigurationFilesAreRefusedNotRead) {
  const std::string dir = TestHome().Path("kestro");
  const std::string file = dir + "/config.json";
#ifdef KESTRO_E2E_WINDOWS
  std::string shown = file;  // Windows writes its own separator
  std::replace(shown.begin(), shown.end(), '/', '\\');
#else
  const std::string& shown = file;
#endif
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string cause;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, ": not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0); },
       ": not a regular file"},
      {"two megabytes",
       [&] { TestHome().Write("kestro/config.json", "{\"api_key\":\"" + std::string(2 << 20, 'k') + "\"}"); },
       ": larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir);
    std::filesystem::remove(file);
    c.make();
    RunResult r = e2e::Run({"domains", "list"}, {}, {.timeout = std::chrono::seconds(10)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: reading config: read " + shown + c.cause + "\n");
    std::filesystem::remove(file);
  }
}

// A script that saves the output must not believe it has it when the disk was full; a reader
// that went away ends the program quietly.
TEST(HostileTest, FailedWritesToStandardOutputAreNotSuccess) {
  Sandbox sandbox;
#ifndef KESTRO_E2E_WINDOWS
  RunResult full =
      e2e::Run(With({"domains", "list", "--json"}, sandbox.url()), {}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "Error: writing output: no space left on device\n");
#endif
  RunResult closed = e2e::Run(With({"domains", "list", "--json"}, sandbox.url()), {}, {.close_stdout = true});
  EXPECT_NE(closed.status, 0);
  EXPECT_EQ(closed.err, "");
}

// A save cut off by kill -9 leaves its temporary file, which holds the key: the next save and
// --clear remove it.
TEST(HostileTest, KilledSavesLeaveNoCopyOfTheKey) {
  const std::string dir = TestHome().Path("kestro");
  std::filesystem::create_directories(dir);
  const std::string stale = dir + "/config.json.tmp-99999-1", fresh = dir + "/config.json.tmp-99999-2";
  TestHome().Write("kestro/config.json.tmp-99999-1", "{\"api_key\":\"ks_old\"}");
  TestHome().Write("kestro/config.json.tmp-99999-2", "{\"api_key\":\"ks_new\"}");
  const time_t old = time(nullptr) - 3600;
  utimbuf times{old, old};
  ASSERT_EQ(utime(stale.c_str(), &times), 0);

  RunResult saved = e2e::Run({"configure", "--api-key", "ks_test_key"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));  // another save may still be writing it

  ASSERT_EQ(utime(fresh.c_str(), &times), 0);
  RunResult cleared = e2e::Run({"configure", "--clear"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_FALSE(std::filesystem::exists(dir + "/config.json"));
}

}  // namespace
}  // namespace kestro::e2e::hostile_test
