/*
 * Passes the platform's argument list to Execute and returns its result.
 */
#include "cmd/env.h"
#include "cmd/root.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = kestro::platform::Arguments(argc, argv);
  return kestro::cmd::Execute(args, kestro::cmd::Env::System());
}
