/*
 * Checks the completion protocol and the "completion" command by running a small fixed command
 * tree through Execute and comparing what it writes. The protocol tests send the typed words
 * behind the hidden request and compare the whole answer, directive line included, so order, tabs
 * and line ends count. The script tests look for lines that mark the right shell and for leftovers
 * of placeholders; they do not start a shell. Trees are built anew instead of being shared, so one
 * run cannot affect the next.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"
#include "cli/completion_scripts.h"

namespace kestro::cli::completion_test {
namespace {

// A handler that succeeds without doing anything. Commands given it count as runnable, while
// "files" and "empty" get none and act as groups.
Status Nothing(Command&, const std::vector<std::string>&) { return Status::Ok(); }

// prog
//   files            (group)
//     get <id>       required --format
//     list           --all, --sort (name|size)
//     upload         --tag (list: a|b|c)
//   setup            own --output, hiding the global one
//   secret           hidden
//   empty            group with nothing runnable below: not offered
// global: --output (table|json), --verbose
constexpr std::string_view kFormats[] = {"table", "json"};
// Choices are expected back in the order written in these arrays: kFormats comes out as table,
// then json, although option names are expected sorted.
constexpr std::string_view kSorts[] = {"name", "size"};
constexpr std::string_view kTags[] = {"a", "b", "c"};

// The caller owns the whole tree through the root. The expected answers below quote these names
// and help texts, so a change here needs the same change there.
std::unique_ptr<Command> Tree() {
  auto root = std::make_unique<Command>("prog", "A program");
  root->AddString("output", "Output format", "table", true).choices = kFormats;
  // The line break is there on purpose: the answer may hold only "Say more", because a second line
  // would be read as another candidate.
  root->AddBool("verbose", "Say more\nover two lines", true);

  Command& files = root->Sub("files", "Manage files");
  Command& get = files.Sub("get <id>", "Fetch a file");
  get.run = Nothing;
  get.args = ArgCheck::Exact(1);
  // The tab is deliberate too. A tab separates name and description in an answer, so the expected
  // text has a space in its place.
  get.AddString("format", "Format\tof the answer");
  get.MarkRequired("format");
  Command& list = files.Sub("list", "List files");
  list.run = Nothing;
  list.AddBool("all", "Include deleted files");
  list.AddString("sort", "Sort key: name or size").choices = kSorts;
  Command& upload = files.Sub("upload", "Upload a file");
  upload.run = Nothing;
  upload.AddStringList("tag", "Tags: a, b or c").choices = kTags;

  Command& setup = root->Sub("setup", "Store settings");
  setup.run = Nothing;
  // This one has no choices, so completing "setup --output" must offer no values; table and json
  // there would mean the global option was found instead.
  setup.AddString("output", "Where to store them");

  Command& secret = root->Sub("secret", "Hidden");
  secret.run = Nothing;
  secret.hidden = true;
  root->Sub("empty", "Nothing here");
  return root;
}

// Returns the complete standard output for the words typed after the program name. Exit code 0 and
// an empty error stream are expected even when the words name no command, since that is reported
// by the directive (":5") alone.
std::string Answer(const std::vector<std::string>& words, bool descriptions = true) {
  auto root = Tree();
  std::ostringstream out, err;
  std::vector<std::string> args = {descriptions ? "__complete" : "__completeNoDesc"};
  args.insert(args.end(), words.begin(), words.end());
  EXPECT_EQ(Execute(*root, args, out, err), 0);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

// The last of the words is the one being completed and may be empty; want is the full answer with
// its directive line.
struct Case {
  std::vector<std::string> words;
  std::string want;
};

// Directives are sums of bits: ":4" is kNoFileCompletion, ":5" adds kCompletionError. For the list
// option, "b," must give "b,a" and "b,c": the part already typed is repeated and the tag already
// used is left out.
TEST(Complete, Protocol) {
  const Case cases[] = {
      // Subcommands: available ones plus "help", never hidden or empty groups.
      {{""},
       "completion\tGenerate the autocompletion script for the specified shell\nfiles\tManage files\n"
       "help\tHelp about any command\nsetup\tStore settings\n:4\n"},
      {{"fi"}, "files\tManage files\n:4\n"},
      {{"files", ""}, "get\tFetch a file\nlist\tList files\nupload\tUpload a file\n:4\n"},
      {{"--output", "json", "files", "l"}, "list\tList files\n:4\n"},
      {{"--verbose", "files", "l"}, "list\tList files\n:4\n"},
      {{"completion", ""},
       "bash\tGenerate the autocompletion script for bash\nfish\tGenerate the autocompletion script for "
       "fish\n"
       "powershell\tGenerate the autocompletion script for powershell\n"
       "zsh\tGenerate the autocompletion script for zsh\n:4\n"},
      {{"help", "fi"}, "files\tManage files\n:4\n"},
      {{"help", "files", "u"}, "upload\tUpload a file\n:4\n"},
      // Options: own and inherited, sorted, first line of the help only.
      {{"-"}, "--help\thelp for prog\n--output\tOutput format\n--verbose\tSay more\n:4\n"},
      {{"files", "list", "--"},
       "--all\tInclude deleted files\n--help\thelp for list\n--output\tOutput format\n"
       "--sort\tSort key: name or size\n--verbose\tSay more\n:4\n"},
      {{"files", "list", "--all", "--sort", "name", "--"},
       "--help\thelp for list\n--output\tOutput format\n--verbose\tSay more\n:4\n"},
      {{"files", "upload", "--tag", "a", "--t"}, "--tag\tTags: a, b or c\n:4\n"},
      {{"setup", "--o"}, "--output\tWhere to store them\n:4\n"},
      // Option values, after the option or after "=".
      {{"files", "list", "--sort", ""}, "name\nsize\n:4\n"},
      {{"files", "list", "--sort", "s"}, "size\n:4\n"},
      {{"files", "list", "--sort=s"}, "--sort=size\n:4\n"},
      {{"files", "list", "--output", ""}, "table\njson\n:4\n"},
      {{"files", "list", "--sort", "name", ""}, ":4\n"},
      {{"setup", "--output", ""}, ":4\n"},
      {{"files", "upload", "--tag", "b,"}, "b,a\nb,c\n:4\n"},
      {{"files", "upload", "--tag=a,c,"}, "--tag=a,c,b\n:4\n"},
      // A positional word: only the options still required.
      {{"files", "get", ""}, "--format\tFormat of the answer\n:4\n"},
      {{"files", "get", "--format", "x", "id", ""}, ":4\n"},
      {{"files", "--", "l"}, ":4\n"},
      {{"files", "list", "--", "-"}, ":4\n"},
      // Words a run passes over on its way to the command: completion passes over them too.
      {{"-", ""},
       "completion\tGenerate the autocompletion script for the specified shell\nfiles\tManage files\n"
       "help\tHelp about any command\nsetup\tStore settings\n:4\n"},
      {{"", "files", "-", "l"}, "list\tList files\n:4\n"},
      // A word that names no command ends in the error directive.
      {{"nope", ""}, ":5\n"},
      {{"secre"}, ":4\n"},
      {{},
       "completion\tGenerate the autocompletion script for the specified shell\nfiles\tManage files\n"
       "help\tHelp about any command\nsetup\tStore settings\n:4\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets keep empty words visible in a failure message: files followed by an empty word
    // shows as "[files][]".
    for (const auto& w : c.words) joined += "[" + w + "]";
    EXPECT_EQ(Answer(c.words), c.want) << joined;
  }
}

TEST(Complete, NoDescriptions) {
  EXPECT_EQ(Answer({"files", ""}, false), "get\nlist\nupload\n:4\n");
  EXPECT_EQ(Answer({"files", "list", "--s"}, false), "--sort\n:4\n");
}

// In a normal run of "files list" the root's hook would fire, as Execute climbs the parents to
// find one, and then the handler. Pressing Tab must trigger neither.
TEST(Complete, RunsNoHookNorHandler) {
  auto root = Tree();
  bool hooked = false, ran = false;
  root->persistentPreRun = [&](Command&) { hooked = true; };
  root->Child("files")->Child("list")->run = [&](Command&, const std::vector<std::string>&) {
    ran = true;
    return Status::Ok();
  };
  std::ostringstream out, err;
  EXPECT_EQ(Execute(*root, {"__complete", "files", "list", ""}, out, err), 0);
  EXPECT_FALSE(hooked);
  EXPECT_FALSE(ran);
}

TEST(CompletionCommand, WritesTheScriptOfEachShell) {
  struct ShellCase {
    std::string shell;
    std::string mark;  // a line only that shell's script has
  };
  // The marks for bash, zsh and fish end in a line break, so they also prove that nothing follows
  // the filled-in name or function on that line.
  const ShellCase shells[] = {{"bash", "complete -F __prog_complete prog\n"},
                              {"zsh", "#compdef prog\n"},
                              {"fish", "complete -c prog -f -a '(__prog_complete)'\n"},
                              {"powershell", "Register-ArgumentCompleter -Native -CommandName 'prog'"}};
  for (const auto& s : shells) {
    for (bool descriptions : {true, false}) {
      auto root = Tree();
      std::ostringstream out, err;
      std::vector<std::string> args = {"completion", s.shell};
      if (!descriptions) args.push_back("--no-descriptions");
      // An assertion that stops the test, because the checks on the script mean nothing if the
      // command failed.
      ASSERT_EQ(Execute(*root, args, out, err), 0) << s.shell;
      std::string script = out.str();
      EXPECT_NE(script.find(s.mark), std::string::npos) << s.shell;
      for (const char* placeholder : {"@NAME@", "@FUNC@", "@REQUEST@"}) {
        EXPECT_EQ(script.find(placeholder), std::string::npos) << s.shell << ": " << placeholder;
      }
      // The longer request must appear exactly when descriptions are off. The check after it holds
      // both ways, since "__complete" is the beginning of "__completeNoDesc".
      EXPECT_EQ(script.find("__completeNoDesc") != std::string::npos, !descriptions) << s.shell;
      EXPECT_NE(script.find("__complete"), std::string::npos) << s.shell;
    }
  }
}

TEST(CompletionCommand, RefusesStrayWords) {
  auto root = Tree();
  std::ostringstream out, err;
  EXPECT_EQ(Execute(*root, {"completion", "bash", "extra"}, out, err), 1);
  // The exact text also shows which step refused the word: the argument check prints this line
  // alone, while a failure in Find would add the "Run ... --help" hint.
  EXPECT_EQ(err.str(), "Error: unknown command \"extra\" for \"prog completion bash\"\n");
}

// Calls CompletionScript directly, because the tree's fixed name "prog" has no character to
// replace. The hyphen must vanish from the function name and stay in the command name.
TEST(CompletionCommand, FunctionNamesAreShellIdentifiers) {
  std::string script = CompletionScript(CompletionShell::kBash, "my-tool", true);
  EXPECT_NE(script.find("__my_tool_complete() {"), std::string::npos);
  EXPECT_NE(script.find("complete -F __my_tool_complete my-tool\n"), std::string::npos);
}

}  // namespace
}  // namespace kestro::cli::completion_test
