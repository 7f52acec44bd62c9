// Going through the proxy the environment names: a real tinyproxy on loopback between kestro and
// the sandbox (the Linux program, and kestro.exe under Wine in e2e_test_windows). no_proxy sends
// the request direct; the debug trace names the proxy used, never its password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "harness.h"

namespace kestro::e2e::proxy_test {
namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// A port no one listens on now (the kernel's choice); tinyproxy cannot be told to pick one.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    throw std::runtime_error("no free port");
  close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) close(s);
  return ok;
}

// tinyproxy in the foreground on 127.0.0.1, logging every request it forwards.
class Tinyproxy {
 public:
  Tinyproxy() {
    port_ = FreePort();
    dir_.Write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                     "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 8\n"
                                     "LogLevel Connect\nLogFile \"" +
                                     dir_.Path("tinyproxy.log") + "\"\n");
    pid_ = fork();
    if (pid_ == 0) {
      execl(kTinyproxy, kTinyproxy, "-d", "-c", dir_.Path("tinyproxy.conf").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !Accepts(port_); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (pid_ < 0 || !Accepts(port_)) throw std::runtime_error("tinyproxy did not start");
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many requests it has forwarded so far.
  int forwarded() const {
    std::string log = dir_.Read("tinyproxy.log").value_or("");
    int n = 0;
    for (std::size_t at = log.find("Request (file descriptor"); at != std::string::npos;
         at = log.find("Request (file descriptor", at + 1))
      ++n;
    return n;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(ProxyTest, TheEnvironmentsProxyIsUsedUnlessNoProxyNamesTheHost) {
  ASSERT_EQ(access(kTinyproxy, X_OK), 0) << "tinyproxy is missing: scripts/install-deps installs it";
  Sandbox sandbox;
  Tinyproxy proxy;
  // Not 127.0.0.1, the proxy's own address: Wine's WinHTTP writes the request line for a proxy
  // (absolute form) only when the proxy's host name differs from the server's.
  const std::string base = "http://localhost:" + std::to_string(sandbox.port());
  const std::string withPassword = "http://someone:pr0xy-secret@" + proxy.url().substr(7);
  struct Case {
    std::map<std::string, std::string> env;
    bool through;
  } cases[] = {
      {{{"http_proxy", proxy.url()}}, true},
      {{{"ALL_PROXY", proxy.url()}}, true},
      {{{"http_proxy", withPassword}}, true},
      {{{"http_proxy", proxy.url()}, {"NO_PROXY", "localhost"}}, false},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "example.com, .localhost"}}, false},
      {{{"ALL_PROXY", proxy.url()}, {"no_proxy", "*"}}, false},
      {{{"https_proxy", proxy.url()}}, false},  // for https only
  };
  for (const Case& c : cases) {
    std::ostringstream name;
    for (const auto& [k, v] : c.env) name << k << "=" << v << " ";
    SCOPED_TRACE(name.str());
    std::map<std::string, std::string> env = c.env;
    env["KESTRO_DEBUG"] = "api";
    const int before = proxy.forwarded();
    sandbox.clearJournal();
    RunResult r = e2e::Run({"domains", "list", "--base-url", base, "--api-key", "ks_proxy"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sandbox.journal().size(), 1u);
    EXPECT_EQ(proxy.forwarded() - before, c.through ? 1 : 0);
    const std::string traced = "* through proxy " + proxy.url();
    EXPECT_EQ(r.err.find(traced) != std::string::npos, c.through) << r.err;
    EXPECT_EQ(r.err.find("pr0xy-secret"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kestro::e2e::proxy_test
