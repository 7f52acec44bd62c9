// Shell completion in the real shells: each test loads the script the way a
// user would (the shell runs "kestro completion <shell>" itself) and asks the
// shell's completion machinery about a partial command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "harness.h"

namespace kestro::e2e::completion_test {
namespace {

// Asks bash, zsh and fish what they would offer for a partial kestro command line and compares the
// answers. Shell starts a shell with the suite's temporary folder first on PATH, so that the
// kestro calls in the scripts reach the program under test. BashComplete, ZshComplete and
// FishComplete each pass it a short driver script with the command line and split the output into
// lines. The bash and zsh drivers set the shell's completion variables and call __kestro_complete
// themselves, while fish answers through complete -C. For PowerShell the test calls the program's
// __complete commands directly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A line break at the end adds no empty line, but empty lines in between are kept: "a\n\nb\n"
  // gives "a", "", "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// For failure messages: the brackets make empty entries and blanks visible, so {"a", ""} reads
// [a][].
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "[" + x + "]";
  return s;
}

// Returns the first match in the order of PATH that this process may execute, or "" when there is
// none. It searches the test's own PATH, without the folder that Shell puts in front.
std::string Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The built program on PATH under its own name, as an installed one would be,
// and a file in the working directory that must never be offered.
class ShellCompletion : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests share the folder through the static
  // bin_ and only read from it.
  static void SetUpTestSuite() {
    bin_ = new TempDir();
#ifdef KESTRO_E2E_WINDOWS
    // The shells run the Windows program through Wine, as Git Bash would run it directly.
    bin_->Write("kestro", "#!/bin/sh\nexec '" KESTRO_E2E_WRAPPER "' '" KESTRO_BIN "' \"$@\"\n");
    // Without execute permission the shells would not accept the wrapper script as a command.
    ASSERT_EQ(chmod(bin_->Path("kestro").c_str(), 0755), 0);
#else
    ASSERT_EQ(symlink(KESTRO_BIN, bin_->Path("kestro").c_str()), 0);
#endif
  }
  static void TearDownTestSuite() {
    delete bin_;
    // Cleared so that no pointer to the deleted folder remains; a repeated run of the suite sets
    // it again.
    bin_ = nullptr;
  }
  void SetUp() override { TestHome().Write("stray-file.txt", ""); }

  RunResult Shell(const std::string& shell, const std::vector<std::string>& args) {
    RunOptions options;
    options.binary = Which(shell);
    // A shell that is not installed fails the test instead of skipping it. This is EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(options.binary.empty()) << shell << " is not installed (scripts/install-deps lists it)";
    options.timeout = std::chrono::milliseconds(15000);
    const char* path = std::getenv("PATH");
    // bin_ comes first so that a kestro installed on the machine cannot be picked up in place of
    // the built one. The rest of PATH stays for the tools the scripts call.
    return e2e::Run(args, {{"PATH", bin_->path() + ":" + (path ? path : "/usr/bin:/bin")}, {"TERM", "dumb"}},
                    options);
  }

  std::vector<std::string> BashComplete(const std::string& line, size_t point, bool descriptions = true);
  std::vector<std::string> ZshComplete(const std::vector<std::string>& words, bool descriptions = true);
  std::vector<std::string> FishComplete(const std::string& line, bool descriptions = true);

  static TempDir* bin_;
};
TempDir* ShellCompletion::bin_ = nullptr;

// ---- bash ----

// The words bash hands a completion function: split at blanks, and "=" as a
// word of its own (it is in COMP_WORDBREAKS); the cursor at `point`.
struct BashWords {
  std::vector<std::string> words;
  // Index into words of the word the cursor is in, as in bash's COMP_CWORD.
  int cword = 0;
};
// For "kestro emails list --output=j" with the cursor at the end, the words are kestro, emails,
// list, --output, = and j, and cword is 5. Quotes and backslashes get no special treatment, so
// test lines must do without them.
BashWords SplitLikeBash(const std::string& line, size_t point) {
  BashWords b;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      inWord = false;
    } else if (c == '=') {
      b.words.push_back("=");
      inWord = false;
    } else {
      if (!inWord) b.words.push_back("");
      b.words.back() += c;
      inWord = true;
    }
    // The word being built when the cursor is reached is the last one so far, not the last of the
    // line. In "kestro emai --json" with point 11, two words exist after the final "i" of emai, so
    // cword is 1 although a third word follows.
    if (i + 1 == point) b.cword = static_cast<int>(b.words.size()) - 1;
  }
  // A blank before the cursor at the end starts a new, still empty word: "kestro --output " gives
  // kestro, --output and "", with cword 2. The loop cannot see this word because no character
  // belongs to it.
  if (point == line.size() && (line.empty() || line.back() == ' ')) {
    b.words.push_back("");
    b.cword = static_cast<int>(b.words.size()) - 1;
  }
  return b;
}

// The arguments are $1 the description option, $2 the line, $3 the cursor and $4 the word index;
// after shift 4 only the words are left. $1 is unquoted on purpose of the call: when empty it
// vanishes instead of reaching kestro as an empty argument.
const char* kBashDriver = R"(
source <(kestro completion bash $1) || exit 2
COMP_LINE=$2 COMP_POINT=$3 COMP_CWORD=$4
shift 4
COMP_WORDS=("$@")
COMPREPLY=()
__kestro_complete
printf '%s\n' "${COMPREPLY[@]}"
)";

std::vector<std::string> ShellCompletion::BashComplete(const std::string& line, size_t point,
                                                       bool descriptions) {
  BashWords b = SplitLikeBash(line, point);
  // The "bash" after the driver becomes $0, so the description option is $1. --norc and
  // --noprofile keep the user's startup files from changing the result.
  std::vector<std::string> args = {"--norc",
                                   "--noprofile",
                                   "-c",
                                   kBashDriver,
                                   "bash",
                                   descriptions ? "" : "--no-descriptions",
                                   line,
                                   std::to_string(point),
                                   std::to_string(b.cword)};
  args.insert(args.end(), b.words.begin(), b.words.end());
  RunResult r = Shell("bash", args);
  EXPECT_EQ(r.status, 0) << r.err;
  // Anything on standard error would land in the middle of the user's prompt, so the script must
  // stay silent there.
  EXPECT_EQ(r.err, "") << line;
  std::vector<std::string> lines = Lines(r.out);
  // With an empty COMPREPLY the driver's printf still prints one line break. Dropping empty lines
  // turns that into an empty list, which is what the cases without candidates expect.
  std::erase(lines, "");
  return lines;
}

TEST_F(ShellCompletion, Bash) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
    size_t point = std::string::npos;  // end of line
  };
  const Case cases[] = {
      {"kestro emai", {"emails"}},
      {"kestro emails se", {"send"}},
      {"kestro emai --json", {"emails"}, 11},  // the cursor in the middle of the line
      {"kestro emails send --subj", {"--subject"}},
      {"kestro --output ", {"table", "json"}},
      {"kestro emails list --output=j", {"json"}},
      {"kestro emails list --output=", {"table", "json"}},
      {"kestro completion b", {"bash"}},
      {"kestro nope ", {}},
      {"kestro version ", {}},
  };
  for (const Case& c : cases) {
    // Cases that leave point out have the cursor at the end, so npos becomes the line's length
    // here.
    size_t point = c.point == std::string::npos ? c.line.size() : c.point;
    EXPECT_EQ(BashComplete(c.line, point), c.want) << c.line;
  }
}

TEST_F(ShellCompletion, BashListsDescriptionsOnlyWhenAsked) {
  std::vector<std::string> described = BashComplete("kestro co", 9);
  // Several candidates are needed: the Bash test shows that a single match, such as emails for
  // "emai", comes back without its description.
  ASSERT_GE(described.size(), 2u) << Joined(described);
  bool found = false;
  for (const auto& entry : described) {
    // Only the start and the end are compared, so the test does not depend on how many blanks pad
    // the name.
    if (entry.rfind("configure ", 0) == 0 && entry.ends_with("  (Manage CLI configuration)")) found = true;
  }
  EXPECT_TRUE(found) << Joined(described);

  std::vector<std::string> plain = BashComplete("kestro co", 9, false);
  EXPECT_TRUE(Has(plain, "configure") && Has(plain, "completion")) << Joined(plain);
  // Turning descriptions off may change the text of the entries but must not lose or add any.
  EXPECT_EQ(plain.size(), described.size());
}

// ---- zsh ----

// compadd is the one builtin that needs a live line editor; this stand-in
// reports what the script hands it.
const char* kZshDriver = R"(
source <(kestro completion zsh $1) || exit 2
compadd() {
  local -a shown
  local suffix=' '
  while (( $# )); do
    case $1 in
      -d) shown=("${(@P)2}"); shift 2 ;;
      -S) suffix=$2; shift 2 ;;
      --) shift; break ;;
      *) shift ;;
    esac
  done
  print -r -- "suffix:[$suffix]"
  [[ -z $IPREFIX ]] || print -r -- "iprefix:$IPREFIX"
  local m
  for m in "$@"; do print -r -- "match:$m"; done
  for m in "${shown[@]}"; do print -r -- "shown:$m"; done
}
_files() { print -r -- "files" }
PREFIX=$2
shift 2
words=("$@")
CURRENT=$#words
__kestro_complete
print -r -- "status:$?"
)";

// The words must not be empty, since the last one is also passed as PREFIX. The driver sets
// CURRENT to the number of words, so the cursor is at the end of the last word in each call.
std::vector<std::string> ShellCompletion::ZshComplete(const std::vector<std::string>& words,
                                                      bool descriptions) {
  std::vector<std::string> args = {
      "-f", "-c", kZshDriver, "zsh", descriptions ? "" : "--no-descriptions", words.back()};
  args.insert(args.end(), words.begin(), words.end());
  RunResult r = Shell("zsh", args);
  // This is the exit status of the driver, which ends with a print. What __kestro_complete
  // returned is in the "status:" line, so a case that expects status:1 still passes here.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << Joined(words);
  return Lines(r.out);
}

TEST_F(ShellCompletion, Zsh) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ZshComplete({"kestro", "emai"}),
            (V{"suffix:[ ]", "match:emails", "shown:emails  -- Send, list, and manage emails", "status:0"}));
  EXPECT_EQ(ZshComplete({"kestro", "emai"}, false), (V{"suffix:[ ]", "match:emails", "status:0"}));
  // table and json have no descriptions, so no "shown:" lines appear even with descriptions on.
  EXPECT_EQ(ZshComplete({"kestro", "--output", ""}),
            (V{"suffix:[ ]", "match:table", "match:json", "status:0"}));
  // zsh gets the part up to "=" as IPREFIX and only the value as the match, unlike fish below,
  // which is given the whole word.
  EXPECT_EQ(ZshComplete({"kestro", "emails", "list", "--output=j"}),
            (V{"suffix:[ ]", "iprefix:--output=", "match:json", "status:0"}));
  // Descriptions line up after the longest name.
  EXPECT_EQ(ZshComplete({"kestro", "completion", "--no-descriptions", "--"}),
            (V{"suffix:[ ]", "match:--api-key", "match:--base-url", "match:--help", "match:--json",
               "match:--output", "match:--raw", "shown:--api-key   -- API key (overrides env and config)",
               "shown:--base-url  -- Override the API base URL", "shown:--help      -- help for completion",
               "shown:--json      -- Output as JSON (shorthand for --output json)",
               "shown:--output    -- Output format: table or json",
               "shown:--raw       -- Print raw API response without formatting", "status:0"}));
  // Nothing to offer: no file names either, and the failure lets zsh say so.
  EXPECT_EQ(ZshComplete({"kestro", "version", ""}), (V{"status:1"}));
  EXPECT_EQ(ZshComplete({"kestro", "nope", ""}), (V{"status:1"}));
}

// ---- fish ----

std::vector<std::string> ShellCompletion::FishComplete(const std::string& line, bool descriptions) {
  // The line reaches fish as $argv[1], not pasted into the script, so its blanks and dashes need
  // no quoting. complete -C prints one candidate per line, with a tab before the description.
  std::string script = std::string("kestro completion fish ") + (descriptions ? "" : "--no-descriptions") +
                       " | source; or exit 2; complete -C $argv[1]";
  RunResult r = Shell("fish", {"--no-config", "-c", script, line});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << line;
  return Lines(r.out);
}

TEST_F(ShellCompletion, Fish) {
  using V = std::vector<std::string>;
  EXPECT_EQ(FishComplete("kestro emai"), (V{"emails\tSend, list, and manage emails"}));
  EXPECT_EQ(FishComplete("kestro emai", false), (V{"emails"}));
  EXPECT_EQ(FishComplete("kestro emails send --subj"), (V{"--subject\tEmail subject line (required)"}));
  V values = FishComplete("kestro --output ");
  // Sorted so that the check does not depend on the order in which fish lists the values.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (V{"json", "table"}));
  EXPECT_EQ(FishComplete("kestro emails list --output=j"), (V{"--output=json"}));
  // No candidate: no file names from the working directory either.
  EXPECT_EQ(FishComplete("kestro version "), V{});
  EXPECT_EQ(FishComplete("kestro nope "), V{});
}

// ---- PowerShell (not installed here: its script speaks this protocol) ----

TEST_F(ShellCompletion, ProtocolAsThePowerShellScriptUsesIt) {
  RunResult script = e2e::Run({"completion", "powershell"});
  EXPECT_EQ(script.status, 0);
  EXPECT_NE(script.out.find("Register-ArgumentCompleter -Native -CommandName 'kestro'"), std::string::npos);
  // The blank after the name matters: without it the search would also match __completeNoDesc.
  EXPECT_NE(script.out.find("__complete "), std::string::npos);
  EXPECT_NE(e2e::Run({"completion", "powershell", "--no-descriptions"}).out.find("__completeNoDesc "),
            std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The answer is one candidate per line, with a tab and the description if there is one, and then
  // a last line of a colon and a number. For --output=j the candidate is the whole word,
  // --output=json.
  const Case cases[] = {
      {{"__complete", "emai"}, "emails\tSend, list, and manage emails\n:4\n"},
      {{"__completeNoDesc", "emai"}, "emails\n:4\n"},
      {{"__complete", "--output", ""}, "table\njson\n:4\n"},
      {{"__complete", "emails", "list", "--output=j"}, "--output=json\n:4\n"},
      {{"__complete", "nope", ""}, ":5\n"},
  };
  for (const Case& c : cases) {
    // A key in the environment and no network: completion never reaches out.
    RunResult r = e2e::Run(c.args, {{"KESTRO_API_KEY", "ks_test"}, {"CI", kUnset}});
    EXPECT_EQ(r.out, c.out) << Joined(c.args);
    EXPECT_EQ(r.err, "") << Joined(c.args);
    // Even the unknown command, which gets no candidates, must exit with 0 and print nothing on
    // standard error.
    EXPECT_EQ(r.status, 0) << Joined(c.args);
  }
}

}  // namespace
}  // namespace kestro::e2e::completion_test
