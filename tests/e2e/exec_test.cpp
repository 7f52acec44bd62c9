// kestro-sandbox exec: a test command run against a sandbox of its own, its status passed back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

// POSIX leaves it to the program to declare this variable. The hand-made posix_spawn below passes
// it on, so that child gets the test's own environment.
extern char** environ;

namespace kestro::e2e::exec_test {
namespace {

// The kestro the command runs, as a shell word: the Windows build's through its Wine wrapper.
std::string Kestro() {
#ifdef KESTRO_E2E_WINDOWS
  // Two shell words, the wrapper and then the program it starts. They are quoted separately so
  // that a space in either path does not split it.
  return std::string("\"") + KESTRO_E2E_WRAPPER + "\" \"" + KESTRO_BIN + "\"";
#else
  return std::string("\"") + KESTRO_BIN + "\"";
#endif
}

// Runs the sandbox program in place of the default one, with "exec" as its first word. Callers
// write the "--" themselves, because exec's own options have to come before it.
RunResult Exec(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> all = {"exec"};
  all.insert(all.end(), args.begin(), args.end());
  return e2e::Run(all, env, {.binary = KESTRO_SANDBOX_BIN});
}

// Tells whether a server still listens on a loopback port by trying to connect. Nothing is sent,
// and the socket is closed either way.
bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return open;
}

// Death by a signal is reported the shell's way, as 128 plus the signal number: SIGTERM is 15 and
// gives 143, SIGINT is 2 and gives 130.
TEST(ExecTest, ExitsWithTheCommandsStatus) {
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -INT $$", 128 + SIGINT}};
  for (const auto& [script, status] : cases) {
    RunResult r = Exec({"--", "sh", "-c", script});
    EXPECT_EQ(r.status, status) << script << ": " << r.err;
    EXPECT_EQ(r.out, "") << "the sandbox's own lines stay off the command's output";
  }
}

TEST(ExecTest, GivesTheCommandTheSandboxAndStopsItAfter) {
  TempDir dir;
  const std::string data = dir.Path("state");
  // The command's environment: the sandbox's address and a fresh test key...
  RunResult r = Exec({"--data-dir", data, "--", "sh", "-c",
                      "echo \"$KESTRO_SANDBOX_URL\"; echo \"$KESTRO_API_KEY\"; "
                      "exec " +
                          Kestro() +
                          " --base-url \"$KESTRO_SANDBOX_URL\" emails send --from app@example.com "
                          "--to ada@example.com --subject Exec-ed --text hi"},
                     {{"KESTRO_API_KEY", kUnset}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string url, key;
  // The two reads follow the order of the two echo commands in the script.
  std::getline(lines, url);
  std::getline(lines, key);
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(prefix)) << r.out;
  // The prefix is 8 characters long, so a size above 16 asks for at least 9 more.
  EXPECT_TRUE(key.starts_with("ks_test_") && key.size() > 16) << key;
  EXPECT_NE(r.out.find("\nid "), std::string::npos) << r.out;  // kestro's answer
  // ...then nothing left: the port is closed, and the state stays in --data-dir for a look.
  EXPECT_FALSE(PortOpen(std::atoi(url.c_str() + prefix.size())));
  auto state = dir.Read("state/sandbox.db");  // its last change checkpointed at the stop
  ASSERT_TRUE(state.has_value());
  // Looks for the subject in the raw bytes of the file, so the test needs no database reader.
  EXPECT_NE(state->find("Exec-ed"), std::string::npos);

  // The caller's key is kept; --api-key's wins, and is the only one the sandbox takes.
  const char* show = "echo \"$KESTRO_API_KEY\"";
  EXPECT_EQ(Exec({"--", "sh", "-c", show}, {{"KESTRO_API_KEY", "ks_mine"}}).out, "ks_mine\n");
  // Sets both the variable and the option to different keys. The list command then succeeds only
  // if the script was handed the key that the sandbox accepts.
  r = Exec({"--api-key", "ks_only", "--", "sh", "-c",
            std::string(show) + "; exec " + Kestro() + " --base-url \"$KESTRO_SANDBOX_URL\" domains list"},
           {{"KESTRO_API_KEY", "ks_mine"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("ks_only\n")) << r.out;
}

// The marker file is the evidence: the command would create it, so its absence shows that exec
// gave up before starting anything.
TEST(ExecTest, RefusesBeforeRunningTheCommand) {
  TempDir dir;
  const std::string marker = dir.Path("ran");
  const std::string touch = "touch '" + marker + "'";
  std::filesystem::create_directory(dir.Path("open"));
  // A separate chmod is needed because the umask trims the mode a directory is created with.
  // Writable by everyone, it is refused as a data directory.
  chmod(dir.Path("open").c_str(), 0777);
  const std::vector<std::string> refusals[] = {
      {"--port", "http", "--", "sh", "-c", touch},
      {"--data-dir", dir.Path("open"), "--", "sh", "-c", touch},
      {"--seed", dir.Path("no-such-seed.json"), "--", "sh", "-c", touch},
      {"--strict", "--"},
      {"--bogus", "--", "sh", "-c", touch},
  };
  for (const auto& args : refusals) {
    RunResult r = Exec(args);
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("kestro-sandbox: ")) << r.err;
    // One newline means one line of explanation, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(marker)) << args[0];
  }
  // What follows the command is the command's own.
  RunResult r = Exec({"--", "sh", "-c", touch + " && echo \"$1\"", "sh", "--port"});
  EXPECT_EQ(r.status, 0) << r.err;
  // After the script, sh takes the next word as $0 and the one after as $1. The --port printed
  // here therefore passed through exec untouched, though exec has an option of that name.
  EXPECT_EQ(r.out, "--port\n");
  // Shows that the touch does work, which gives the absent marker in the refusals its meaning.
  EXPECT_TRUE(std::filesystem::exists(marker));
  RunResult missing = Exec({"--", "no-such-command-here", "x"});
  // 127 is the status shells use for a command that is not found.
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.err, "kestro-sandbox: cannot run no-such-command-here: No such file or directory\n");
}

// Spawns exec by hand, because the test needs its pid and its output while it is still running.
TEST(ExecTest, PassesStopSignalsToTheCommand) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The trap is set before "ready" is printed. A shell runs a trap once its foreground command
  // ends, so the short sleeps keep the reaction quick.
  std::vector<std::string> argv = {KESTRO_SANDBOX_BIN,
                                   "exec",
                                   "--",
                                   "sh",
                                   "-c",
                                   "trap 'echo stopping; exit 7' TERM; echo ready; "
                                   "while :; do sleep 0.05; done"};
  std::vector<char*> args;
  // These pointers refer into argv's strings, which must stay unchanged until the spawn. The list
  // must end in a null pointer.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the final read loop would not see the end of the output.
  close(out[1]);
  std::string got;
  char buffer[256];
  // Output may arrive in pieces, so it is gathered until the line is complete. Silence is borne
  // for 100 polls of 100 ms, about ten seconds.
  for (int i = 0; i < 100 && got.find("ready\n") == std::string::npos; ++i) {
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_EQ(got, "ready\n");
  // Goes to exec alone, so the shell hears of it only if exec passes it on.
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Still running after 1000 waits of 10 ms: it is killed and reaped before the assertion below
  // ends the test.
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(done, pid) << "exec did not end ten seconds after SIGTERM";
  // Status 7 comes from the trap; a shell killed by the signal would have given 143.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  EXPECT_EQ(got, "ready\nstopping\n");
}

TEST(ExecTest, HelpAndManPageShowIt) {
  RunResult help = e2e::Run({"--help"}, {}, {.binary = KESTRO_SANDBOX_BIN});
  EXPECT_NE(help.out.find("kestro-sandbox exec [OPTIONS] -- COMMAND [ARGS...]"), std::string::npos);
  std::ifstream page(std::string(KESTRO_SOURCE_DIR) + "/sandbox/kestro-sandbox.1.in");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A page that cannot be opened gives an empty string, and the searches below fail.
  std::string man((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  EXPECT_NE(man.find("KESTRO_SANDBOX_URL"), std::string::npos);
  EXPECT_NE(man.find("/_sandbox/wait"), std::string::npos);
}

}  // namespace
}  // namespace kestro::e2e::exec_test
