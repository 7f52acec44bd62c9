#include "cmd/env.h"

#include <any>
#include <iostream>

#include "cli/command.h"

namespace kestro::cmd {

Env Env::System() {
  Env env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.outTerminal = platform::IsTerminal(1);
  env.errTerminal = platform::IsTerminal(2);
  return env;
}

updater::internal::Env Env::Updater(client::TraceSink trace) const {
  updater::internal::Env u;
  u.getenv = getenv;
  u.now = now;
  u.perform = [perform = perform](const client::HttpRequest& request) { return perform(request, nullptr); };
  u.files = files;
  u.progress = errTerminal;
  u.Trace(std::move(trace));
  return u;
}

const Env& EnvOf(cli::Command& c) {
  const Env* const* env = std::any_cast<const Env*>(&c.Root().context);
  // Every tree that runs a handler is given one by Execute; one built only to be read (the
  // manual pages, completion scripts) runs nothing.
  if (env == nullptr || *env == nullptr) {
    static const Env system = Env::System();
    return system;
  }
  return **env;
}

}  // namespace kestro::cmd
