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
#include "updater/interface.h"

namespace kestro::cmd {

using Transport =
    std::function<Result<client::HttpResponse>(const client::HttpRequest&, client::FailureStage*)>;

// Every member holds an inert stand-in until System() or a test fills it: no variable is set,
// the clock stands at the epoch, nothing waits, and there is no network and no input.
struct Env {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Whether standard output / standard error is a terminal: text from the server then reaches
  // it only in an inert form.
  bool outTerminal = false;
  bool errTerminal = false;
  platform::Variables variable = [](const std::string&) { return std::optional<std::string>(); };
  std::function<platform::LocalTime()> now = [] { return platform::LocalTime{}; };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds) {};
  Transport perform = [](const client::HttpRequest&, client::FailureStage*) {
    return Result<client::HttpResponse>::Fail("no network");
  };
  // The file name of the parent process's executable, empty when unknown.
  std::function<std::string()> parentProcessName = [] { return std::string(); };
  // One line of standard input, read without echo on a terminal after the prompt.
  std::function<Result<std::string>(std::string_view prompt, std::size_t limit)> readSecretLine =
      [](std::string_view, std::size_t) { return Result<std::string>::Fail("no standard input"); };
  // The update's and the update cache's file operations.
  updater::FileOps files;
  // How long one exchange with the API may take.
  std::chrono::milliseconds timeout{30000};
  // How a failed write to standard output is learnt of after the run, and how a closed pipe
  // ends the program.
  std::function<std::optional<platform::OutputFailure>()> outputFailure = [] {
    return std::optional<platform::OutputFailure>();
  };
  std::function<void()> exitClosedPipe = [] {};

  // The real system: standard output and error, the process environment, the real clock.
  static Env System();

  // What the updater takes from here, with the debug trace when one is wanted.
  updater::Env Updater(client::TraceSink trace) const;
};

}  // namespace kestro::cmd
