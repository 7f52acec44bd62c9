// The root command as a user meets it: help, version, unknown words and
// options, group commands run alone, and a start from the desktop shell.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace kestro::e2e::root_test {
namespace {

const std::string kRootFlags =
    "Flags:\n"
    "      --api-key string    API key (overrides env and config)\n"
    "      --base-url string   Override the API base URL\n"
    "  -h, --help              help for kestro\n"
    "      --json              Output as JSON (shorthand for --output json)\n"
    "      --output string     Output format: table or json (default \"table\")\n"
    "      --raw               Print raw API response without formatting\n";

TEST(RootTest, HelpFourWaysOnStandardOutput) {
  RunResult plain = e2e::Run({});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  const std::string& help = plain.out;
  EXPECT_EQ(help.rfind("Command-line interface for the Kestro email API platform.\n\n", 0), 0u) << help;
  size_t usage = help.find("\n\nUsage:\n  kestro [command]\n\nAvailable Commands:\n");
  size_t flags = help.find("\n\n" + kRootFlags + "\n");
  ASSERT_NE(usage, std::string::npos) << help;
  ASSERT_NE(flags, std::string::npos) << help;
  EXPECT_LT(usage, flags);
  EXPECT_NE(help.find("\n  help               Help about any command\n"), std::string::npos) << help;
  const std::string tail = "\n\nUse \"kestro [command] --help\" for more information about a command.\n";
  EXPECT_EQ(help.substr(help.size() - std::min(help.size(), tail.size())), tail);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    RunResult r = e2e::Run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.out, help) << args[0];
  }

  // An unknown help topic goes to standard error with the root usage block, and is no failure.
  RunResult topic = e2e::Run({"help", "foo"});
  EXPECT_EQ(topic.status, 0);
  EXPECT_EQ(topic.out, "");
  EXPECT_EQ(topic.err, "Unknown help topic [`foo`]\n" + help.substr(usage + 2));
}

TEST(RootTest, VersionCommandAndNoVersionOption) {
  RunResult version = e2e::Run({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string(KESTRO_BUILD_VERSION) + "\n");
  EXPECT_EQ(version.err, "");

  RunResult option = e2e::Run({"--version"});
  EXPECT_EQ(option.status, 1);
  EXPECT_EQ(option.out, "");
  EXPECT_EQ(option.err, "Error: unknown flag: --version\n");
}

TEST(RootTest, UnknownCommandsWithSuggestions) {
  const std::pair<std::string, std::string> cases[] = {
      {"foo", ""},
      {"email", "\nDid you mean this?\n\temails\n\n"},  // prefix and distance 1
      {"EMAILS", "\nDid you mean this?\n\temails\n\n"},
      {"emial", ""},  // distance 3, no prefix
      // The generated help command is listed in the root's help, so it is a candidate too.
      {"temp", "\nDid you mean this?\n\thelp\n\ttemplates\n\n"},  // distance 2 and prefix
      {"hepl", "\nDid you mean this?\n\thelp\n\n"},
  };
  for (const auto& [word, suggestion] : cases) {
    RunResult r = e2e::Run({word, "--json"});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "Error: unknown command \"" + word + "\" for \"kestro\"\n" + suggestion +
                         "Run 'kestro --help' for usage.\n");
  }
}

TEST(RootTest, GroupAloneShowsItsHelp) {
  RunResult help = e2e::Run({"emails", "--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind(
                "Send, list, and manage emails through the Kestro API.\n\nEmails are the core resource", 0),
            0u)
      << help.out;
  EXPECT_NE(help.out.find("\n\nUsage:\n  kestro emails [command]\n"), std::string::npos) << help.out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"emails"}, {"help", "emails"}, {"--json", "emails"}}) {
    RunResult r = e2e::Run(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
    EXPECT_EQ(r.out, help.out) << args.back();
  }
}

// A misspelt command inside a group is no success: the same error, suggestions and usage line as
// an unknown word at the root, before any option is read or any request is sent.
TEST(RootTest, UnknownCommandsInAGroup) {
  const struct {
    std::vector<std::string> args;
    std::string group, suggestion;
  } cases[] = {
      {{"domains", "verfy", "d_1"}, "kestro domains", "\nDid you mean this?\n\tverify\n\n"},
      {{"emails", "sned", "--to", "x"}, "kestro emails", "\nDid you mean this?\n\tsend\n\n"},
      {{"emails", "foo", "bar", "--json"}, "kestro emails", ""},
      {{"contacts", "segments", "ad"}, "kestro contacts segments", "\nDid you mean this?\n\tadd\n\n"},
      {{"completion", "fis"}, "kestro completion", "\nDid you mean this?\n\tfish\n\n"},
  };
  for (const auto& c : cases) {
    RunResult r = e2e::Run(c.args);
    const std::string& word = c.args[c.args.size() > 2 && c.args[0] == "contacts" ? 2 : 1];
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "Error: unknown command \"" + word + "\" for \"" + c.group + "\"\n" + c.suggestion +
                         "Run '" + c.group + " --help' for usage.\n");
  }
}

// Where a double-click start happens: the program under the real desktop shell's name waits the
// real five seconds once. Elsewhere the command layer's own tests (src/cmd/env_test.cpp) cover the
// message and the wait with a sleep that does not wait, and the platform's tests how the parent is named.
#ifdef KESTRO_E2E_WINDOWS
TEST(RootTest, StartedFromTheDesktopShell) {
  // A Windows program named explorer.exe that starts the program as its child.
  RunOptions options;
  options.binary = KESTRO_E2E_EXPLORER_BIN;
  RunResult r = e2e::Run({KESTRO_BIN, "version"}, {}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
}
#endif

}  // namespace
}  // namespace kestro::e2e::root_test
