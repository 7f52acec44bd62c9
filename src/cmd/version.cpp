/*
 * Adds a subcommand that prints the bare version and a line break to the command's output.
 */
#include "version/version.h"

#include "cmd/root.h"

namespace kestro::cmd {

void AddVersion(cli::Command& root, const Env&) {
  auto& c = root.Sub("version", "Print the CLI version");
  c.run = [](cli::Command& self, const std::vector<std::string>&) {
    self.out() << version::Version << "\n";
    return Status::Ok();
  };
}

}  // namespace kestro::cmd
