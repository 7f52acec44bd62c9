// The option parser on any argument vector, against the real command tree. Handlers and the
// pre-run hook are replaced by stubs (they would reach the network, the configuration file and
// the running executable); the parser, help, suggestions and completion all run for real.
// The input is the arguments separated by NUL bytes.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "cli/command.h"
#include "cmd/root.h"

namespace {

void Stub(kestro::cli::Command& c) {
  c.persistentPreRun = nullptr;
  if (c.run) {
    c.run = [](kestro::cli::Command& self, const std::vector<std::string>&) {
      // Reading every option as the command sees it exercises the lookups a handler makes.
      for (auto* o : self.LocalOptions()) (void)self.Given(o->name);
      for (auto* o : self.InheritedOptions()) (void)self.Given(o->name);
      return kestro::Status::Ok();
    };
  }
  for (const auto& child : c.children()) Stub(*child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(current);
  if (args.size() > 64) return 0;

  // Execute resets every option's value first, so one tree serves every input.
  static const auto root = [] {
    auto r = kestro::cmd::NewRoot();
    Stub(*r);
    return r;
  }();
  std::ostringstream out, err;
  int status = kestro::cli::Execute(*root, args, out, err);
  FUZZ_CHECK(status == 0 || status == 1);
  // A failed run says why on standard error, once, and writes no data.
  if (status == 1) FUZZ_CHECK(err.str().find("Error: ") != std::string::npos);
  return 0;
}
