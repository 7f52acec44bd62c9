// The framework on a small tree of its own: option parsing, the order of one
// run, errors, suggestions, the help command and help layout.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/text.h"

namespace kestro::cli::cli_test {
namespace {

using Strings = std::vector<std::string>;

// How a string-list value's quoting error goes on after the broken rule and its place.
const std::string kQuoteHint =
    "write a comma inside quotes, and a quote as two: "
    "'\"Smith, Bob\" <b@example.com>' becomes '\"\"\"Smith, Bob\"\" <b@example.com>\"'";

std::string Join(const Strings& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + v[i];
  return s;
}

// prog [--key, --out, --json]
//   conf            local --key hides the inherited one
//   mail            group
//     get <id>      exactly 1 argument
//     list [id]     at most 1 argument
//     send          --to (strings, required), --from (string, required), --subject
//   secret          hidden
struct Tree {
  std::unique_ptr<Command> root;
  Strings log;  // "hook:<name>" and "run:<name>", in order

  Tree() {
    root = std::make_unique<Command>("prog", "Prog does things", "Prog manages mail.\n\nMore text.  \n");
    root->AddString("key", "API key", "", true);
    root->AddString("out", "Output format", "table", true);
    root->AddBool("json", "Output as JSON", true);
    root->persistentPreRun = [this](Command& c) { log.push_back("hook:" + c.Name()); };

    Command& conf = root->Sub("conf", "Configure");
    conf.AddString("key", "Key to store");
    conf.run = [this](Command& c, const Strings&) {
      log.push_back("run:conf key=" + c.GetString("key") + " rootkey=" + c.Root().GetString("key"));
      return Status::Ok();
    };

    Command& mail = root->Sub("mail", "Mail things");
    Command& get = mail.Sub("get <id>", "Get one");
    get.args = ArgCheck::Exact(1);
    get.run = [this](Command&, const Strings& a) {
      log.push_back("run:get " + Join(a));
      return Status::Ok();
    };
    Command& list = mail.Sub("list [id]", "List all");
    list.args = ArgCheck::AtMost(1);
    list.run = [this](Command&, const Strings& a) {
      log.push_back("run:list " + Join(a));
      return Status::Ok();
    };
    Command& send = mail.Sub("send", "Send one", "Send one message.\n");
    send.AddStringList("to", "Recipients");
    send.AddString("from", "Sender\naddress");
    send.AddString("subject", "Subject line");
    send.MarkRequired("to");
    send.MarkRequired("from");
    send.run = [this](Command& c, const Strings& a) {
      log.push_back("run:send to=" + Join(c.GetStringList("to")) + ";from=" + c.GetString("from") +
                    ";subject=" + (c.Given("subject") ? c.GetString("subject") : "<unset>") +
                    ";key=" + c.GetString("key") + ";out=" + c.GetString("out") +
                    ";json=" + (c.GetBool("json") ? "1" : "0") + ";args=" + Join(a));
      return Status::Ok();
    };

    Command& secret = root->Sub("secret", "Hidden one");
    secret.hidden = true;
    secret.run = [](Command&, const Strings&) { return Status::Fail("handler failed"); };
  }
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunTree(Tree& t, const Strings& args) {
  std::ostringstream out, err;
  int status = Execute(*t.root, args, out, err);
  return {status, out.str(), err.str()};
}

Outcome Invoke(const Strings& args, Strings* log = nullptr) {
  Tree t;
  Outcome o = RunTree(t, args);
  if (log) *log = t.log;
  return o;
}

// The unknown-command failure: its message, the suggestions, the usage line, and nothing run.
void ExpectUnknownCommand(const Outcome& o, const Strings& log, const std::string& word,
                          const std::string& path, const std::string& suggestions) {
  std::string msg = "Error: unknown command \"" + word + "\" for \"" + path + "\"\n";
  if (!suggestions.empty()) msg += "\nDid you mean this?\n" + suggestions + "\n";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, msg + "Run '" + path + " --help' for usage.\n");
  EXPECT_TRUE(log.empty());
}

// A run that fails with one error line, prints nothing on standard output and runs exactly
// the hooks and handlers named in `ran`.
void ExpectError(const Strings& args, const std::string& err, const Strings& ran = {}) {
  Strings log;
  Outcome o = Invoke(args, &log);
  SCOPED_TRACE(Join(args));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: " + err + "\n");
  EXPECT_EQ(log, ran);
}

// Words before "mail send" that satisfy its required options.
Strings Send(Strings extra) {
  Strings args = {"mail", "send"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(ParseTest, ValuesReachTheHandler) {
  struct Case {
    Strings args;
    std::string run;
  };
  const Case cases[] = {
      {Send({"--to", "a,b", "--from=x", "--to", "c"}),
       "run:send to=a|b|c;from=x;subject=<unset>;key=;out=table;json=0;args="},
      // A string option takes the next word whatever it looks like.
      {Send({"--to=a", "--from", "--json"}),
       "run:send to=a;from=--json;subject=<unset>;key=;out=table;json=0;args="},
      // A boolean option never takes the next word.
      {Send({"--to=a", "--from=", "--json", "false"}),
       "run:send to=a;from=;subject=<unset>;key=;out=table;json=1;args=false"},
      {Send({"--to=a", "--from=", "--json=false"}),
       "run:send to=a;from=;subject=<unset>;key=;out=table;json=0;args="},
      {Send({"--to=a", "--from=", "--json=T", "--json=0", "--json=True"}),
       "run:send to=a;from=;subject=<unset>;key=;out=table;json=1;args="},
      // Global options before the command words; their values are not command words.
      {{"--out", "mail", "--key=k", "mail", "send", "--to=a", "--from="},
       "run:send to=a;from=;subject=<unset>;key=k;out=mail;json=0;args="},
      // Given twice, the last string counts; given empty, it is still given.
      {Send({"--to=a", "--from=x", "--from=y", "--subject="}),
       "run:send to=a;from=y;subject=;key=;out=table;json=0;args="},
      // "--" ends the options; "-" and "" are plain words.
      {Send({"--to=a", "--from=", "-", "", "--", "--json", "-x"}),
       "run:send to=a;from=;subject=<unset>;key=;out=table;json=0;args=-||--json|-x"},
      // List items: RFC 4180 quoting, no trimming, an empty value adds nothing.
      {Send({"--to", "\"a,b\", c", "--to", "", "--to", "\"d\"\"e\"", "--from="}),
       "run:send to=a,b| c|d\"e;from=;subject=<unset>;key=;out=table;json=0;args="},
      {Send({"--to=", "--from="}), "run:send to=;from=;subject=<unset>;key=;out=table;json=0;args="},
      // -h=false is the help option turned off.
      {Send({"--to=a", "--from=", "-h=false"}),
       "run:send to=a;from=;subject=<unset>;key=;out=table;json=0;args="},
      // A local option hides the inherited one of the same name, before the command word too.
      {{"--key", "first", "conf", "--key", "local"}, "run:conf key=local rootkey="},
      {{"--key", "first", "conf"}, "run:conf key=first rootkey="},
      {{"mail", "get", "id1"}, "run:get id1"},
      {{"mail", "list"}, "run:list "},
      {{"mail", "list", "one"}, "run:list one"},
  };
  for (const Case& c : cases) {
    Strings log;
    Outcome o = Invoke(c.args, &log);
    SCOPED_TRACE(Join(c.args));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], c.run);
  }
}

TEST(ParseTest, ErrorsAreOneLineAndNothingRuns) {
  struct Case {
    Strings args;
    std::string err;
  };
  const Case cases[] = {
      {Send({"--nope"}), "unknown flag: --nope"},
      {{"--version"}, "unknown flag: --version"},
      {{"--\xff"}, "unknown flag: --\xff"},
      {Send({"-xyz"}), "unknown shorthand flag: 'x' in -xyz"},
      {Send({"-hx"}), "unknown shorthand flag: 'x' in -x"},
      // Options without a short form must not answer to a NUL letter.
      {Send({std::string("-\0", 2)}), std::string("unknown shorthand flag: '\\x00' in -") + '\0'},
      {Send({"-\xc3\xa9"}), "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
      {Send({"--to=a", "--from"}), "flag needs an argument: --from"},
      {Send({"--to"}), "flag needs an argument: --to"},
      {Send({"---x"}), "bad flag syntax: ---x"},
      {Send({"--=x"}), "bad flag syntax: --=x"},
      {Send({"--="}), "bad flag syntax: --="},
      {Send({"--json=yes"}),
       "invalid argument \"yes\" for \"--json\" flag: must be true or false (also 1, 0, t, f)"},
      {Send({"--help=\n"}),
       "invalid argument \"\\n\" for \"-h, --help\" flag: must be true or false (also 1, 0, t, f)"},
      {Send({"--to", "a\"b"}),
       "invalid argument \"a\\\"b\" for \"--to\" flag: a double quote may only open a value or stand doubled "
       "inside a quoted one (column 2); " +
           kQuoteHint},
      {Send({"--to", "\"a\"b"}),
       "invalid argument \"\\\"a\\\"b\" for \"--to\" flag: a value that starts with a double quote must end "
       "with one (column 3); " +
           kQuoteHint},
  };
  for (const Case& c : cases) ExpectError(c.args, c.err);
}

TEST(RunOrderTest, ArgCheckBeforeHookRequiredAfterIt) {
  struct Case {
    Strings args;
    std::string err;
    Strings log;
  };
  const Case cases[] = {
      {{"mail", "get"}, "accepts 1 arg(s), received 0", {}},
      {{"mail", "get", "a", "b"}, "accepts 1 arg(s), received 2", {}},
      {{"mail", "list", "a", "b"}, "accepts at most 1 arg(s), received 2", {}},
      {{"mail", "send"}, "required flag(s) \"from\", \"to\" not set", {"hook:send"}},
      {{"mail", "send", "--from="}, "required flag(s) \"to\" not set", {"hook:send"}},
      {{"secret"}, "handler failed", {"hook:secret"}},
      // No positional word at all: a stray one is an unknown command.
      {{"completion", "bash", "x"}, "unknown command \"x\" for \"prog completion bash\"", {}},
  };
  for (const Case& c : cases) ExpectError(c.args, c.err, c.log);
}

TEST(RunOrderTest, HelpAndGroupsShowHelpWithoutRunningAnything) {
  Outcome reference = Invoke({"mail", "--help"});
  ASSERT_EQ(reference.status, 0);
  EXPECT_EQ(reference.out.rfind("Mail things\n\nUsage:\n  prog mail [command]\n", 0), 0u) << reference.out;
  const Strings variants[] = {
      {"mail"},
      {"help", "mail"},
      {"-h", "mail"},
      {"mail", "-h", "--json=0"},
  };
  for (const Strings& args : variants) {
    Strings log;
    Outcome o = Invoke(args, &log);
    SCOPED_TRACE(Join(args));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, reference.out);
    if (args[0] != "help") {
      EXPECT_TRUE(log.empty());
    }
  }
  // The help option wins over missing required options and argument counts.
  for (const Strings& args : {Strings{"mail", "send", "-h"}, Strings{"mail", "get", "a", "b", "--help"}}) {
    Strings log;
    Outcome o = Invoke(args, &log);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(log.empty());
    EXPECT_NE(o.out.find("Usage:\n  prog mail"), std::string::npos);
  }
  // A parse error comes before help.
  Outcome bad = Invoke({"mail", "--help", "--bogus"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: unknown flag: --bogus\n");
}

TEST(UnknownCommandTest, SuggestsCloseOrPrefixNames) {
  struct Case {
    Strings args;
    std::string suggestions;  // the lines after "Did you mean this?", or "" for none
  };
  const Case cases[] = {
      {{"mial"}, "\tmail\n"},              // distance 2
      {{"MAIL"}, "\tmail\n"},              // compared without case
      {{"ma"}, "\tmail\n"},                // prefix
      {{"co"}, "\tcompletion\n\tconf\n"},  // prefix of two, in name order
      {{"mailbox"}, ""},                   // distance 3
      {{"hepl"}, "\thelp\n"},              // the generated help command is listed, so offered
      {{"secrt"}, ""},                     // hidden commands are never offered
      {{"--json", "xyz", "mail"}, ""},     // the first command word decides
      {{""}, ""},
  };
  for (const Case& c : cases) {
    Strings log;
    Outcome o = Invoke(c.args, &log);
    SCOPED_TRACE(Join(c.args));
    std::string word = c.args[0] == "--json" ? c.args[1] : c.args[0];
    if (word.empty()) {
      // An empty word names nothing and is not a command word: the root help.
      EXPECT_EQ(o.status, 0);
      continue;
    }
    ExpectUnknownCommand(o, log, word, "prog", c.suggestions);
  }
  // Quoted as a Go-style literal; long words do not hurt.
  Outcome q = Invoke({"a\"\n\xff"});
  EXPECT_EQ(q.err, "Error: unknown command \"a\\\"\\n\\xff\" for \"prog\"\nRun 'prog --help' for usage.\n");
  std::string longWord(200000, 'z');
  EXPECT_EQ(Invoke({longWord}).status, 1);
}

// A word under a group that names none of its commands fails as at the root, before options are
// read, and suggests only the group's own listed commands.
TEST(UnknownCommandTest, InAGroupFailsLikeAtTheRoot) {
  const struct {
    Strings args;
    std::string suggestions;
  } cases[] = {
      {{"mail", "nope", "more"}, ""},
      {{"mail", "sned", "--to", "x"}, "\tsend\n"},
      {{"--json", "mail", "LI"}, "\tlist\n"},
      {{"mail", "gte", "--help"}, "\tget\n"},
  };
  for (const auto& c : cases) {
    Strings log;
    Outcome o = Invoke(c.args, &log);
    SCOPED_TRACE(Join(c.args));
    std::string word = c.args[c.args[0] == "--json" ? 2 : 1];
    ExpectUnknownCommand(o, log, word, "prog mail", c.suggestions);
  }
  // Help for such words is an unknown topic, as for an unknown word at the root.
  Outcome topic = Invoke({"help", "mail", "nope"});
  EXPECT_EQ(topic.status, 0);
  EXPECT_EQ(topic.out, "");
  EXPECT_EQ(topic.err.rfind("Unknown help topic [`mail` `nope`]\n", 0), 0u) << topic.err;
}

TEST(HelpCommandTest, NamesACommandOrReportsAnUnknownTopic) {
  Outcome root = Invoke({});
  EXPECT_EQ(root.status, 0);
  for (const Strings& args : {Strings{"help"}, Strings{"--help"}, Strings{"-h"}, Strings{"--json"}}) {
    Outcome o = Invoke(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, root.out);
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(Invoke({"help", "mail", "send"}).out, Invoke({"mail", "send", "--help"}).out);

  Outcome unknown = Invoke({"help", "foo", "b`r"});
  std::ostringstream usage;
  Tree t;
  RunTree(t, {"--help"});  // adds the generated commands
  t.root->PrintUsage(usage);
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Unknown help topic [`foo` \"b`r\"]\n" + usage.str());
  EXPECT_EQ(usage.str().rfind("Usage:\n  prog [command]\n", 0), 0u);
}

TEST(HelpTest, Layout) {
  const std::string global =
      "Global Flags:\n"
      "      --json         Output as JSON\n"
      "      --key string   API key\n"
      "      --out string   Output format (default \"table\")\n";
  EXPECT_EQ(Invoke({"--help"}).out,
            "Prog manages mail.\n"
            "\n"
            "More text.\n"
            "\n"
            "Usage:\n"
            "  prog [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  conf        Configure\n"
            "  help        Help about any command\n"
            "  mail        Mail things\n"
            "\n"
            "Flags:\n"
            "  -h, --help         help for prog\n"
            "      --json         Output as JSON\n"
            "      --key string   API key\n"
            "      --out string   Output format (default \"table\")\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
  EXPECT_EQ(Invoke({"help", "mail", "send"}).out,
            "Send one message.\n"
            "\n"
            "Usage:\n"
            "  prog mail send [flags]\n"
            "\n"
            "Flags:\n"
            "      --from string      Sender\n"
            "                         address\n"
            "  -h, --help             help for send\n"
            "      --subject string   Subject line\n"
            "      --to strings       Recipients\n"
            "\n" +
                global);
  // The local --key is listed under Flags and not again under Global Flags.
  EXPECT_EQ(Invoke({"conf", "-h"}).out,
            "Configure\n"
            "\n"
            "Usage:\n"
            "  prog conf [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help         help for conf\n"
            "      --key string   Key to store\n"
            "\n"
            "Global Flags:\n"
            "      --json         Output as JSON\n"
            "      --out string   Output format (default \"table\")\n");
  EXPECT_EQ(
      Invoke({"mail", "get", "--help"}).out.rfind("Get one\n\nUsage:\n  prog mail get <id> [flags]\n\n", 0),
      0u);
}

TEST(TextTest, SplitCSV) {
  struct Case {
    std::string in;
    Strings items;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a, b ", {"a", " b "}},
      {",", {"", ""}},
      {"a,", {"a", ""}},
      {"\"\"", {""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"a\nb\",c", {"a\nb", "c"}},
      {"\"a\r\nb\"", {"a\nb"}},
      {"a\nb,c", {"a"}},  // one record only
      {"\n\na,b", {"a", "b"}},
      {"a\r", {"a"}},
      {"a\r\n", {"a"}},
      {"a\rb", {"a\rb"}},
      {"\xff,\xc3\xa9", {"\xff", "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    auto r = SplitCSV(c.in);
    ASSERT_TRUE(r.ok()) << Quote(c.in) << ": " << r.message();
    EXPECT_EQ(*r, c.items) << Quote(c.in);
  }
  struct Bad {
    std::string in, err;
  };
  const std::string bare = "a double quote may only open a value or stand doubled inside a quoted one";
  const std::string quote = "a value that starts with a double quote must end with one";
  auto at = [](const std::string& rule, const std::string& where) {
    return rule + " (" + where + "); " + kQuoteHint;
  };
  const Bad bad[] = {
      {"a\"b", at(bare, "column 2")},
      {" \"a\"", at(bare, "column 2")},
      {"x,a\"", at(bare, "column 4")},
      {"\"a\"b", at(quote, "column 3")},
      {"a,\"b\"x", at(quote, "column 5")},
      {"\"abc", at(quote, "column 5")},
      {"\"abc\n", at(quote, "column 6")},
      {"\"a\nb", at(quote, "line 2, column 2")},
      {"\"a\nb\"c", at(quote, "line 2, column 2")},
      {"\na\"b", at(bare, "line 2, column 2")},
      {"\n", "EOF"},
      {"\r\n\r", "EOF"},
  };
  for (const Bad& b : bad) {
    auto r = SplitCSV(b.in);
    ASSERT_FALSE(r.ok()) << Quote(b.in);
    EXPECT_EQ(r.message(), b.err) << Quote(b.in);
  }
}

TEST(TextTest, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc0\x80\xed\xa0\x80", "\"\\xc0\\x80\\xed\\xa0\\x80\""},  // overlong, surrogate
      {"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\""},
      {"\xc2\xa0\xc2\xad\xe2\x80\xa8\xef\xbb\xbf", "\"\\u00a0\\u00ad\\u2028\\ufeff\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"\xd8\x80\xf3\xa0\x80\x81\xf3\xa0\x84\x80",
       "\"\\u0600\\U000e0001\xf3\xa0\x84\x80\""},  // format, tag; selector
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
  EXPECT_EQ(QuoteChar('x'), "'x'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
  EXPECT_EQ(QuoteChar('"'), "'\"'");
  EXPECT_EQ(QuoteChar(0xff), "'\xc3\xbf'");
  EXPECT_EQ(QuoteChar(0x85), "'\\u0085'");
  EXPECT_EQ(BackQuote("foo bar"), "`foo bar`");
  EXPECT_EQ(BackQuote("a`b"), "\"a`b\"");
  EXPECT_EQ(BackQuote("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(BackQuote("\xff"), "\"\\xff\"");
}

TEST(TextTest, EditDistance) {
  EXPECT_EQ(EditDistance("", ""), 0);
  EXPECT_EQ(EditDistance("emial", "emails"), 3);
  EXPECT_EQ(EditDistance("EMAILS", "emails"), 0);
  EXPECT_EQ(EditDistance("", "abc"), 3);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3);
}

TEST(ExecuteTest, RunsTwiceOnOneTreeWithFreshValues) {
  Tree t;
  Outcome first = RunTree(t, Send({"--to=a,b", "--from=x", "--json"}));
  Outcome second = RunTree(t, Send({"--to=c", "--from=y"}));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);
  ASSERT_EQ(t.log.size(), 4u);
  EXPECT_EQ(t.log[3], "run:send to=c;from=y;subject=<unset>;key=;out=table;json=0;args=");
}

}  // namespace
}  // namespace kestro::cli::cli_test
