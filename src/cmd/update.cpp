/*
 * Adds the subcommand that runs the updater, reporting on the command's error stream.
 */
#include "cmd/env.h"
#include "cmd/root.h"
#include "cmd/trace.h"
#include "output/terminal.h"
#include "updater/updater.h"

namespace kestro::cmd {

void AddUpdate(cli::Command& root, const Env& env) {
  auto& c = root.Sub("update", "Update to the latest version");
  // env is held by reference, so it must outlive the command.
  c.run = [&env](cli::Command& self, const std::vector<std::string>&) {
    return updater::Update(self.err(), &output::Unfiltered(self.err()), env.Updater(UpdaterTrace(self, env)));
  };
}

}  // namespace kestro::cmd
