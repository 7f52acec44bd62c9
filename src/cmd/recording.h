// A run of the command layer in-process, for tests and the argument fuzz target: standard
// output and error in memory, an environment of the caller's choosing, a clock and a sleep that
// do not wait, and a transport that records each request and answers it without a network.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/transport.h"
#include "cmd/env.h"
#include "cmd/root.h"

namespace kestro::cmd {

struct Recording {
  // The process environment as the run sees it. The update check is off unless a test asks.
  std::map<std::string, std::string> environment = {{"NO_UPDATE_CHECK", "true"}};
  // How every request is answered; {"object":"test"} with status 200 unless replaced.
  std::function<Result<client::HttpResponse>(const client::HttpRequest&, client::FailureStage*)> answer =
      [](const client::HttpRequest&, client::FailureStage*) {
        client::HttpResponse r;
        r.status = 200;
        r.body = R"({"object":"test"})";
        return Result<client::HttpResponse>(std::move(r));
      };
  std::string parentProcess;
  std::string input;                                 // standard input
  std::optional<std::chrono::milliseconds> timeout;  // the program's own unless set

  // What the run did.
  std::ostringstream out, err;
  std::vector<client::HttpRequest> requests;
  std::vector<std::chrono::milliseconds> sleeps;
  platform::LocalTime clock{1767225600, 0, 0};  // 2026-01-01T00:00:00Z, moved on by each sleep

  Env MakeEnv() {
    Env env;
    env.out = &out;
    env.err = &err;
    env.variable = [this](const std::string& name) -> std::optional<std::string> {
      auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    env.now = [this] { return clock; };
    env.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      clock.unixSeconds += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    };
    env.perform = [this](const client::HttpRequest& request, client::FailureStage* stage) {
      requests.push_back(request);
      return answer(request, stage);
    };
    env.parentProcessName = [this] { return parentProcess; };
    env.readSecretLine = [this](std::string_view, std::size_t) -> Result<std::string> {
      return input.substr(0, input.find('\n'));
    };
    if (timeout) env.timeout = *timeout;
    env.outputFailure = [] { return std::optional<platform::OutputFailure>(); };
    env.exitClosedPipe = [] {};
    return env;
  }

  // Runs the program on the arguments; returns its exit status.
  int Run(const std::vector<std::string>& args) {
    Env env = MakeEnv();
    return Execute(args, env);
  }
};

}  // namespace kestro::cmd
