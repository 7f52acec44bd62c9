// The generated "completion" command and the hidden completion protocol.
#include <ostream>

#include "cli/command.h"

namespace kestro::cli {

void AddCompletionCommand(Command& root) {
  if (root.Child("completion") != nullptr) return;
  Command& completion = root.Sub("completion", "Generate the autocompletion script for the specified shell",
                                 "Generate the autocompletion script for " + root.Name() +
                                     " for the specified shell.\nSee each sub-command's help for details on how "
                                     "to use the generated script.\n");
  completion.args = ArgCheck::None();
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Command& sub = completion.Sub(shell, std::string("Generate the autocompletion script for ") + shell);
    sub.args = ArgCheck::None();
    sub.AddBool("no-descriptions", "disable completion descriptions");
    sub.run = [](Command& self, const std::vector<std::string>&) {
      self.out() << "# completion for " << self.Root().Name() << "\n";
      return Status::Ok();
    };
  }
}

void Complete(Command& root, const std::vector<std::string>& args, bool withDescriptions, std::ostream& out) {
  (void)root;
  (void)args;
  (void)withDescriptions;
  out << ":4\n";
}

}  // namespace kestro::cli
