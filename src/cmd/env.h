// Everything the command layer takes from the outside world, made once by `main` from the real
// system and handed down to every handler. A test makes its own: streams it reads back, an
// environment of its choosing, a clock and a sleep that do not wait, a transport that records.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "client/transport.h"
#include "error.h"
#include "platform/platform.h"
#include "updater/internal.h"

namespace kestro::cli {
class Command;
}

namespace kestro::cmd {

using Transport =
    std::function<Result<client::HttpResponse>(const client::HttpRequest&, client::FailureStage*)>;

struct Env {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Whether standard output / standard error is a terminal: text from the server then reaches
  // it only in an inert form.
  bool outTerminal = false;
  bool errTerminal = false;
  std::function<std::optional<std::string>(const std::string&)> getenv = platform::Getenv;
  std::function<platform::LocalTime()> now = platform::Now;
  std::function<void(std::chrono::milliseconds)> sleep = platform::Sleep;
  Transport perform = client::PerformStaged;
  // The file name of the parent process's executable, empty when unknown.
  std::function<std::string()> parentProcessName = platform::ParentProcessName;
  // One line of standard input, read without echo on a terminal after the prompt.
  std::function<Result<std::string>(std::string_view prompt, std::size_t limit)> readSecretLine =
      platform::ReadSecretLine;
  // The update's and the update cache's file operations.
  updater::internal::FileOps files;
  // How long one exchange with the API may take.
  std::chrono::milliseconds timeout{30000};
  // How a failed write to standard output is learnt of after the run, and how a closed pipe
  // ends the program.
  std::function<std::optional<platform::OutputFailure>()> outputFailure = platform::StandardOutputFailure;
  std::function<void()> exitClosedPipe = [] { platform::ExitClosedPipe(); };

  // The real system: standard output and error, the process environment, the real clock.
  static Env System();

  // What the updater takes from here, with the debug trace when one is wanted.
  updater::internal::Env Updater(client::TraceSink trace) const;
};

// The environment the running tree was given by Execute.
const Env& EnvOf(cli::Command& c);

}  // namespace kestro::cmd
