// One run of the command tree: find the command, parse its options, then
// help, argument check, pre-run hook, required options and the handler.
#include <algorithm>
#include <ostream>

#include "ascii.h"
#include "cli/command.h"
#include "cli/text.h"

namespace kestro::cli {

namespace {


// Whether the word is an option that takes the next word as its value.
bool TakesValue(Command& c, std::string_view word) {
  // In "--sort=name" the value is part of the word, so the next word is free to name a command.
  if (word.find('=') != std::string_view::npos) return false;
  Option* o = nullptr;
  if (word.starts_with("--")) {
    o = c.FindOption(word.substr(2));
  } else if (word.size() == 2 && word[0] == '-') {
    o = c.FindShorthand(word[1]);
  }
  // An unknown option counts as taking no value; ParseOptions reports it later.
  return o != nullptr && o->kind != OptionKind::kBool;
}

// The index of the first word that may name a subcommand, or npos.
size_t NextCommandWord(Command& c, const std::vector<std::string>& words) {
  // Options are looked up at command c, the level reached so far. For "--output json files" the
  // value json is stepped over and the result is 2; without that step json would be taken for a
  // command.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Whatever follows "--" is positional, so no subcommand is looked for behind it.
    if (w == "--") break;
    if (w.empty()) continue;
    if (w[0] == '-') {
      if (TakesValue(c, w)) ++i;
      continue;
    }
    return i;
  }
  return std::string::npos;
}

}  // namespace

// Walks down from the root one command name at a time. The words are taken by value because
// matched names are cut out, while options stay for ParseOptions: "--output json files list" ends
// at list with "--output json" left over. The returned command is set on failure as well, so the
// caller can name the place where the search stopped.
Found Find(Command& root, std::vector<std::string> words) {
  Command* cur = &root;
  for (;;) {
    size_t i = NextCommandWord(*cur, words);
    if (i == std::string::npos) break;
    Command* child = cur->Child(words[i]);
    if (child == nullptr) {
      // A group without a handler fails like the root: showing its help would tell a script that a
      // misspelt command ran.
      if (!cur->children().empty() && (cur->parent() == nullptr || !cur->Runnable())) {
        std::string msg = "unknown command " + Quote(words[i]) + " for " + Quote(cur->CommandPath());
        std::vector<std::string> suggestions;
        for (const auto& c : cur->children()) {
          if (!c->IsListed()) continue;
          // Either test is enough: "lst" is one edit away from "list", while "fi" is three away
          // from "files" and is suggested only as its beginning.
          if (EditDistance(words[i], c->Name()) <= 2 ||
              ToLowerASCII(c->Name()).starts_with(ToLowerASCII(words[i]))) {
            suggestions.push_back(c->Name());
          }
        }
        if (!suggestions.empty()) {
          msg += "\n\nDid you mean this?\n";
          for (const auto& s : suggestions) msg += "\t" + s + "\n";
        }
        return {cur, std::move(words), Status::Fail(msg)};
      }
      // The command has no children, or can run by itself below the root, so the word stays in the
      // list as an argument for it.
      break;
    }
    // Only the name is removed, and the next round starts at the front again, so options typed
    // before it are now looked up from the child.
    words.erase(words.begin() + static_cast<long>(i));
    cur = child;
  }
  return {cur, std::move(words), Status::Ok()};
}

namespace {

// Gives "-o, --output" for an option with a shorthand and "--output" for one without.
std::string OptionLabel(const Option& o) {
  std::string name = "--" + std::string(o.name);
  if (o.shorthand) return std::string("-") + o.shorthand + ", " + name;
  return name;
}

Status SetOption(Option& o, std::string_view value) {
  if (Status s = o.Set(value); !s) {
    return Status::Fail("invalid argument " + Quote(value) + " for " + Quote(OptionLabel(o)) +
                        " flag: " + s.message());
  }
  return Status::Ok();
}

// Parses the options of the found command; everything else is positional.
Status ParseOptions(Command& c, const std::vector<std::string>& words, std::vector<std::string>& positional) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& s = words[i];
    // A lone "-" and an empty word are arguments, not options.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        positional.insert(positional.end(), words.begin() + static_cast<long>(i) + 1, words.end());
        break;
      }
      std::string_view body = std::string_view(s).substr(2);
      // body has at least one character here, since the bare "--" was handled above. Refuses words
      // such as "---x" and "--=x".
      if (body[0] == '-' || body[0] == '=') return Status::Fail("bad flag syntax: " + s);
      size_t eq = body.find('=');
      std::string name(body.substr(0, eq));
      Option* o = c.FindOption(name);
      if (o == nullptr) return Status::Fail("unknown flag: --" + name);
      // An "=" counts even with nothing behind it: "--sort=" passes an empty value on instead of
      // taking the next word.
      if (eq != std::string_view::npos) {
        if (Status st = SetOption(*o, body.substr(eq + 1)); !st) return st;
      } else if (o->kind == OptionKind::kBool) {
        // A switch never takes the next word, so in "--all x" the x stays positional; only
        // "--all=..." can hand it another value.
        if (Status st = SetOption(*o, "true"); !st) return st;
      } else if (i + 1 < words.size()) {
        // The next word is the value even if it starts with "-", which agrees with how
        // NextCommandWord steps over it.
        if (Status st = SetOption(*o, words[++i]); !st) return st;
      } else {
        return Status::Fail("flag needs an argument: " + s);
      }
      continue;
    }
    std::string_view shorts = std::string_view(s).substr(1);
    // Works through a group letter by letter: switches can be chained, and the first option that
    // needs a value takes the rest of the word. If x needs one, "-x5", "-x=5" and "-x 5" all give
    // "5". A bare "-x=" is too short for the "=" rule and gives "=".
    while (!shorts.empty()) {
      unsigned char ch = static_cast<unsigned char>(shorts[0]);
      Option* o = c.FindShorthand(static_cast<char>(ch));
      if (o == nullptr) {
        return Status::Fail("unknown shorthand flag: " + QuoteChar(ch) + " in -" + std::string(shorts));
      }
      std::string_view value;
      std::string_view next = shorts.substr(1);
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        next = {};
      } else if (o->kind == OptionKind::kBool) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        next = {};
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        return Status::Fail("flag needs an argument: " + QuoteChar(ch) + " in -" + std::string(shorts));
      }
      if (Status st = SetOption(*o, value); !st) return st;
      // Empty once a value has used up the word, which ends the loop.
      shorts = next;
    }
  }
  return Status::Ok();
}

Status CheckArgs(Command& c, const std::vector<std::string>& positional) {
  int n = static_cast<int>(positional.size());
  switch (c.args.kind) {
    case ArgCheck::Kind::kAny:
      break;
    case ArgCheck::Kind::kExact:
      if (n != c.args.n) {
        return Status::Fail("accepts " + std::to_string(c.args.n) + " arg(s), received " + std::to_string(n));
      }
      break;
    case ArgCheck::Kind::kAtMost:
      if (n > c.args.n) {
        return Status::Fail("accepts at most " + std::to_string(c.args.n) + " arg(s), received " +
                            std::to_string(n));
      }
      break;
    case ArgCheck::Kind::kNone:
      // Worded like the failure in Find, because a stray word after a command without arguments is
      // most likely a mistyped subcommand.
      if (n > 0)
        return Status::Fail("unknown command " + Quote(positional[0]) + " for " + Quote(c.CommandPath()));
      break;
  }
  return Status::Ok();
}

Status CheckRequired(Command& c) {
  std::vector<std::string> missing;
  for (Option* o : c.LocalOptions()) {
    if (o->required && !o->given) missing.emplace_back(o->name);
  }
  for (Option* o : c.InheritedOptions()) {
    if (o->required && !o->given) missing.emplace_back(o->name);
  }
  if (missing.empty()) return Status::Ok();
  // Sorted so that the message does not depend on whether an option is local or inherited.
  std::sort(missing.begin(), missing.end());
  std::string names;
  // The separator closes one quote and opens the next; the outer pair is added below, giving
  // "format", "id" for two names.
  for (const auto& m : missing) names += (names.empty() ? "" : "\", \"") + m;
  return Status::Fail("required flag(s) \"" + names + "\" not set");
}

void AddHelpCommand(Command& root) {
  // Execute prepares the tree on each run, so a second run must not add the command twice. It also
  // leaves a "help" defined by the program in place.
  if (root.Child("help") != nullptr) return;
  Command& help = root.Sub("help [command]", "Help about any command",
                           "Help provides help for any command in the application.\nSimply type " +
                               root.Name() + " help [path to command] for full details.");
  help.run = [](Command& self, const std::vector<std::string>& args) {
    Command& r = self.Root();
    Found f = Find(r, args);
    // An unknown topic is reported on the error stream, yet the status is Ok, so the exit code
    // stays 0. The message from Find, with its suggestions, is not shown.
    if (!f.status) {
      std::string topic = "[";
      for (size_t i = 0; i < args.size(); ++i) topic += (i ? " " : "") + BackQuote(args[i]);
      self.err() << "Unknown help topic " << topic << "]\n";
      r.PrintUsage(self.err());
      return Status::Ok();
    }
    f.command->PrintHelp(self.out());
    return Status::Ok();
  };
}

// Returns the exit code, so that a failing step can report and leave in one statement.
int Fail(std::ostream& err, const Status& s) {
  err << "Error: " << s.message() << "\n";
  return 1;
}

}  // namespace

void Prepare(Command& root) {
  AddHelpCommand(root);
  AddCompletionCommand(root);
  root.EnsureHelpOption();
}

// Returns the exit code: 0 for success, help and completion answers, 1 for a failed step. The tree
// is handed the addresses of out and err, so both streams must live as long as it may write to
// them.
int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  root.SetStreams(&out, &err);
  Prepare(root);
  // Comes after Prepare, so the options added there are already present.
  root.ResetOptions();

  // Has to come before Find, which would reject the hidden request as an unknown command. Only the
  // first word is tested, and no hook or handler runs on this path.
  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) {
    Complete(root, std::vector<std::string>(args.begin() + 1, args.end()), args[0] == "__complete", out);
    return 0;
  }

  Found f = Find(root, args);
  Command& c = *f.command;
  if (!f.status) {
    Fail(err, f.status);
    err << "Run '" << c.CommandPath() << " --help' for usage.\n";
    return 1;
  }
  std::vector<std::string> positional;
  if (Status s = ParseOptions(c, f.rest, positional); !s) return Fail(err, s);
  // Help comes before the argument and required checks, so "files get --help" works without an id
  // or --format. Options are parsed first, though, so a bad one is reported even next to --help.
  if (c.GetBool("help") || !c.Runnable()) {
    c.PrintHelp(out);
    return 0;
  }
  if (Status s = CheckArgs(c, positional); !s) return Fail(err, s);
  // Only the nearest hook runs: the climb starts at the command itself and stops at the first one
  // found, which hides those further up. It receives the command being run, not the one that owns
  // it.
  for (Command* p = &c; p != nullptr; p = p->parent()) {
    if (p->persistentPreRun) {
      p->persistentPreRun(c);
      break;
    }
  }
  // The hook has already run here, so its effects remain even if a missing option ends the run.
  if (Status s = CheckRequired(c); !s) return Fail(err, s);
  if (Status s = c.run(c, positional); !s) return Fail(err, s);
  return 0;
}

}  // namespace kestro::cli
