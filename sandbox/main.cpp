// kestro-sandbox: a local stand-in for the platform that applications and the CLI's end-to-end
// tests run against: the REST API with state, the e-mail lifecycle, signed webhook deliveries, a
// clock, inbound mail, persistence, and the release server.
//
// It listens on a loopback address (port 0, the default, picks a free port), prints its base URL
// ("http://127.0.0.1:41234") as the first line on standard output once it accepts connections, the
// web inbox's address ("Inbox: http://127.0.0.1:41234/_sandbox/") as the second, with --smtp-port
// the SMTP listener's ("SMTP: 127.0.0.1:2525") as the third, and serves until
// SIGINT or SIGTERM. Point the CLI or an application at it:
//
//   kestro --base-url http://127.0.0.1:41234 --api-key ks_test domains list
//
// The options, the routes under /_sandbox/ and what they do are in kestro-sandbox.1.in; the
// layout of this folder is in docs/ARCHITECTURE.md. Bad options print one line on standard error
// and exit with status 2.
//
// `kestro-sandbox exec [options] -- COMMAND [ARGS...]` runs a test command against a sandbox of
// its own: the sandbox in this process, the command as a child that finds its address in
// KESTRO_SANDBOX_URL, and the command's exit status as this program's.

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/platform.h"
#include "server.h"

namespace {

int Usage(const std::string& problem) {
  std::cerr << "kestro-sandbox: " << problem << " (see kestro-sandbox --help)\n";
  return 2;
}

bool ParseCount(const std::string& text, int max, int& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::stoi(text);
  return out <= max;
}

std::string Help();

// What the options say, before the files they name are read.
struct Parsed {
  kestro::sandbox::Config& config;
  std::string releaseFile, seedFile;
};

// Takes the option's value (empty for a flag) into `parsed`; the exit status when the run ends
// here (--help: 0; a bad value: 2, its line printed).
using Action = std::optional<int> (*)(Parsed& parsed, const std::string& value);

struct Option {
  const char* name;
  const char* value;  // nullptr: a flag without a value
  const char* help;
  Action action;
  const char* alias = nullptr;  // a short name, not shown
};

// Configure parses by this table, and the usage line and --help list it: an option is added here
// only, and one that is not here is refused.
constexpr Option kOptions[] = {
    {"--port", "N", "port to listen on; 0 (the default) picks a free one",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       if (!ParseCount(value, 65535, p.config.port)) return Usage("invalid --port " + value);
       return std::nullopt;
     }},
    {"--host", "ADDRESS", "loopback address to listen on and accept in Host headers (default 127.0.0.1)",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       if (!kestro::sandbox::IsLoopbackHost(value))
         return Usage("--host must be a loopback address, not " + value);
       p.config.host = value;
       return std::nullopt;
     }},
    {"--api-key", "KEY", "accept only this API key (default: any non-empty key)",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       p.config.apiKey = value;
       return std::nullopt;
     }},
    {"--accounts", "MODE", "one (the default): every key shares one state; per-key: each key has its own",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       if (value != "one" && value != "per-key")
         return Usage("--accounts must be one or per-key, not " + value);
       p.config.perKeyAccounts = value == "per-key";
       return std::nullopt;
     }},
    {"--strict", nullptr, "refuse unknown request members, and senders whose domain is not verified",
     [](Parsed& p, const std::string&) -> std::optional<int> {
       p.config.api.policy.strict = true;
       return std::nullopt;
     }},
    {"--rate-limit", "N", "answer 429 past N API requests a second per key",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       int perSecond = 0;
       if (!ParseCount(value, 1000000, perSecond) || perSecond == 0)
         return Usage("--rate-limit needs a whole number of requests a second, 1 or more, not " + value);
       p.config.rateLimit = perSecond;
       return std::nullopt;
     }},
    {"--delivery-delay", "SECONDS", "sandbox time from sent to delivered at ordinary addresses (default 1)",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       int seconds = 0;
       if (!ParseCount(value, 86400 * 365, seconds))
         return Usage("--delivery-delay needs a whole number of seconds, not " + value);
       p.config.api.policy.deliveryDelayMs = seconds * 1000LL;
       return std::nullopt;
     }},
    {"--seed", "FILE", "load domains, contacts, segments, topics, properties, templates, webhooks, keys",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       p.seedFile = value;
       return std::nullopt;
     }},
    {"--data-dir", "DIR", "keep the state in DIR across restarts (default: in memory only)",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       if (value.empty()) return Usage("--data-dir needs a folder");
       p.config.api.dataDir = value;
       return std::nullopt;
     }},
    {"--latest-version", "V", "release server: answer /latest-version with V",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       p.config.latestVersion = value;
       return std::nullopt;
     }},
    {"--release-file", "PATH", "release server: serve PATH as the release files, with checksums",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       p.releaseFile = value;
       return std::nullopt;
     }},
    {"--release-dir", "DIR", "release server: serve the files of a release folder (make release)",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       p.config.releaseDir = value;
       return std::nullopt;
     }},
    {"--tls-cert", "PEM", "serve HTTPS with this certificate (with --tls-key)",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       p.config.tlsCert = value;
       return std::nullopt;
     }},
    {"--tls-key", "PEM", "the certificate's private key (with --tls-cert)",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       p.config.tlsKey = value;
       return std::nullopt;
     }},
    {"--smtp-port", "N", "also take mail over SMTP on this port (0: a free one; Linux)",
     [](Parsed& p, const std::string& value) -> std::optional<int> {
       if (!ParseCount(value, 65535, p.config.smtpPort)) return Usage("invalid --smtp-port " + value);
       return std::nullopt;
     }},
    {"--help", nullptr, "print this help and exit",
     [](Parsed&, const std::string&) -> std::optional<int> {
       std::cout << Help();
       return 0;
     },
     "-h"},
};

std::string UsageLine() {
  std::string line = "usage: kestro-sandbox";
  for (const Option& o : kOptions)
    if (std::string_view(o.name) != "--help")
      line += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
  return line;
}

std::string Help() {
  std::string text = UsageLine() +
                     "\n       kestro-sandbox exec [OPTIONS] -- COMMAND [ARGS...]\n\n"
                     "A local stand-in for the platform's API, for testing applications and kestro.\n\n"
                     "exec starts a sandbox on a free port with the options given, runs COMMAND with\n"
                     "KESTRO_SANDBOX_URL and KESTRO_API_KEY set (and KESTRO_SANDBOX_SMTP, host:port,\n"
                     "with --smtp-port), stops the sandbox when COMMAND ends and exits with its status.\n\n";
  for (const Option& o : kOptions) {
    std::string left = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
    left.resize(std::max<size_t>(left.size() + 2, 28), ' ');
    text += left + o.help + "\n";
  }
  return text;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return std::nullopt;
  return bytes.str();
}

#ifdef _WIN32

// Ctrl+C, Ctrl+Break and the console's closing arrive on a thread of the system's, which sets
// this event for the waiting thread. Installed at the very start, so that an early stop is kept
// until that thread waits.
HANDLE stopEvent = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  SetEvent(stopEvent);
  // For a closing console or an ending session the system ends the process when this returns:
  // wait instead until main has written the state and ends it.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

void CatchStopSignals() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForStopSignal() { WaitForSingleObject(stopEvent, INFINITE); }

void WakeStopWaiter(std::thread&) { SetEvent(stopEvent); }

// The console gives Ctrl+C and Ctrl+Break to the command as well: the sandbox only serves on
// until the command has ended.
void ForwardStopSignals(kestro::sandbox::ChildProcess&, const std::atomic<bool>&) { WaitForStopSignal(); }

void WakeForwarder(std::thread&) { SetEvent(stopEvent); }

#else

// Signals are taken by one waiting thread, so every thread must block them, from the very start:
// a signal that comes early then waits for that thread instead of being lost or killing the
// process before its state is written.
sigset_t stopSignals;

void CatchStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

void WaitForStopSignal() {
  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
}

void WakeStopWaiter(std::thread& waiter) { pthread_kill(waiter.native_handle(), SIGTERM); }

// Passes each SIGINT and SIGTERM on to the command, which decides when it ends; the sandbox
// stops after it. One from the terminal (Ctrl+C) reached the command too, as it reaches the whole
// foreground process group: it is not sent a second time, which many programs take for "now".
void ForwardStopSignals(kestro::sandbox::ChildProcess& child, const std::atomic<bool>& over) {
  while (true) {
    siginfo_t info{};
    if (sigwaitinfo(&stopSignals, &info) < 0) continue;
    if (over) return;
    if (info.si_code != SI_KERNEL) child.Signal(info.si_signo);
  }
}

// Ends ForwardStopSignals once `over` is set.
void WakeForwarder(std::thread& forwarder) { pthread_kill(forwarder.native_handle(), SIGTERM); }

#endif

// What the options ask for, or the exit status when they end the run here (--help: 0; a bad
// option: 2, its line printed). Reads args[begin...]; with `command`, stops at "--" or the first
// word that is no option and sets `command` to where the command starts.
std::optional<int> Configure(const std::vector<std::string>& args, size_t begin,
                             kestro::sandbox::Config& config, size_t* command = nullptr) {
  Parsed parsed{config, {}, {}};
  size_t i = begin;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (command && (arg == "--" || !arg.starts_with("-"))) break;
    std::string name = arg, value;
    bool hasValue = false;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    const Option* option = nullptr;
    for (const Option& o : kOptions)
      if (name == o.name || (o.alias && name == o.alias)) option = &o;
    if (!option) return Usage("unknown option " + arg);
    if (!option->value && hasValue) return Usage(name + " takes no value");
    if (option->value && !hasValue) {
      if (i + 1 >= args.size()) return Usage(name + " needs a value");
      value = args[++i];
    }
    if (std::optional<int> status = option->action(parsed, value)) return status;
  }
  if (command) {
    if (i < args.size() && args[i] == "--") ++i;
    if (i >= args.size())
      return Usage("exec needs a command to run: kestro-sandbox exec [options] -- COMMAND");
    *command = i;
  }
#ifdef _WIN32
  if (!config.tlsCert.empty() || !config.tlsKey.empty())
    return Usage("--tls-cert and --tls-key are not available on Windows, where the sandbox serves HTTP only");
  if (config.smtpPort >= 0) return Usage("--smtp-port is available on Linux only");
#endif
  if (config.tlsCert.empty() != config.tlsKey.empty()) return Usage("--tls-cert and --tls-key go together");
  if (!config.releaseDir.empty() && (config.latestVersion || !parsed.releaseFile.empty()))
    return Usage("--release-dir replaces --latest-version and --release-file");
  if (!parsed.releaseFile.empty()) {
    auto bytes = ReadFile(parsed.releaseFile);
    if (!bytes) return Usage("cannot read --release-file " + parsed.releaseFile);
    config.releaseBytes = std::move(*bytes);
  }
  if (!parsed.seedFile.empty()) {
    auto text = ReadFile(parsed.seedFile);
    if (!text) return Usage("cannot read --seed " + parsed.seedFile);
    config.api.seedText = std::move(*text);
    config.api.seedName = parsed.seedFile;
  }
  // The tests' short idle time of SMTP sessions, so that a silent client is seen dropped at once.
  if (const char* idle = std::getenv("KESTRO_SANDBOX_SMTP_IDLE_MS"); idle && *idle) {
    int ms = 0;
    if (ParseCount(idle, 3600000, ms) && ms > 0) config.smtpIdle = std::chrono::milliseconds(ms);
  }
  // The tests' check that every change reaches the data folder's database (store.h).
  if (const char* verify = std::getenv("KESTRO_SANDBOX_VERIFY_STORE"); verify && std::string(verify) == "1")
    config.api.verifyStore = true;
  return std::nullopt;
}

// Binds and opens the sandbox; the exit status and its line on standard error when it cannot.
std::optional<int> StartServer(kestro::sandbox::Server& server, bool tls, std::string& url) {
  url = server.Bind();
  if (url.empty()) {
    std::cerr << "kestro-sandbox: cannot listen on the requested address"
              << (tls ? " or load the --tls-cert and --tls-key files" : "") << "\n";
    return 1;
  }
  if (auto failure = server.Open()) {
    std::cerr << "kestro-sandbox: " << failure->message << "\n";
    server.Close();
    return failure->exitStatus;
  }
  return std::nullopt;
}

// kestro-sandbox exec: `args` are the words after the program's name, "exec" first.
int Exec(const std::vector<std::string>& args) {
  kestro::sandbox::Config config;
  size_t command = 0;
  if (auto status = Configure(args, 1, config, &command)) return *status;
  std::map<std::string, std::string> env;
  // The command is to reach this sandbox with a key it takes: the --api-key one, else the
  // caller's own, else a fresh one of a test's form.
  const char* callerKey = std::getenv("KESTRO_API_KEY");
  env["KESTRO_API_KEY"] = !config.apiKey.empty()            ? config.apiKey
                          : callerKey && *callerKey != '\0' ? std::string(callerKey)
                                                            : "ks_test_" + kestro::sandbox::NewSecret(24);
  const bool tls = !config.tlsCert.empty();
  kestro::sandbox::Server server(std::move(config));
  std::string url;
  // Whatever stops the sandbox before the command runs is the sandbox's failure, never the
  // command's status.
  if (StartServer(server, tls, url)) return 2;
  env["KESTRO_SANDBOX_URL"] = url;
  if (std::string smtp = server.SmtpAddress(); !smtp.empty()) env["KESTRO_SANDBOX_SMTP"] = smtp;
  bool served = true;
  std::thread serving([&] { served = server.Serve(); });  // connections made before wait for it

  kestro::sandbox::ChildProcess child;
  int status = 127;
  if (auto problem = child.Start({args.begin() + static_cast<std::ptrdiff_t>(command), args.end()}, env)) {
    std::cerr << "kestro-sandbox: cannot run " << args[command] << ": " << *problem << "\n";
  } else {
    std::atomic<bool> over{false};
    std::thread forwarder([&] { ForwardStopSignals(child, over); });
    status = child.Wait();
    over = true;
    WakeForwarder(forwarder);
    forwarder.join();
  }
  server.Stop();
  serving.join();
  server.Close();
  if (!served) std::cerr << "kestro-sandbox: the sandbox stopped serving before the command ended\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CatchStopSignals();
  if (argc > 1 && std::string_view(argv[1]) == "exec") return Exec(kestro::platform::Arguments(argc, argv));
  kestro::sandbox::Config config;
  if (auto status = Configure(std::vector<std::string>(argv + 1, argv + argc), 0, config)) return *status;

  const bool tls = !config.tlsCert.empty();
  kestro::sandbox::Server server(std::move(config));
  std::string url;
  if (auto status = StartServer(server, tls, url)) return *status;
  std::thread waiter([&] {
    WaitForStopSignal();
    server.Stop();
  });
  std::cout << url << "\nInbox: " << url << "/_sandbox/\n";
  if (std::string smtp = server.SmtpAddress(); !smtp.empty()) std::cout << "SMTP: " << smtp << "\n";
  std::cout << std::flush;
  bool served = server.Serve();
  // When serving failed on its own, wake the waiter so it can be joined.
  if (!served) WakeStopWaiter(waiter);
  waiter.join();
  server.Close();
  return served ? 0 : 1;
}
