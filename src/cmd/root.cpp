#include "cmd/root.h"

#include <new>
#include <optional>

#include "cmd/env.h"
#include "cmd/trace.h"
#include "config/config.h"
#include "output/terminal.h"
#include "updater/updater.h"

namespace kestro::cmd {

namespace {

const char* kRootShort = "Kestro email API \u2014 send, receive, and manage emails";

std::string RootLong() {
  std::string name(config::kProgramName);
  std::string env(config::kAPIKeyEnv);
  return "Command-line interface for the Kestro email API platform.\n"
         "\n"
         "Send transactional emails, manage domains, contacts, segments, broadcasts,\n"
         "templates, and webhooks. Receive real-time notifications through webhooks\n"
         "and manage inbound email. Validate domains, maintain contact lists, and\n"
         "respond to email events programmatically.\n"
         "\n"
         "Authentication: set " +
         env + ", use --api-key, or run " + name +
         " configure.\n"
         "API keys use the format ks_xxxxxxxxxxxxxxxxxxxxxxxx \u2014 get yours at "
         "https://kestro.dev/api-keys.";
}

// Started by double-click from the desktop shell rather than from a console.
bool StartedFromDesktop(const Env& env) { return env.parentProcessName() == "explorer.exe"; }

// The one pre-run hook of the tree: the update notice.
void PreRun(cli::Command& c, const Env& env) {
  updater::CheckForUpdateNotice(c.Name(), c.err(), env.Updater(UpdaterTrace(c, env)));
}

}  // namespace

std::unique_ptr<cli::Command> NewRoot(const Env& env) {
  auto root = std::make_unique<cli::Command>(std::string(config::kProgramName), kRootShort, RootLong());
  root->AddString("api-key", "API key (overrides env and config)", "", true);
  root->AddString("base-url", "Override the API base URL", "", true);
  static constexpr std::string_view kOutputs[] = {"table", "json"};
  root->AddString("output", "Output format: table or json", "table", true).choices = kOutputs;
  root->AddBool("json", "Output as JSON (shorthand for --output json)", true);
  root->AddBool("raw", "Print raw API response without formatting", true);
  root->persistentPreRun = [&env](cli::Command& c) { PreRun(c, env); };

  AddAPIKeys(*root, env);
  AddAudiences(*root, env);
  AddBroadcasts(*root, env);
  AddConfigure(*root, env);
  AddContactProperties(*root, env);
  AddContacts(*root, env);
  AddDomains(*root, env);
  AddEmails(*root, env);
  AddSegments(*root, env);
  AddTemplates(*root, env);
  AddTopics(*root, env);
  AddUpdate(*root, env);
  AddVersion(*root, env);
  AddWebhooks(*root, env);
  return root;
}

int Execute(const std::vector<std::string>& args, const Env& env) {
  if (StartedFromDesktop(env)) {
    *env.err << "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
    env.err->flush();
    // Long enough to be read before the window the desktop shell opened for it closes.
    env.sleep(std::chrono::seconds(5));
    return 1;
  }
  // Text from the server reaches a terminal only in an inert form; pipes and files get it as is.
  std::optional<output::TerminalSafeStream> safeOut, safeErr;
  std::ostream& out = env.outTerminal ? safeOut.emplace(*env.out) : *env.out;
  std::ostream& err = env.errTerminal ? safeErr.emplace(*env.err) : *env.err;
  if (safeErr) {
    safeErr->setf(std::ios::unitbuf);  // as std::cerr: each message goes out whole, in order
    safeErr->tie(&out);
  }
  int status = 1;
  try {
    auto root = NewRoot(env);
    status = cli::Execute(*root, args, out, err);
    // The process ends now: taking the tree apart node by node would cost a third of the run of
    // a command that sends nothing. It stays reachable, so it is no leak.
    static cli::Command* kept = nullptr;
    delete kept;
    kept = root.release();
  } catch (const std::bad_alloc&) {
    out.flush();
    err << "Error: out of memory\n";
  }
  out.flush();
  // A script that saves the output must not believe it has it when the disk was full.
  if (auto failure = env.outputFailure()) {
    if (failure->closedPipe) env.exitClosedPipe();
    err << "Error: writing output: " << failure->text << "\n";
    err.flush();
    return 1;
  }
  err.flush();
  return status;
}

}  // namespace kestro::cmd
