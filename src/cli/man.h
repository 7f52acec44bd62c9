// Manual pages (roff, section 1) for a command tree: one page per command,
// built from the same texts as its help output.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace kestro::cli {

struct ManSection {
  std::string title;  // "ENVIRONMENT"
  std::string roff;   // the body, already roff (see RoffText for plain text)
};

struct ManOptions {
  std::string source;  // the footer's middle: program and version, "kestro 1.0.0"
  std::string manual = "User Commands";
  // Extra sections after OPTIONS and GLOBAL OPTIONS, in this order.
  std::vector<ManSection> sections;
  // Extra pages for SEE ALSO, as "name(1)".
  std::vector<std::string> seeAlso;
};

// The page of a command: its path joined with dashes, "kestro-emails-send".
std::string ManPageName(const Command& c);
// The commands that get a page: every one that is not hidden, root first,
// then depth first in name order.
std::vector<Command*> ManCommands(Command& root);
// The page of one command. Call Prepare(root) first so that the generated
// commands and the help options are there.
std::string ManPage(Command& c, const ManOptions& options);

// Plain text as roff: backslashes, dashes and non-ASCII characters escaped,
// control characters at line starts neutralised, blank lines as paragraph breaks.
std::string RoffText(std::string_view text);

}  // namespace kestro::cli
