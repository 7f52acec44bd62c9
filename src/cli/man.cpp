// Manual pages from the command tree. Every text goes through one escaping
// step, so a help text can never inject a roff request, and non-ASCII
// characters become named glyphs that render the same in any locale.
#include "cli/man.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cli/text.h"

namespace kestro::cli {

namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid one counts as U+FFFD and
// consumes one byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = b & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Escapes the characters roff treats specially inside a line.
std::string Escape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-') {
        out += "\\-";
      } else if (c == '\t') {
        out += ' ';
      } else if (c < 0x20 || c == 0x7F) {
        // Nothing a terminal should act on reaches the page.
        out += "\\[uFFFD]";
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(NextCodePoint(s, i)));
    out += buf;
  }
  return out;
}

// One text line: a leading "." or "'" would start a request.
std::string Line(std::string_view s) {
  std::string e = Escape(s);
  if (!e.empty() && (e[0] == '.' || e[0] == '\'')) e = "\\&" + e;
  return e + "\n";
}

// The NAME line in ASCII: whatis and apropos show it from an index that keeps roff's glyph
// escapes as they are ("[u2014]"), so typographic punctuation becomes its plain form and any
// other character outside ASCII a "?".
std::string AsciiLine(std::string_view s) {
  std::string plain;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      plain += s[i++];
      continue;
    }
    switch (NextCodePoint(s, i)) {
      case 0x2010:
      case 0x2011:
      case 0x2012:
      case 0x2013:
      case 0x2014:
      case 0x2212:
        plain += '-';
        break;
      case 0x2018:
      case 0x2019:
        plain += '\'';
        break;
      case 0x201C:
      case 0x201D:
        plain += '"';
        break;
      case 0x2026:
        plain += "...";
        break;
      case 0x2192:
        plain += "->";
        break;
      case 0x00A0:
        plain += ' ';
        break;
      default:
        plain += '?';
    }
  }
  return Line(plain);
}

// Lines kept as they are, one output line each.
std::string KeptLines(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (start > 0) out += ".br\n";
    out += Line(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string Bold(std::string_view s) { return "\\fB" + Escape(s) + "\\fR"; }

std::string OptionItems(const std::vector<Option*>& options) {
  std::string out;
  for (const Option* o : options) {
    out += ".TP\n";
    if (o->shorthand) out += Bold(std::string("-") + o->shorthand) + ", ";
    out += Bold("--" + std::string(o->name));
    if (o->kind == OptionKind::kString) out += " \\fIstring\\fR";
    if (o->kind == OptionKind::kStringList) out += " \\fIstrings\\fR";
    out += "\n" + KeptLines(o->help);
    if (o->kind == OptionKind::kString && !o->defaultValue.empty()) {
      out += ".br\n" + Line("Default: " + std::string(o->defaultValue) + ".");
    }
    if (o->kind == OptionKind::kStringList) {
      out += ".br\n" + Line("Each value may also list several, separated by commas.");
    }
    // Most help texts of required options already say so.
    if (o->required && o->help.find("required") == std::string::npos) out += ".br\n" + Line("Required.");
  }
  return out;
}

std::string Section(std::string_view title, std::string_view body) {
  return body.empty() ? "" : ".SH " + std::string(title) + "\n" + std::string(body);
}

void CollectPages(Command& c, std::vector<Command*>& out) {
  if (c.hidden) return;
  out.push_back(&c);
  for (const auto& child : c.children()) CollectPages(*child, out);
}

}  // namespace

std::string RoffText(std::string_view text) {
  std::string out;
  bool kept = false;     // inside a no-fill block of indented lines
  bool pending = false;  // a blank line was seen since the last text
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (TrimRight(line).empty()) {
      pending = any;
      continue;
    }
    bool indented = line[0] == ' ' || line[0] == '\t';
    if (kept && (!indented || pending)) {
      out += ".fi\n";
      kept = false;
    }
    if (pending) out += ".PP\n";
    pending = false;
    if (indented && !kept) {
      out += ".nf\n";
      kept = true;
    }
    out += Line(TrimRight(line));
    any = true;
  }
  if (kept) out += ".fi\n";
  return out;
}

std::string ManPageName(const Command& c) {
  std::string path = c.CommandPath();
  std::replace(path.begin(), path.end(), ' ', '-');
  return path;
}

std::vector<Command*> ManCommands(Command& root) {
  std::vector<Command*> pages;
  CollectPages(root, pages);
  return pages;
}

std::string ManPage(Command& c, const ManOptions& options) {
  std::string name = ManPageName(c);
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return std::toupper(ch); });
  std::string page = ".TH \"" + Escape(upper) + "\" \"1\" \"\" \"" + Escape(options.source) + "\" \"" +
                     Escape(options.manual) + "\"\n";
  // Ragged right without hyphenation: option names and paths stay whole.
  page += ".nh\n.ad l\n";
  page += ".SH NAME\n" + Escape(name) + " \\- " + AsciiLine(c.shortText());

  std::string synopsis;
  std::string path = c.CommandPath();
  for (const std::string& usage : c.UsageLines()) {
    if (!synopsis.empty()) synopsis += ".br\n";
    std::string_view rest = std::string_view(usage).substr(usage.rfind(path, 0) == 0 ? path.size() : 0);
    synopsis += Bold(usage.substr(0, usage.size() - rest.size())) + Escape(rest) + "\n";
  }
  page += Section("SYNOPSIS", synopsis);
  page += Section("DESCRIPTION", RoffText(c.longText().empty() ? c.shortText() : c.longText()));

  std::string commands;
  for (const Command* child : c.ListedChildren()) {
    commands += ".TP\n" + Bold(child->Name()) + "\n" + Line(child->shortText());
  }
  page += Section("COMMANDS", commands);

  // On the root the global options are its own persistent ones.
  std::vector<Option*> local = c.LocalOptions();
  std::vector<Option*> global = c.InheritedOptions();
  if (c.parent() == nullptr) {
    global = c.PersistentOptions();
    std::erase_if(local,
                  [&](Option* o) { return std::find(global.begin(), global.end(), o) != global.end(); });
  }
  page += Section("OPTIONS", OptionItems(local));
  page += Section("GLOBAL OPTIONS", OptionItems(global));
  for (const ManSection& s : options.sections) page += Section(s.title, s.roff);

  std::vector<std::string> related;
  if (c.parent() != nullptr) related.push_back(ManPageName(*c.parent()) + "(1)");
  for (const Command* child : c.ListedChildren()) related.push_back(ManPageName(*child) + "(1)");
  related.insert(related.end(), options.seeAlso.begin(), options.seeAlso.end());
  std::string seeAlso;
  for (size_t i = 0; i < related.size(); ++i) {
    const std::string& r = related[i];
    size_t paren = r.find('(');
    seeAlso += ".BR " + Escape(r.substr(0, paren)) + " " + r.substr(paren) +
               (i + 1 < related.size() ? "," : "") + "\n";
  }
  page += Section("SEE ALSO", seeAlso);
  return page;
}

}  // namespace kestro::cli
