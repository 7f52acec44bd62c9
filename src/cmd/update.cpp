#include "cmd/env.h"
#include "cmd/root.h"
#include "cmd/trace.h"
#include "output/terminal.h"
#include "updater/updater.h"

namespace kestro::cmd {

void AddUpdate(cli::Command& root) {
  auto& c = root.Sub("update", "Update to the latest version");
  c.run = [](cli::Command& self, const std::vector<std::string>&) {
    return updater::Update(self.err(), &output::Unfiltered(self.err()),
                           EnvOf(self).Updater(UpdaterTrace(self)));
  };
}

}  // namespace kestro::cmd
