// Sockets that never wait past a deadline or a stop. The server's connections and the webhook
// deliveries read and write through them, so that a slow peer costs its own time and nobody
// else's, and a stop is never held up by a peer that sends nothing.
#pragma once

#include <httplib.h>  // socket_t, and the system's socket headers on both systems

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace kestro::sandbox::net {

using Clock = std::chrono::steady_clock;

class Link {
 public:
  // A link that Connect will open.
  explicit Link(const std::atomic<bool>& stopping);
  // Takes over a connected socket, and closes it at the end.
  Link(socket_t sock, const std::atomic<bool>& stopping);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to the host's first address that answers; false with the reason otherwise.
  bool Connect(const std::string& host, int port, Clock::time_point deadline, std::string& error);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // The server's side of a TLS handshake; what follows is read and written through TLS.
  bool AcceptTls(SSL_CTX* context, Clock::time_point deadline);
  // The client's side, checking the certificate against the system's roots and the host's name;
  // false with the reason otherwise.
  bool ConnectTls(const std::string& host, Clock::time_point deadline, std::string& error);
#endif

  // True once there is something to read (or the peer closed); false at the deadline or a stop.
  bool WaitReadable(Clock::time_point deadline);
  bool WaitWritable(Clock::time_point deadline);
  // Some bytes (at most size); 0 when the peer closed; -1 on an error, at the deadline or a stop.
  ssize_t Read(char* data, size_t size, Clock::time_point deadline);
  // Some of the bytes; -1 as Read.
  ssize_t Write(const char* data, size_t size, Clock::time_point deadline);
  bool WriteAll(std::string_view bytes, Clock::time_point deadline);
  // Ends the sending side and reads what the peer still sends, for `wait` at most: closing a
  // socket with unread bytes resets the connection, and the peer may lose the answer it was sent.
  void Linger(Clock::duration wait);

  // Whether the last failed wait ended at its deadline (not at a stop or an error).
  bool TimedOut() const { return timedOut_; }
  socket_t Socket() const { return sock_; }

 private:
  bool Wait(short events, Clock::time_point deadline);
  ssize_t RawRead(char* data, size_t size, Clock::time_point deadline);

  socket_t sock_ = INVALID_SOCKET;
  const std::atomic<bool>& stopping_;
  bool timedOut_ = false;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  bool Handshake(int (*step)(SSL*), Clock::time_point deadline);
  SSL* ssl_ = nullptr;
#endif
};

}  // namespace kestro::sandbox::net
