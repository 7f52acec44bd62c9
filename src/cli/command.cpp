/*
 * Keeps a tree of commands, each owning its children and options, and answers lookups on it: which
 * child has a name, which option a word means, what value it holds. Parts are made on demand:
 * subcommands when children() runs the pending fill, a deferred long text when first read, the
 * help option when a lookup or listing needs it. Option lookups climb from a command through
 * parent_, so a persistent option is one object, value included, shared by the commands that
 * inherit it. Output streams are read from the root.
 */
#include "cli/command.h"

#include <algorithm>
#include <ostream>

#include "cli/text.h"

namespace kestro::cli {

// The constructor calls this too, so a new option already holds its default. Only a string takes
// defaultValue; a bool goes to false and a list to empty, whatever text is declared for help.
void Option::Reset() {
  given = false;
  text = kind == OptionKind::kString ? std::string(defaultValue) : "";
  flag = false;
  items.clear();
}

// A repeated string or bool overwrites the earlier value, while a list grows: "a,b" and then "c"
// leaves a, b, c. On failure the function returns before `given` is set, and the old value stays.
Status Option::Set(std::string_view value) {
  switch (kind) {
    case OptionKind::kString:
      text = std::string(value);
      break;
    case OptionKind::kBool: {
      static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      bool found = false;
      for (const char* t : kTrue) {
        if (value == t) flag = true, found = true;
      }
      for (const char* f : kFalse) {
        if (value == f) flag = false, found = true;
      }
      if (!found) return Status::Fail("must be true or false (also 1, 0, t, f)");
      break;
    }
    case OptionKind::kStringList: {
      auto split = SplitCSV(value);
      if (!split) return split.status();
      items.insert(items.end(), split->begin(), split->end());
      break;
    }
  }
  given = true;
  return Status::Ok();
}

Command::Command(std::string use, std::string shortText, std::string longText)
    : use_(std::move(use)), short_(std::move(shortText)), long_(std::move(longText)) {}

// The maker runs at most once to completion: its result replaces long_, and clearing makeLong_
// sends later calls straight to the stored text.
const std::string& Command::longText() const {
  if (makeLong_ != nullptr) {
    const_cast<Command*>(this)->long_ = makeLong_();
    makeLong_ = nullptr;
  }
  return long_;
}

std::string Command::Name() const {
  auto sp = use_.find(' ');
  return sp == std::string::npos ? use_ : use_.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

namespace {
// The command's name, the first word of its use line, without a copy.
std::string_view NameOf(const std::string& use) { return std::string_view(use).substr(0, use.find(' ')); }
}  // namespace

const std::vector<std::unique_ptr<Command>>& Command::children() const {
  const_cast<Command*>(this)->Grow();
  return children_;
}

// The fill is moved out before it runs, so if it calls children() on this same command, the nested
// Grow finds fill_ empty and returns instead of recursing.
void Command::Grow() {
  if (!fill_) return;
  auto fill = std::move(fill_);
  fill_ = nullptr;
  fill(*this);
}

Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  // Covers commands added after EnsureHelpOption has walked the tree, such as those a fill creates
  // later.
  if (helpWanted_) child->EnsureHelpOption();
  // Taken before the move below empties `child`. It stays valid when later inserts shift the
  // vector, since only the owning pointers move.
  Command& added = *child;
  // Children stay in name order, one of a name already there after it: found by a binary search
  // rather than sorting the list again at every command the tree is built with.
  auto at = std::upper_bound(children_.begin(), children_.end(), NameOf(added.use_),
                             [](std::string_view name, const auto& c) { return name < NameOf(c->use_); });
  children_.insert(at, std::move(child));
  return added;
}

Command& Command::Sub(std::string use, std::string shortText, std::string longText) {
  return Add(std::make_unique<Command>(std::move(use), std::move(shortText), std::move(longText)));
}

// Builds pending subcommands through children(). Among children of the same name, the one added
// first is returned.
Command* Command::Child(std::string_view name) const {
  for (const auto& c : children()) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

bool Command::HasAvailableSubCommands() const {
  if (fill_) return true;  // the promise Later makes
  const auto& all = children();
  return std::any_of(all.begin(), all.end(), [](const auto& c) { return c->IsAvailable(); });
}

bool Command::IsListed() const {
  // The generated help command is not available as such (it has no place in a
  // group's list), but the root's help lists it.
  bool rootHelp = parent_ != nullptr && parent_->parent_ == nullptr && Name() == "help";
  return IsAvailable() || rootHelp;
}

// Calls itself through HasAvailableSubCommands, so a group with no handler whose built children
// are all hidden is unavailable too. Only a "help" directly under the root is excluded; one deeper
// down is judged like other commands.
bool Command::IsAvailable() const {
  if (hidden) return false;
  if (parent_ != nullptr && Name() == "help" && parent_->parent_ == nullptr) return false;
  return Runnable() || HasAvailableSubCommands();
}

// The returned reference survives later additions because the list holds pointers. Names are not
// checked for duplicates; within one list, lookup finds the earlier declaration.
Option& Command::AddOption(const OptionDecl& decl, bool persistent) {
  auto& list = persistent ? persistent_ : local_;
  list.push_back(std::make_unique<Option>(decl));
  return *list.back();
}

Option& Command::AddString(std::string_view name, std::string_view help, std::string_view def,
                           bool persistent) {
  return AddOption({.name = name, .kind = OptionKind::kString, .help = help, .defaultValue = def},
                   persistent);
}

Option& Command::AddBool(std::string_view name, std::string_view help, bool persistent) {
  return AddOption({.name = name, .kind = OptionKind::kBool, .help = help, .defaultValue = "false"},
                   persistent);
}

Option& Command::AddStringList(std::string_view name, std::string_view help, bool persistent) {
  return AddOption({.name = name, .kind = OptionKind::kStringList, .help = help, .defaultValue = "[]"},
                   persistent);
}

// An unknown name is silently ignored. An inherited option can match as well, and then becomes
// required for every command that shares it.
void Command::MarkRequired(std::string_view name) {
  if (Option* o = FindOption(name)) o->required = true;
}

// The option this command sees that matches: its own first, then those inherited.
template <class Match>
Option* Command::FindMatching(Match match) {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    // An ancestor's local options are skipped, so they stay invisible here. The nearest persistent
    // option wins over one of the same name further up.
    if (c == this) {
      for (auto& o : local_) {
        if (match(*o)) return o.get();
      }
    }
    for (auto& o : c->persistent_) {
      if (match(*o)) return o.get();
    }
  }
  return nullptr;
}

Option* Command::FindOption(std::string_view name) {
  if (name == "help") MakeHelpOption();
  return FindMatching([name](const Option& o) { return o.name == name; });
}

Option* Command::FindShorthand(char ch) {
  // Options without a short form hold 0 there; a word "-\0" must not reach them.
  if (ch == 0) return nullptr;
  // Must come before the search, or the first "-h" would find nothing. The help option goes at the
  // end of local_, so a local option declared earlier with 'h' still wins.
  if (ch == 'h') MakeHelpOption();
  return FindMatching([ch](const Option& o) { return o.shorthand == ch; });
}

namespace {
// Sorts pointer copies only; the owning lists keep declaration order, which FindMatching depends
// on.
void SortByName(std::vector<Option*>& v) {
  std::sort(v.begin(), v.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
}
}  // namespace

std::vector<Option*> Command::LocalOptions() {
  MakeHelpOption();
  std::vector<Option*> v;
  for (auto& o : local_) v.push_back(o.get());
  for (auto& o : persistent_) v.push_back(o.get());
  SortByName(v);
  return v;
}

std::vector<Option*> Command::PersistentOptions() {
  std::vector<Option*> v;
  for (auto& o : persistent_) v.push_back(o.get());
  SortByName(v);
  return v;
}

std::vector<Option*> Command::InheritedOptions() {
  std::vector<Option*> v;
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (auto& o : c->persistent_) {
      // Drops shadowed options: if this command and the root both declare "output", the lookup
      // returns this command's own, so the root's is left out.
      if (FindOption(o->name) == o.get() &&
          std::none_of(v.begin(), v.end(), [&](Option* x) { return x->name == o->name; })) {
        v.push_back(o.get());
      }
    }
  }
  SortByName(v);
  return v;
}

// Returns an empty string for an unknown name, and also for a bool or list option, whose value is
// not kept in `text`. Given() tells a typed value from a default.
std::string Command::GetString(std::string_view name) {
  Option* o = FindOption(name);
  return o ? o->text : "";
}

bool Command::GetBool(std::string_view name) {
  Option* o = FindOption(name);
  return o ? o->flag : false;
}

std::vector<std::string> Command::GetStringList(std::string_view name) {
  Option* o = FindOption(name);
  return o ? o->items : std::vector<std::string>{};
}

bool Command::Given(std::string_view name) {
  Option* o = FindOption(name);
  return o ? o->given : false;
}

namespace {
std::ostream& Discard() {
  // A stream with no buffer is in a failed state from the start, so whatever is written to it is
  // dropped.
  static std::ostream nowhere(nullptr);
  return nowhere;
}
}  // namespace

std::ostream& Command::out() {
  Command& r = Root();
  return r.out_ ? *r.out_ : Discard();
}

std::ostream& Command::err() {
  Command& r = Root();
  return r.err_ ? *r.err_ : Discard();
}

void Command::EnsureHelpOption() {
  helpWanted_ = true;
  // Goes through children_ rather than children(), so pending fills are not run just to pass the
  // flag on.
  for (auto& c : children_) c->EnsureHelpOption();
}

void Command::MakeHelpOption() {
  if (!helpWanted_ || helpMade_) return;
  helpMade_ = true;
  // A local option already named "help" takes the place of the generated one.
  for (auto& o : local_) {
    if (o->name == "help") return;
  }
  // Kept in a member because the declaration stores only a view of it; a temporary string would
  // leave that view dangling. For "get <id>" the text is "help for get".
  helpHelp_ = "help for " + Name();
  AddOption({.name = "help",
             .shorthand = 'h',
             .kind = OptionKind::kBool,
             .help = helpHelp_,
             .defaultValue = "false"});
}

// Commands not yet built need no reset, since their options start at their defaults when
// constructed.
void Command::ResetOptions() {
  for (auto& o : local_) o->Reset();
  for (auto& o : persistent_) o->Reset();
  for (auto& c : children_) c->ResetOptions();
}

}  // namespace kestro::cli
