// A small command-line framework: nested commands, inherited options, help,
// suggestions and completion. It knows nothing of the program that uses it.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kestro::cli {

enum class OptionKind { kString, kBool, kStringList };

// What a command declares about one option. The texts are views: rows keep them in static data,
// so a tree of many commands copies none of them.
struct OptionDecl {
  std::string_view name{};
  char shorthand = 0;
  OptionKind kind = OptionKind::kString;
  std::string_view help{};
  std::string_view defaultValue{};  // as shown in help; "" and "false" are not shown
  bool required = false;
  // The closed set of values the help text names, offered by completion.
  std::span<const std::string_view> choices{};
};

// The value an option holds in this run.
struct OptionValue {
  bool given = false;
  std::string text;
  bool flag = false;
  std::vector<std::string> items;
};

// An option of a command: its declaration and the value parsed for it.
struct Option : OptionDecl, OptionValue {
  explicit Option(const OptionDecl& d) : OptionDecl(d) { Reset(); }

  void Reset();
  // Applies one occurrence's value; fails with the conversion error's text.
  Status Set(std::string_view value);
};

// Checks the positional arguments left after option parsing.
struct ArgCheck {
  enum class Kind { kAny, kExact, kAtMost, kNone };
  Kind kind = Kind::kAny;
  int n = 0;
  static ArgCheck Any() { return {}; }
  static ArgCheck Exact(int n) { return {Kind::kExact, n}; }
  static ArgCheck AtMost(int n) { return {Kind::kAtMost, n}; }
  // No positional argument at all: a stray word is an unknown command.
  static ArgCheck None() { return {Kind::kNone, 0}; }
};

class Command;
using Handler = std::function<Status(Command&, const std::vector<std::string>&)>;
using Hook = std::function<void(Command&)>;

class Command {
 public:
  // `use` is the name followed by the positional-argument words: "get <id>".
  Command(std::string use, std::string shortText, std::string longText = "");

  const std::string& use() const { return use_; }
  std::string Name() const;
  const std::string& shortText() const { return short_; }
  const std::string& longText() const;
  // Leaves the long text to `make`, called when it is first shown: for a text that reads the
  // system, which a run that shows no help should not pay for.
  void LongLater(std::function<std::string()> make) { makeLong_ = std::move(make); }
  std::string CommandPath() const;

  Command* parent() const { return parent_; }
  Command& Root();
  // The subcommands; those of a command made with Later are added on this first call.
  const std::vector<std::unique_ptr<Command>>& children() const;
  // Leaves adding the subcommands to `fill`, called when they are first looked at: a run builds
  // the part of the tree it walks through, and no more. `fill` must add at least one available
  // command: help lists the group among its parent's without building it.
  void Later(std::function<void(Command&)> fill) { fill_ = std::move(fill); }
  Command& Add(std::unique_ptr<Command> child);
  // Adds a new subcommand and returns it.
  Command& Sub(std::string use, std::string shortText, std::string longText = "");
  Command* Child(std::string_view name) const;

  bool hidden = false;
  Handler run;
  ArgCheck args;
  // Run before the handler of this command and of every command below it.
  Hook persistentPreRun;

  bool Runnable() const { return static_cast<bool>(run); }
  bool HasAvailableSubCommands() const;
  // Runnable or holding such commands, and not hidden.
  bool IsAvailable() const;
  // Listed among its parent's commands in help, and so offered as a suggestion:
  // the available ones and the root's help command.
  bool IsListed() const;

  // Options declared here: local ones, and persistent ones that commands below inherit. The
  // declaration's texts must outlive the command (string literals, static tables).
  Option& AddOption(const OptionDecl& decl, bool persistent = false);
  Option& AddString(std::string_view name, std::string_view help, std::string_view def = "",
                    bool persistent = false);
  Option& AddBool(std::string_view name, std::string_view help, bool persistent = false);
  Option& AddStringList(std::string_view name, std::string_view help, bool persistent = false);
  void MarkRequired(std::string_view name);

  // Looks an option up as this command sees it: its own first, then inherited.
  Option* FindOption(std::string_view name);
  Option* FindShorthand(char c);
  // Options listed under "Flags:" and "Global Flags:", sorted by name.
  std::vector<Option*> LocalOptions();
  std::vector<Option*> InheritedOptions();
  // The options declared here that every command below inherits, sorted by name.
  std::vector<Option*> PersistentOptions();

  // Values of this run, as this command sees them (inherited ones included).
  std::string GetString(std::string_view name);
  bool GetBool(std::string_view name);
  std::vector<std::string> GetStringList(std::string_view name);
  bool Given(std::string_view name);

  // Output streams of the running program, set on the root by Execute; a tree built only to be
  // read (manual pages, completion scripts) has none, and what it writes goes nowhere.
  std::ostream& out();
  std::ostream& err();

  // Writes the help text (long text and usage block).
  void PrintHelp(std::ostream& os);
  // Writes the usage block only.
  void PrintUsage(std::ostream& os);
  // The lines under "Usage:": the command with its arguments, and the command
  // followed by " [command]" when it has subcommands.
  std::vector<std::string> UsageLines() const;
  // The subcommands listed under "Available Commands:", in that order.
  std::vector<Command*> ListedChildren() const;

  // For the framework: sets the streams on the root.
  void SetStreams(std::ostream* out, std::ostream* err) {
    out_ = out;
    err_ = err;
  }
  // Gives this command (and every subcommand added later below it) a help option, made when an
  // option of the command is first looked up.
  void EnsureHelpOption();
  // Resets the values of the options of the commands built so far.
  void ResetOptions();

 private:
  template <class Match>
  Option* FindMatching(Match match);
  void MakeHelpOption();
  // Runs the pending fill, once.
  void Grow();

  std::string use_, short_, long_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Option>> local_, persistent_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::function<void(Command&)> fill_;
  mutable std::function<std::string()> makeLong_;
  bool helpWanted_ = false, helpMade_ = false;
  std::string helpHelp_;  // the help option's text, "help for " and the name
};

// Completes the tree as every run sees it: adds the generated "help" and
// "completion" commands and each command's help option. Execute calls it;
// tools that read the tree (the manual-page generator) call it too.
void Prepare(Command& root);

// Where the words lead, as a run and completion both see them: the command named by the leading
// command words (option words and the values of options that take one skipped), and the words
// left for it. A word that names no command of the root is an error with suggestions.
struct Found {
  Command* command;
  std::vector<std::string> rest;
  Status status;
};
Found Find(Command& root, std::vector<std::string> words);

// Runs the program's command tree on the arguments (without the program path),
// printing help and errors itself. Returns the exit status: 0 or 1.
int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Adds the generated "completion" command and its four shell subcommands.
void AddCompletionCommand(Command& root);
// Answers a completion request: args are the words after "__complete" or "__completeNoDesc".
void Complete(Command& root, const std::vector<std::string>& args, bool withDescriptions, std::ostream& out);

}  // namespace kestro::cli
