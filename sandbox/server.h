// The sandbox's HTTP side: the API behind bearer authentication, the release server, the request
// journal and scripted faults, all on one listening socket. A request goes through the steps of
// server.cpp's pipeline, each in a server_*.cpp of its own.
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
  int port = 0;        // 0 picks a free port
  std::string apiKey;  // empty: any non-empty bearer key is accepted
  std::optional<std::string> latestVersion;
  std::optional<std::string> releaseBytes;  // the release file's contents
  std::string releaseDir;                   // when set, the release server serves this folder instead
  // PEM files; when both are set the sandbox serves HTTPS instead of HTTP.
  std::string tlsCert;
  std::string tlsKey;
  ApiOptions api;     // the platform's behaviour and where its state lives
  int rateLimit = 0;  // API requests a second per key before 429; 0: no limit
  // Each bearer key is an account of its own (--accounts per-key): its own state, clock, journal
  // and faults. Without it, or with `apiKey`, every client shares the default account.
  bool perKeyAccounts = false;
  // The SMTP listener (Linux): -1 none, 0 a free port, on `host`; a session silent this long is closed.
  int smtpPort = -1;
  std::chrono::milliseconds smtpIdle = std::chrono::seconds(60);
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
