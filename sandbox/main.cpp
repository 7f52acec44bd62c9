// kestro-sandbox: a local stand-in for the platform's REST API and the release server, for the
// end-to-end tests and for trying the CLI offline.
//
//   kestro-sandbox [--port N] [--host 127.0.0.1] [--api-key KEY] [--latest-version V] [--release-file PATH]
//                  [--release-dir DIR] [--tls-cert PEM --tls-key PEM]
//
// It listens on a loopback address (port 0, the default, picks a free port), prints its base URL
// ("http://127.0.0.1:41234") as one line on standard output once it accepts connections, and serves
// until SIGINT or SIGTERM. Point the CLI at it:
//
//   kestro --base-url http://127.0.0.1:41234 --api-key ks_test domains list
//
// With --tls-cert and --tls-key (PEM files, both or neither) it serves HTTPS with that certificate
// and prints an "https://" base URL; the benchmarks use it to time a handshake against a local CA.
//
// The API keeps everything in memory and forgets it on exit. Any non-empty bearer key is accepted,
// or only KEY when --api-key is given (missing key: 401, other key: 403). One received e-mail with
// an attachment is there from the start.
//
// Release server (no authentication): GET /latest-version answers {"version":"V"} (404 without
// --latest-version); GET /cli-linux-x64 and /cli-windows-x64.exe serve the bytes of PATH, and the
// same names followed by ".sha256" serve "<hex sha256>  <name>\n".
//
// With --release-dir DIR (a folder as `make release` writes it, instead of --latest-version and
// --release-file), GET /latest-version and GET of each release file name, alone or followed by
// ".sha256" or ".minisig", serve the file of that name in DIR (404 when it is not there), read
// afresh at every request.
//
// Test controls (never journaled, never faulted):
//   GET    /_sandbox/requests  every other request so far: [{"method","path","query","headers","body"}]
//                              with the path and query as sent (still percent-encoded)
//   DELETE /_sandbox/requests  forget them
//   POST   /_sandbox/faults    queue scripted answers for the next requests, in order:
//                              [{"status":503,"headers":{"Retry-After":"1"},"body":"...","delay_ms":0},
//                               {"drop":true}, {"delay_ms":3000}]
//                              "drop" closes the connection without an answer; a fault without
//                              "status" only delays the normal answer
//   DELETE /_sandbox/faults    forget queued faults
//
// Bad options print one line on standard error and exit with status 2.

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "server.h"

namespace {

constexpr const char* kUsage =
    "usage: kestro-sandbox [--port N] [--host 127.0.0.1] [--api-key KEY] [--latest-version V] "
    "[--release-file PATH] [--release-dir DIR] [--tls-cert PEM --tls-key PEM]";

int Usage(const std::string& problem) {
  std::cerr << "kestro-sandbox: " << problem << " (" << kUsage << ")\n";
  return 2;
}

bool ParsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(text);
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  kestro::sandbox::Config config;
  std::string release_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n";
      return 0;
    }
    std::string name = arg, value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name != "--port" && name != "--host" && name != "--api-key" && name != "--latest-version" &&
        name != "--release-file" && name != "--release-dir" && name != "--tls-cert" && name != "--tls-key")
      return Usage("unknown option " + arg);
    if (!has_value) {
      if (i + 1 >= argc) return Usage(name + " needs a value");
      value = argv[++i];
    }
    if (name == "--port") {
      if (!ParsePort(value, config.port)) return Usage("invalid --port " + value);
    } else if (name == "--host") {
      if (!kestro::sandbox::IsLoopbackHost(value))
        return Usage("--host must be a loopback address, not " + value);
      config.host = value;
    } else if (name == "--api-key") {
      config.api_key = value;
    } else if (name == "--latest-version") {
      config.latest_version = value;
    } else if (name == "--release-dir") {
      config.release_dir = value;
    } else if (name == "--tls-cert") {
      config.tls_cert = value;
    } else if (name == "--tls-key") {
      config.tls_key = value;
    } else {
      release_file = value;
    }
  }
  if (config.tls_cert.empty() != config.tls_key.empty()) return Usage("--tls-cert and --tls-key go together");
  if (!config.release_dir.empty() && (config.latest_version || !release_file.empty()))
    return Usage("--release-dir replaces --latest-version and --release-file");
  if (!release_file.empty()) {
    std::ifstream in(release_file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return Usage("cannot read --release-file " + release_file);
    config.release_bytes = bytes.str();
  }

  // Signals are taken by one waiting thread, so every server thread must block them first.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const bool tls = !config.tls_cert.empty();
  kestro::sandbox::Server server(std::move(config));
  std::string url = server.Bind();
  if (url.empty()) {
    std::cerr << "kestro-sandbox: cannot listen on the requested address"
              << (tls ? " or load the --tls-cert and --tls-key files" : "") << "\n";
    return 1;
  }
  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.Stop();
  });
  std::cout << url << std::endl;
  bool served = server.Serve();
  // When serving failed on its own, wake the waiter so it can be joined.
  if (!served) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return served ? 0 : 1;
}
