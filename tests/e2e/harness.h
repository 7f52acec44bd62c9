// Black-box test helpers: run a built program in a clean environment, and start kestro-sandbox.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestro::e2e {

// As a value in Run's environment map: remove the variable instead of setting it
// (an empty string sets it to the empty string).
inline const std::string kUnset = "\x01<unset>";

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string Path(const std::string& relative) const;
  // Writes a file below the directory, creating missing parents.
  void Write(const std::string& relative, const std::string& contents) const;
  // The file's bytes; nullopt when it does not exist.
  std::optional<std::string> Read(const std::string& relative) const;

 private:
  std::string path_;
};

// The running test's own directory, used as HOME and APPDATA by Run: created on first use in a
// test, so the runs of one test share it (configure, then use), and replaced in the next test.
TempDir& TestHome();

struct RunResult {
  std::string out, err;
  int status;  // exit status, or 128 + signal number
};

struct RunOptions {
  std::string binary = KESTRO_BIN;
  // Every member has an initializer, so designated initializers such as {.binary = ...} stay
  // free of -Wmissing-field-initializers.
  std::optional<std::string> stdin_text = std::nullopt;  // nullopt: standard input is /dev/null
  std::chrono::milliseconds timeout{20000};              // then the child is killed and the test fails
  std::string home = {};                                 // HOME and APPDATA; empty: TestHome()
  std::string cwd = {};                                  // working directory; empty: the home
  bool terminal = false;           // standard output and error are each a terminal (a pseudo-terminal)
  std::string stdout_path = {};    // standard output goes to this file (e.g. /dev/full), not to out
  bool close_stdout = false;       // the reader of standard output is gone before the program writes
  std::uint64_t memory_limit = 0;  // address-space limit of the child in bytes; 0: none
  int umask = -1;                  // the child's file-creation mask; -1: the test's own
  // Standard input and error are one terminal that echoes what is typed, as a person's does;
  // stdin_text is typed once standard error shows `stdin_prompt`. What the terminal showed
  // (echo included) is returned as err.
  bool stdin_terminal = false;
  std::string stdin_prompt = {};
};

// Inside a TEST body gtest's own Test::Run hides this name: write e2e::Run(...), or derive the
// fixture from E2ETest below, whose Run forwards here.
//
// Runs the binary with `args` in a clean environment: PATH (the test's own), HOME and APPDATA (the
// home), CI=true, then `env` on top (kUnset removes a variable). Standard output and error are read
// together, so neither can fill up and block the child.
RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
              const RunOptions& options = {});

// The text a run with `terminal` showed, as the test compares it: under Wine, the console draws
// it with escape sequences of its own and CR LF line ends, which are taken back out.
std::string Screen(std::string written);
// Standard error of a run with `terminal`, as Screen gives it. Under Wine a program has one
// console for both streams, so that is what both showed.
std::string ScreenErr(const RunResult& r);

class E2ETest : public ::testing::Test {
 protected:
  static RunResult Run(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}, const RunOptions& options = {}) {
    return e2e::Run(args, env, options);
  }
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP/1.1 exchange with a server on 127.0.0.1 (Connection: close); a "Host" in `headers`
// replaces the usual one; the answer to HEAD has no body. Throws std::runtime_error
// when the connection fails or closes without a complete answer.
HttpReply HttpCall(int port, const std::string& method, const std::string& target,
                   const std::string& body = "", const std::map<std::string, std::string>& headers = {});

// kestro-sandbox on 127.0.0.1 and a free port, for the lifetime of the object. Throws
// std::runtime_error when it does not announce its address within ten seconds.
class Sandbox {
 public:
  explicit Sandbox(const std::vector<std::string>& extra_args = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:<port>", no trailing "/"
  int port() const { return port_; }
  // The SMTP listener's port, when started with "--smtp-port"; 0 otherwise.
  int smtpPort() const { return smtp_port_; }
  // SIGKILL, as a crash or a power cut would end it; the object then only cleans up.
  void Crash();
  // SIGTERM; its exit status once it ended, or -1 when it still runs ten seconds later (it is then
  // killed). The object then only cleans up.
  int Terminate();

  // Every request the sandbox answered as API or release server, oldest first:
  // [{"method","path","query","headers":{...},"body"}], path and query as sent.
  nlohmann::json journal() const;
  void clearJournal() const;
  // Queues scripted answers for the next requests (see sandbox/main.cpp for their form).
  void scriptFaults(const nlohmann::json& faults) const;
  // kestro run against this sandbox with a test key, answers as JSON: args + "--json --api-key
  // ks_test --base-url <url>".
  RunResult Run(std::vector<std::string> args) const;
  // The same run's answer, parsed; a failed run fails the test and gives null.
  nlohmann::json Json(std::vector<std::string> args) const;
  // A request of the test's own, sent straight to the sandbox.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::map<std::string, std::string>& headers = {}) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int smtp_port_ = 0;
  std::string url_;
};

}  // namespace kestro::e2e
