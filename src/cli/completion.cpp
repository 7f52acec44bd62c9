// The generated "completion" command and the hidden completion protocol.
//
// Protocol: the shell scripts run `<program> __complete <words...> <partial>`
// (or __completeNoDesc), where the words are those typed after the program
// name and <partial> is the word being completed, possibly empty. The answer
// is one candidate per line, optionally followed by a tab and a one-line
// description, then a last line ":<directive>" (the Directive bits below).
// Nothing is written to standard error, so the shell's prompt stays clean.
#include <algorithm>
#include <ostream>

#include "cli/command.h"
#include "cli/completion_scripts.h"

namespace kestro::cli {

namespace {


struct Candidate {
  std::string value;
  std::string description;
};

// Where the typed words lead: the command, what it has seen, and whether the
// word being completed is the value of an option.
struct Position {
  Command* command = nullptr;
  std::vector<std::string> positional;
  std::vector<std::string> given;  // names of the options typed so far
  Option* pendingValue = nullptr;  // the last word is an option still waiting for its value
  bool afterDashDash = false;
  bool unknownCommand = false;
};

// The option a word names ("--name", "--name=value" or "-x"), as `c` sees it.
Option* OptionOfWord(Command& c, std::string_view word) {
  if (word.starts_with("--")) {
    std::string_view body = word.substr(2);
    return c.FindOption(body.substr(0, body.find('=')));
  }
  if (word.size() == 2 && word[0] == '-') return c.FindShorthand(word[1]);
  return nullptr;
}

// The command is found as a run finds it; then the words left are read as its parser reads them.
// Words Find passes over ("-", "") are no positional words here: the next word may still name a
// command.
Position Walk(Command& root, const std::vector<std::string>& words) {
  Position p;
  Found found = Find(root, words);
  p.command = found.command;
  p.unknownCommand = !found.status;
  const std::vector<std::string>& rest = found.rest;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    if (p.afterDashDash) {
      p.positional.push_back(w);
      continue;
    }
    if (w == "--") {
      p.afterDashDash = true;
      continue;
    }
    if (w.empty() || w[0] == '-') {
      Option* o = OptionOfWord(*p.command, w);
      if (o == nullptr) continue;
      p.given.emplace_back(o->name);
      if (o->kind != OptionKind::kBool && w.find('=') == std::string::npos) {
        if (i + 1 < rest.size()) {
          ++i;
        } else {
          p.pendingValue = o;
        }
      }
      continue;
    }
    p.positional.push_back(w);
  }
  return p;
}

bool WasGiven(const Position& p, std::string_view name) {
  return std::find(p.given.begin(), p.given.end(), name) != p.given.end();
}

// The values an option may take that continue `partial`. A list option's
// earlier items (before the last comma) are kept, and not offered twice.
std::vector<Candidate> ValueCandidates(const Option& o, std::string_view partial, std::string_view prefix) {
  std::string kept;
  std::vector<std::string_view> earlier;
  if (o.kind == OptionKind::kStringList) {
    size_t comma = partial.rfind(',');
    if (comma != std::string_view::npos) {
      kept = std::string(partial.substr(0, comma + 1));
      partial = partial.substr(comma + 1);
      for (size_t start = 0; start < kept.size();) {
        size_t end = kept.find(',', start);
        earlier.push_back(std::string_view(kept).substr(start, end - start));
        start = end + 1;
      }
    }
  }
  std::vector<Candidate> out;
  for (std::string_view choice : o.choices) {
    if (!choice.starts_with(partial)) continue;
    if (std::find(earlier.begin(), earlier.end(), choice) != earlier.end()) continue;
    out.push_back({std::string(prefix) + kept + std::string(choice), ""});
  }
  return out;
}

std::vector<Option*> AllOptions(Command& c) {
  std::vector<Option*> all = c.LocalOptions();
  std::vector<Option*> inherited = c.InheritedOptions();
  all.insert(all.end(), inherited.begin(), inherited.end());
  std::sort(all.begin(), all.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  return all;
}

// Option names for a word that starts with "-"; an option already typed is
// offered again only when it may be repeated.
std::vector<Candidate> OptionCandidates(const Position& p, std::string_view partial) {
  std::vector<Candidate> out;
  for (Option* o : AllOptions(*p.command)) {
    if (WasGiven(p, o->name) && o->kind != OptionKind::kStringList) continue;
    std::string word = "--" + std::string(o->name);
    if (word.starts_with(partial)) out.push_back({word, std::string(o->help)});
  }
  return out;
}

bool IsGeneratedHelp(const Command& c) {
  return c.Name() == "help" && c.parent() != nullptr && c.parent()->parent() == nullptr;
}

std::vector<Candidate> SubcommandCandidates(const Command& c, std::string_view partial, bool withHelp) {
  std::vector<Candidate> out;
  for (const auto& child : c.children()) {
    bool isHelp = IsGeneratedHelp(*child);
    if (!(child->IsAvailable() || (isHelp && withHelp))) continue;
    if (child->Name().starts_with(partial)) out.push_back({child->Name(), child->shortText()});
  }
  return out;
}

// Descriptions travel on one line, after the only tab of it.
std::string OneLine(std::string_view text) {
  std::string s(text.substr(0, text.find('\n')));
  std::replace(s.begin(), s.end(), '\t', ' ');
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

void AddCompletionCommand(Command& root) {
  if (root.Child("completion") != nullptr) return;
  const std::string name = root.Name();
  Command& completion =
      root.Sub("completion", "Generate the autocompletion script for the specified shell",
               "Print a script that lets your shell complete " + name +
                   "'s commands, options and\noption values when you press Tab.\n\nRun \"" + name +
                   " completion <shell> --help\" to see how to load it in bash, zsh,\nfish or PowerShell.");
  completion.args = ArgCheck::None();
  completion.Later([](Command& group) {
    const std::string name = group.Root().Name();
    for (CompletionShell shell : kCompletionShells) {
      std::string shellName(ShellName(shell));
      Command& sub = group.Sub(shellName, "Generate the autocompletion script for " + shellName,
                               ShellInstructions(shell, name));
      sub.args = ArgCheck::None();
      sub.AddBool("no-descriptions", "disable completion descriptions");
      sub.run = [shell](Command& self, const std::vector<std::string>&) {
        self.out() << CompletionScript(shell, self.Root().Name(), !self.GetBool("no-descriptions"));
        return Status::Ok();
      };
    }
  });
}

void Complete(Command& root, const std::vector<std::string>& args, bool withDescriptions, std::ostream& out) {
  std::vector<std::string> words = args;
  std::string partial;
  if (!words.empty()) {
    partial = std::move(words.back());
    words.pop_back();
  }
  Position p = Walk(root, words);

  int directive = kNoFileCompletion;
  std::vector<Candidate> candidates;
  if (p.unknownCommand) {
    directive |= kCompletionError;
  } else if (p.pendingValue != nullptr) {
    candidates = ValueCandidates(*p.pendingValue, partial, "");
  } else if (!p.afterDashDash && partial.starts_with("-")) {
    size_t eq = partial.find('=');
    if (partial.starts_with("--") && eq != std::string::npos) {
      if (Option* o = OptionOfWord(*p.command, partial); o != nullptr && o->kind != OptionKind::kBool) {
        candidates = ValueCandidates(*o, std::string_view(partial).substr(eq + 1), partial.substr(0, eq + 1));
      }
    } else {
      candidates = OptionCandidates(p, partial);
    }
  } else if (!p.afterDashDash && IsGeneratedHelp(*p.command)) {
    // "help <path>": complete the path of the command to explain.
    Command* c = &root;
    for (const std::string& w : p.positional) c = c != nullptr ? c->Child(w) : nullptr;
    if (c != nullptr) candidates = SubcommandCandidates(*c, partial, false);
  } else if (!p.afterDashDash && p.positional.empty() && p.command->HasAvailableSubCommands()) {
    candidates = SubcommandCandidates(*p.command, partial, true);
  } else if (!p.afterDashDash && partial.empty() && p.command->Runnable()) {
    // Nothing else can be guessed for a positional word, but the options that
    // must still be given are worth showing.
    for (Option* o : AllOptions(*p.command)) {
      if (o->required && !WasGiven(p, o->name))
        candidates.push_back({"--" + std::string(o->name), std::string(o->help)});
    }
  }

  for (const Candidate& c : candidates) {
    out << c.value;
    if (withDescriptions) {
      std::string description = OneLine(c.description);
      if (!description.empty()) out << '\t' << description;
    }
    out << '\n';
  }
  out << ':' << directive << '\n';
}

}  // namespace kestro::cli
