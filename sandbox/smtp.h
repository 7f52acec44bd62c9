// The sandbox's SMTP listener (RFC 5321, RFC 6409): what applications send over SMTP becomes an
// e-mail as POST /emails makes one, through the same code. Linux only. What it accepts and how a
// message maps onto an e-mail is in the man page, under SMTP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api.h"

namespace kestro::sandbox {

// The largest message DATA takes, as EHLO's SIZE says: the API's own body limit.
inline constexpr size_t kSmtpMaxMessage = size_t{40} << 20;
// Recipients a message may have, as the API's `to`, `cc` and `bcc` together.
inline constexpr size_t kSmtpMaxRecipients = 50;
// Sessions at once; one more is answered 421 and closed.
inline constexpr int kSmtpMaxSessions = 32;
// A command line, its CRLF included; a line of a message (RFC 5322), without it.
inline constexpr size_t kSmtpMaxCommandLine = 4096;
inline constexpr size_t kSmtpMaxTextLine = 998;

struct SmtpOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  // With a key, AUTH must give it as the password, and mail without AUTH is refused (530);
  // without one, any non-empty password is taken, and mail without AUTH too.
  std::string apiKey;
  // PEM files; when both are set STARTTLS is offered, and AUTH only after it.
  std::string tlsCert, tlsKey;
  // A session that sends nothing for this long is answered 421 and closed.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
};

// Whether an AUTH password may send mail.
bool SmtpPasswordAccepted(const SmtpOptions& options, const std::string& password);

// The account whose platform a session's mail goes to: the one its AUTH password picks, as a
// bearer key picks one for the API, and the default account for an empty key (no AUTH). nullptr,
// with why not, when no account can be had now (too many, or the sandbox stopping).
using SmtpAccounts = std::function<Api*(const std::string& key, std::string& why)>;

class SmtpServer {
 public:
  SmtpServer(SmtpOptions options, SmtpAccounts accounts);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Listens; "127.0.0.1:2525", or empty when the address cannot be bound or the certificate and
  // key cannot be loaded. Connections made from now on wait for Start.
  std::string Bind();
  // Takes connections on a thread of its own, each session on one more.
  void Start();
  // Answers 421 to every open session and closes it; returns within a second.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::sandbox
