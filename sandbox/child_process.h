// The program `kestro-sandbox exec` runs beside the sandbox: started with the sandbox's address
// in its environment, its stop signals passed on, its exit status taken back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestro::sandbox {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0], looked up in PATH as a shell would, with `argv` as its arguments, this
  // process's environment with `env` on top, and its standard streams. Why not when it cannot.
  std::optional<std::string> Start(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env);
  // Waits for its end: its exit status, or 128 + the number of the signal that ended it (on
  // Windows, its exit code).
  int Wait();
  // Passes a stop signal (SIGINT or SIGTERM) on, from any thread; nothing once Wait has seen the
  // end, so that a signal can never reach another process that took over the number. On Windows
  // the console has given Ctrl+C and Ctrl+Break to every process attached to it already.
  void Signal(int number);

 private:
  std::mutex mu_;
  bool ended_ = false;
  std::intptr_t handle_ = -1;  // the process ID, or on Windows the process's handle
};

}  // namespace kestro::sandbox
