/*
 * Binds Env's hooks to the real process, and derives the updater's narrower environment from
 * whichever Env it is called on, so a test's substitutes reach the updater too.
 */
#include "cmd/env.h"

#include <iostream>

namespace kestro::cmd {

Env Env::System() {
  Env env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.outTerminal = platform::IsTerminal(1);
  env.errTerminal = platform::IsTerminal(2);
  env.variable = platform::Getenv;
  env.now = platform::Now;
  env.sleep = platform::Sleep;
  env.perform = client::PerformStaged;
  env.parentProcessName = platform::ParentProcessName;
  env.readSecretLine = platform::ReadSecretLine;
  env.outputFailure = platform::StandardOutputFailure;
  env.exitClosedPipe = [] { platform::ExitClosedPipe(); };
  return env;
}

updater::Env Env::Updater(client::TraceSink trace) const {
  updater::Env u;
  u.variable = variable;
  u.now = now;
  // The transport and the network settings are captured by value, so this callback holds no
  // reference to the Env. The settings are read once, here, and overwrite those in each request's
  // copy.
  u.perform = [perform = perform,
               network = client::NetworkFrom(variable)](const client::HttpRequest& request) {
    client::HttpRequest routed = request;
    routed.network = network;
    return perform(routed, nullptr);
  };
  u.files = files;
  u.progress = errTerminal;
  u.Trace(std::move(trace));
  return u;
}

}  // namespace kestro::cmd
