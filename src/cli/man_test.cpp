// Manual pages on a small tree of their own: roff escaping of any text, the
// layout of descriptions, and the sections each kind of command gets.
#include "cli/man.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/command.h"

namespace kestro::cli::man_test {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RoffText, EscapesWhatRoffWouldInterpret) {
  struct Case {
    std::string text, roff;
  };
  // The roff column shows where each rule stops: a dot or apostrophe is guarded by "\&" at the
  // line start but untouched inside "a.b 'c'". In the "\xC3" case the lead byte is followed by a
  // space instead of a continuation byte, so just that one byte becomes U+FFFD and the space
  // survives.
  const Case cases[] = {
      {"plain words", "plain words\n"},
      {"--to a-b", "\\-\\-to a\\-b\n"},
      {"a\\nb", "a\\enb\n"},
      {".TH injected", "\\&.TH injected\n"},
      {"'br injected", "\\&'br injected\n"},
      {"a.b 'c'", "a.b 'c'\n"},
      {"API \u2014 send \u00e9", "API \\[u2014] send \\[u00E9]\n"},
      {"\xF0\x9F\x93\xA7 mail", "\\[u1F4E7] mail\n"},
      {"bad \xC3 byte", "bad \\[uFFFD] byte\n"},
      {"bell\x07 tab\tx", "bell\\[uFFFD] tab x\n"},
      {"trailing   ", "trailing\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoffText(c.text), c.roff) << c.text;
}

TEST(RoffText, ParagraphsFlowAndIndentedLinesKeepTheirShape) {
  // Three newlines in a row still give one ".PP", and the final newline adds no break, because a
  // pending break is written only when more text follows.
  EXPECT_EQ(RoffText("First line\nsame paragraph.\n\n\nNext.\n"),
            "First line\nsame paragraph.\n.PP\nNext.\n");
  // The first no-fill block is closed by an unindented line, the second by the end of the text;
  // ".PP" has to come before ".nf" when a blank line precedes an indented one.
  EXPECT_EQ(RoffText("Examples:\n  prog send --to x\n  prog list\nAfter.\n\n  alone\n"),
            "Examples:\n.nf\n  prog send \\-\\-to x\n  prog list\n.fi\nAfter.\n.PP\n.nf\n  alone\n.fi\n");
  // A blank line counts as a break only once some text has been written.
  EXPECT_EQ(RoffText("\n\nLeading blank lines start nothing."), "Leading blank lines start nothing.\n");
  EXPECT_EQ(RoffText(""), "");
}

// prog [--key (global)]
//   mail            group
//     send <id>     --to (strings, required), --from (required, says so), --out (string with a default)
//   secret          hidden
struct Tree {
  // The short text mixes a dash, curly quotes and an accented letter so that the NAME line has to
  // use both its plain replacements and its "?" fallback.
  std::unique_ptr<Command> root =
      std::make_unique<Command>("prog", "Prog \u2014 does \u201cthings\u201d \u00e9", "Prog manages mail.");
  Tree() {
    root->AddString("key", "API key", "", true);
    Command& mail = root->Sub("mail", "Mail things");
    Command& send = mail.Sub("send <id>", "Send one", "Sends.\n\nExamples:\n  prog mail send x");
    send.AddStringList("to", "Recipients");
    // The line break inside this help text must come out as ".br", and the default as a line of
    // its own after it.
    send.AddString("out", "Output format:\ntable or json", "table");
    send.AddString("from", "Sender (required)");
    send.MarkRequired("to");
    send.MarkRequired("from");
    send.run = [](Command&, const std::vector<std::string>&) { return Status::Ok(); };
    Command& secret = root->Sub("secret", "Hidden");
    secret.hidden = true;
    secret.run = send.run;
    // Runs once the tree is complete; it adds the completion and help commands and the help
    // options that the tests below expect.
    Prepare(*root);
  }
  // Walks down from the root one name at a time, so {"mail", "send"} gives send and an empty path
  // gives the root. The reference points into this Tree and must not outlive it.
  Command& Find(const std::vector<std::string>& path) {
    Command* c = root.get();
    for (const auto& p : path) c = c->Child(p);
    return *c;
  }
};

TEST(ManPage, OnePagePerVisibleCommandNamedByItsPath) {
  Tree t;
  std::vector<std::string> names;
  // The expected order is each parent before its children, with siblings by name. "prog-secret" is
  // absent although it has a handler, because collecting stops at a hidden command.
  for (Command* c : ManCommands(*t.root)) names.push_back(ManPageName(*c));
  EXPECT_EQ(names,
            (std::vector<std::string>{"prog", "prog-completion", "prog-completion-bash",
                                      "prog-completion-fish", "prog-completion-powershell",
                                      "prog-completion-zsh", "prog-help", "prog-mail", "prog-mail-send"}));
}

TEST(ManPage, ACommandWithAHandler) {
  Tree t;
  ManOptions o;
  o.source = "prog 1.2.3";
  std::string page = ManPage(t.Find({"mail", "send"}), o);
  // Compares the whole first line, including the empty third field. The name is upper-cased before
  // escaping, so the dashes still become "\-".
  EXPECT_EQ(page.substr(0, page.find('\n')),
            ".TH \"PROG\\-MAIL\\-SEND\" \"1\" \"\" \"prog 1.2.3\" \"User Commands\"");
  // Each part is searched for on its own, so the order of sections is checked only where one part
  // spans two of them. The "--from" part ends in ".TP" to prove that nothing stands between its
  // help text and the next option.
  for (const char* part : {
           ".SH NAME\nprog\\-mail\\-send \\- Send one\n",
           ".SH SYNOPSIS\n\\fBprog mail send\\fR <id> [flags]\n",
           ".SH DESCRIPTION\nSends.\n.PP\nExamples:\n.nf\n  prog mail send x\n.fi\n",
           ".SH OPTIONS\n.TP\n\\fB\\-\\-from\\fR",
           ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for send\n",
           ".TP\n\\fB\\-\\-out\\fR \\fIstring\\fR\nOutput format:\n.br\ntable or json\n.br\nDefault: "
           "table.\n",
           ".TP\n\\fB\\-\\-to\\fR \\fIstrings\\fR\nRecipients\n.br\nEach value may also list several, "
           "separated by commas.\n.br\nRequired.\n",
           // "(required)" in the help text: no second "Required." line.
           ".TP\n\\fB\\-\\-from\\fR \\fIstring\\fR\nSender (required)\n.TP\n",
           ".SH GLOBAL OPTIONS\n.TP\n\\fB\\-\\-key\\fR \\fIstring\\fR\nAPI key\n",
           ".SH SEE ALSO\n.BR prog\\-mail (1)\n",
       }) {
    EXPECT_TRUE(Has(page, part)) << part << "\n---\n" << page;
  }
  // A section with an empty body is left out together with its heading, and send has no children
  // to list.
  EXPECT_FALSE(Has(page, ".SH COMMANDS"));
}

TEST(ManPage, AGroupListsItsCommandsAndLinksBothWays) {
  Tree t;
  std::string page = ManPage(t.Find({"mail"}), {});
  EXPECT_TRUE(Has(page, ".SH SYNOPSIS\n\\fBprog mail\\fR [command]\n")) << page;
  EXPECT_TRUE(Has(page, ".SH COMMANDS\n.TP\n\\fBsend\\fR\nSend one\n")) << page;
  // The parent comes first, then the listed children; each entry but the last carries a comma.
  EXPECT_TRUE(Has(page, ".SH SEE ALSO\n.BR prog (1),\n.BR prog\\-mail\\-send (1)\n")) << page;
}

TEST(ManPage, TheRootHasItsGlobalOptionsAndExtraSections) {
  Tree t;
  ManOptions o;
  // This body is already roff and goes into the page unescaped, so its ".TP" and ".B" must reach
  // the output unchanged.
  o.sections = {{"ENVIRONMENT", ".TP\n.B PROG_KEY\nThe key.\n"}};
  o.seeAlso = {"prog-extra(1)"};
  std::string page = ManPage(*t.root, o);
  // The index behind whatis and apropos shows NAME as written: ASCII only.
  EXPECT_TRUE(Has(page, ".SH NAME\nprog \\- Prog \\- does \"things\" ?\n")) << page;
  // "--help" is followed directly by the next heading, which shows that "--key" was taken out of
  // OPTIONS on the root rather than listed twice.
  EXPECT_TRUE(Has(page,
                  ".SH OPTIONS\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for prog\n"
                  ".SH GLOBAL OPTIONS\n.TP\n\\fB\\-\\-key\\fR"))
      << page;
  // Extra sections belong after the option sections and before SEE ALSO.
  EXPECT_TRUE(Has(page, ".SH ENVIRONMENT\n.TP\n.B PROG_KEY\nThe key.\n.SH SEE ALSO\n")) << page;
  // The hidden command gets no page and no mention.
  EXPECT_FALSE(Has(page, "secret")) << page;
  // Pages named in seeAlso follow the children, so the extra page is last and has no comma.
  EXPECT_TRUE(Has(page, ".BR prog\\-mail (1),\n.BR prog\\-extra (1)\n")) << page;
}

}  // namespace
}  // namespace kestro::cli::man_test
