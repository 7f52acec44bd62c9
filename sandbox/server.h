// The sandbox's HTTP side: the API behind bearer authentication, the release server, the request
// journal and scripted faults, all on one listening socket.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api.h"
#include "storage.h"

namespace kestro::sandbox {

struct Config {
  std::string host = "127.0.0.1";
  int port = 0;         // 0 picks a free port
  std::string api_key;  // empty: any non-empty bearer key is accepted
  std::optional<std::string> latest_version;
  std::optional<std::string> release_bytes;  // the release file's contents
  std::string release_dir;                   // when set, the release server serves this folder instead
  // PEM files; when both are set the sandbox serves HTTPS instead of HTTP.
  std::string tls_cert;
  std::string tls_key;
  ApiOptions api;      // the platform's behaviour and where its state lives
  int rate_limit = 0;  // API requests a second per key before 429; 0: no limit
  // Each bearer key is an account of its own (--accounts per-key): its own state, clock, journal
  // and faults. Without it, or with `api_key`, every client shares the default account.
  bool perKeyAccounts = false;
  // The SMTP listener (Linux): -1 none, 0 a free port, on `host`; a session silent this long is closed.
  int smtp_port = -1;
  std::chrono::milliseconds smtp_idle = std::chrono::seconds(60);
};

// A stand-in with no real authentication must stay on this machine.
bool IsLoopbackHost(const std::string& host);

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening; returns the base URL ("http://127.0.0.1:41234", "https://..." with TLS), or
  // empty when the address cannot be bound or the certificate and key cannot be loaded.
  // Connections made from now on wait for Serve.
  std::string Bind();
  // Where the SMTP listener Bind opened listens ("127.0.0.1:2525"); empty when there is none.
  std::string SmtpAddress() const;
  // Loads the kept or seeded state and starts the timers and deliveries; why not when the state
  // cannot be used. Call after Bind, so that download links name the real port.
  std::optional<StartFailure> Open();
  // Answers requests until Stop; false when the server could not run.
  bool Serve();
  // Callable from any thread, also before Serve started; also cuts short scripted delays.
  void Stop();
  // Stops the timers and deliveries and writes the state a last time.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::sandbox
