#include "child_process.h"

#ifdef _WIN32
// Before windows.h, which otherwise brings the old winsock.h into a unit that also holds the
// sandbox's network code.
#include <winsock2.h>
#include <windows.h>

#include "platform/platform.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;
#endif

namespace kestro::sandbox {

#ifdef _WIN32

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it holds a
// space, a tab or a quote (or is empty), backslashes doubled only before a quote.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<std::string> ChildProcess::Start(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env) {
  // The child inherits the environment block as it is at CreateProcessW.
  for (const auto& [name, value] : env)
    SetEnvironmentVariableW(platform::Widen(name).c_str(), platform::Widen(value).c_str());
  std::wstring line;
  for (const std::string& arg : argv) line += (line.empty() ? L"" : L" ") + Quote(platform::Widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "no such program";
    if (error == ERROR_ACCESS_DENIED) return "permission denied";
    return "error " + std::to_string(error);
  }
  CloseHandle(process.hThread);
  handle_ = reinterpret_cast<std::intptr_t>(process.hProcess);
  return std::nullopt;
}

int ChildProcess::Wait() {
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  std::lock_guard lock(mu_);
  ended_ = true;
  return static_cast<int>(code);
}

void ChildProcess::Signal(int) {}

#else

ChildProcess::~ChildProcess() = default;

std::optional<std::string> ChildProcess::Start(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view var(*e);
    if (!env.count(std::string(var.substr(0, var.find('='))))) vars.emplace_back(var);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (std::string& var : vars) envp.push_back(var.data());
  envp.push_back(nullptr);
  // The sandbox blocks its stop signals in every thread and ignores SIGPIPE; the command starts
  // as a shell would start it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int number : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, number);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, argv[0].c_str(), nullptr, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (error != 0) return std::strerror(error);
  handle_ = pid;
  return std::nullopt;
}

int ChildProcess::Wait() {
  const pid_t pid = static_cast<pid_t>(handle_);
  // Seen ended but not yet reaped: until `ended_` is set, its number still names it.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void ChildProcess::Signal(int number) {
  std::lock_guard lock(mu_);
  if (!ended_ && handle_ > 0) kill(static_cast<pid_t>(handle_), number);
}

#endif

}  // namespace kestro::sandbox
