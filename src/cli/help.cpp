// Help output: the long text, then the usage block with its sections.
#include <algorithm>
#include <ostream>

#include "cli/command.h"
#include "cli/text.h"

namespace kestro::cli {

namespace {

// One line per option: the names and kind of value, then the help text in a
// common column; line breaks inside a help text keep that column.
std::string OptionUsages(const std::vector<Option*>& options) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Option* o : options) {
    std::string name(o->name);
    // Six spaces stand in for "  -x, ", so the "--" of every option starts in the same column with
    // or without a shorthand.
    std::string left = o->shorthand ? std::string("  -") + o->shorthand + ", --" + name : "      --" + name;
    if (o->kind == OptionKind::kString) left += " string";
    if (o->kind == OptionKind::kStringList) left += " strings";
    std::string right(o->help);
    if (o->kind == OptionKind::kString && !o->defaultValue.empty())
      right += " (default " + Quote(o->defaultValue) + ")";
    // The padding needs the longest left part, so all rows are collected first and written in a
    // second pass.
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  // With "      --out string" as the widest left part, width is 18 and help starts after 21
  // characters; "  -h, --help" has 12 and gets 9 spaces.
  std::string indent = "\n" + std::string(width + 3, ' ');
  for (auto& [left, right] : rows) {
    std::string help;
    for (char c : right) {
      if (c == '\n') {
        help += indent;
      } else {
        help += c;
      }
    }
    out += left + std::string(width - left.size() + 3, ' ') + help + "\n";
  }
  // Drops the last row's newline, because PrintUsage puts its own blank line or line end after the
  // block.
  return TrimRight(out);
}

}  // namespace

std::vector<std::string> Command::UsageLines() const {
  std::vector<std::string> lines;
  if (Runnable()) {
    // use() keeps argument placeholders such as "<id>", which CommandPath() would not show;
    // ManPage relies on the path coming first to set it in bold.
    std::string line = parent() ? parent()->CommandPath() + " " + use() : use();
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    lines.push_back(line);
  }
  if (HasAvailableSubCommands()) lines.push_back(CommandPath() + " [command]");
  return lines;
}

std::vector<Command*> Command::ListedChildren() const {
  std::vector<Command*> listed;
  // The pointers are borrowed from the children, so they last only as long as the command tree.
  if (!HasAvailableSubCommands()) return listed;
  for (const auto& c : children())
    if (c->IsListed()) listed.push_back(c.get());
  return listed;
}

void Command::PrintUsage(std::ostream& os) {
  std::string s = "Usage:";
  for (const std::string& line : UsageLines()) s += "\n  " + line;
  bool subs = HasAvailableSubCommands();
  if (subs) {
    // Short names still get a column wide enough to read as one.
    size_t pad = 11;
    // Measured over all children, listed or not, so pad - name.size() below cannot wrap under
    // zero.
    for (const auto& c : children()) pad = std::max(pad, c->Name().size());
    s += "\n\nAvailable Commands:";
    for (const Command* c : ListedChildren()) {
      std::string name = c->Name();
      s += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->shortText();
    }
  }
  if (auto local = LocalOptions(); !local.empty()) s += "\n\nFlags:\n" + OptionUsages(local);
  if (auto inherited = InheritedOptions(); !inherited.empty())
    s += "\n\nGlobal Flags:\n" + OptionUsages(inherited);
  if (subs) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  os << s << "\n";
}

void Command::PrintHelp(std::ostream& os) {
  const std::string& text = longText().empty() ? shortText() : longText();
  if (!text.empty()) os << TrimRight(text) << "\n\n";
  // A command with neither a handler nor children prints just its text.
  if (Runnable() || !children().empty()) PrintUsage(os);
}

}  // namespace kestro::cli
