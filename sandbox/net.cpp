/*
 * Runs sockets in non-blocking mode and turns a call that would block into a wait with an end.
 * Reads, writes and TLS handshakes try the operation first; when it cannot go on yet, Wait polls
 * in short slices until the socket is ready, the deadline passes or the shared stop flag is set.
 * While ssl_ is null, bytes go straight to the socket; once AcceptTls or ConnectTls has set it,
 * Read and Write go through OpenSSL. So the socket must be connected before a handshake, and the
 * handshake done before data is exchanged. The two platform blocks give the rest of the code one
 * set of helper names.
 */
#include "net.h"

#ifndef _WIN32
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kestro::sandbox::net {

namespace {

// A wait looks at the stop flag this often: a stop ends every wait within this time.
constexpr auto kSlice = std::chrono::milliseconds(100);

#ifdef _WIN32

int LastError() { return WSAGetLastError(); }
bool Retry(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
bool Connecting(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
int PollOne(pollfd& p, int ms) { return WSAPoll(&p, 1, ms); }
void CloseSocket(socket_t sock) { closesocket(sock); }
void ShutdownBoth(socket_t sock) { shutdown(sock, SD_BOTH); }
void ShutdownSend(socket_t sock) { shutdown(sock, SD_SEND); }
bool SetNonBlocking(socket_t sock) {
  u_long on = 1;
  return ioctlsocket(sock, FIONBIO, &on) == 0;
}
// Winsock takes the length as an int, so a larger size is cut to INT_MAX. Callers already accept a
// short count.
ssize_t Recv(socket_t sock, char* data, size_t size) {
  return recv(sock, data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}
ssize_t Send(socket_t sock, const char* data, size_t size) {
  return send(sock, data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}

#else

int LastError() { return errno; }
bool Retry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
// EINTR counts as under way because an interrupted connect goes on in the background, and its
// result is then read from the socket.
bool Connecting(int error) { return error == EINPROGRESS || error == EINTR; }
int PollOne(pollfd& p, int ms) { return poll(&p, 1, ms); }
void CloseSocket(socket_t sock) { close(sock); }
void ShutdownBoth(socket_t sock) { shutdown(sock, SHUT_RDWR); }
void ShutdownSend(socket_t sock) { shutdown(sock, SHUT_WR); }
bool SetNonBlocking(socket_t sock) {
  int flags = fcntl(sock, F_GETFL);
  return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}
ssize_t Recv(socket_t sock, char* data, size_t size) { return recv(sock, data, size, 0); }
// Without MSG_NOSIGNAL, writing to a connection the peer has closed raises SIGPIPE, which ends the
// process by default. With it the call just fails with an error.
ssize_t Send(socket_t sock, const char* data, size_t size) { return send(sock, data, size, MSG_NOSIGNAL); }

#endif

// Returns 0 for no pending error. A failed query gives -1, so that Connect, which tests for
// non-zero, gives up on the socket.
int SocketError(socket_t sock) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) return -1;
  return error;
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT

// One context for every delivery over TLS: the system's roots, the peer always checked.
SSL_CTX* ClientContext() {
  // The initializer runs once even when several threads arrive together. If the context cannot be
  // made, null is kept for the rest of the process and ConnectTls fails on each call.
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made) {
      SSL_CTX_set_default_verify_paths(made);
      SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    }
    return made;
  }();
  return context;
}

bool IsAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

#endif

}  // namespace

// Only a reference to the flag is kept, so the flag must outlive the link.
Link::Link(const std::atomic<bool>& stopping) : stopping_(stopping) {}

Link::Link(socket_t sock, const std::atomic<bool>& stopping) : sock_(sock), stopping_(stopping) {
  SetNonBlocking(sock_);
}

// TLS goes first because SSL_shutdown still needs an open socket to send its closing alert.
// SSL_set_fd does not hand the socket over to OpenSSL, so it is closed here separately. A link
// that never connected holds INVALID_SOCKET and has nothing to close.
Link::~Link() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (ssl_) {
    SSL_shutdown(ssl_);  // one try: a peer that does not read is not waited for
    SSL_free(ssl_);
  }
#endif
  if (sock_ == INVALID_SOCKET) return;
  ShutdownBoth(sock_);
  CloseSocket(sock_);
}

// True means the socket is ready or has an error or hang-up to report, which the caller's next
// call on it brings out. False has three causes: the deadline, a stop or a failed poll; only the
// first sets timedOut_. With 250 ms left and nothing arriving, the polls last about 100, 100 and
// 50 ms.
bool Link::Wait(short events, Clock::time_point deadline) {
  timedOut_ = false;
  while (!stopping_) {
    // Rounded up, so that a last fraction of a millisecond is still polled for as 1 ms and not
    // taken as the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut_ = true;
      return false;
    }
    pollfd p{};
    p.fd = sock_;
    p.events = events;
    int ready = PollOne(p, static_cast<int>(std::min<long long>(left, kSlice.count())));
    if (ready > 0) return true;
    if (ready < 0 && !Retry(LastError())) return false;
  }
  return false;
}

// Tries the resolved addresses in order, all against the one deadline: a slow first address leaves
// less time for the next. On success sock_ stays open and non-blocking.
bool Link::Connect(const std::string& host, int port, Clock::time_point deadline, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    error = "Could not establish connection";
    return false;
  }
  for (addrinfo* at = found; at && !stopping_; at = at->ai_next) {
    sock_ = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (sock_ == INVALID_SOCKET) continue;
    if (SetNonBlocking(sock_) && (connect(sock_, at->ai_addr, static_cast<socklen_t>(at->ai_addrlen)) == 0 ||
                                  Connecting(LastError()))) {
      // Some systems' poll never reports a refused connection (older Windows): the socket's own
      // error is asked after every slice.
      while (true) {
        bool ready = Wait(POLLOUT, std::min(deadline, Clock::now() + kSlice));
        // Asked even after a wait that ended with nothing ready. A socket also becomes writable
        // when its connection fails, so writable counts as connected only with status 0.
        int status = SocketError(sock_);
        if (ready && status == 0) {
          freeaddrinfo(found);
          return true;
        }
        if (status != 0 || stopping_ || Clock::now() >= deadline) break;
      }
    }
    CloseSocket(sock_);
    // Reset so that the destructor does not close the same descriptor a second time.
    sock_ = INVALID_SOCKET;
    if (Clock::now() >= deadline) break;
  }
  freeaddrinfo(found);
  // Worked out again from the clock, since each slice that ran out above has set timedOut_
  // although the real deadline may be far off.
  timedOut_ = Clock::now() >= deadline;
  error = timedOut_ ? "Connection timed out" : "Could not establish connection";
  return false;
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT

// Repeats SSL_accept or SSL_connect until it reports 1. Either side of a handshake both sends and
// receives, so OpenSSL's answer, not the caller, decides which direction to wait for.
bool Link::Handshake(int (*step)(SSL*), Clock::time_point deadline) {
  while (!stopping_) {
    int done = step(ssl_);
    if (done == 1) return true;
    int error = SSL_get_error(ssl_, done);
    if (error == SSL_ERROR_WANT_READ) {
      if (!Wait(POLLIN, deadline)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!Wait(POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return false;
}

bool Link::AcceptTls(SSL_CTX* context, Clock::time_point deadline) {
  ssl_ = SSL_new(context);
  return ssl_ && SSL_set_fd(ssl_, static_cast<int>(sock_)) == 1 && Handshake(SSL_accept, deadline);
}

// The expected name or address is set before the handshake, because the certificate is checked
// against it during the handshake. If setting it fails, no handshake is tried.
bool Link::ConnectTls(const std::string& host, Clock::time_point deadline, std::string& error) {
  SSL_CTX* context = ClientContext();
  ssl_ = context ? SSL_new(context) : nullptr;
  bool named = ssl_ && SSL_set_fd(ssl_, static_cast<int>(sock_)) == 1;
  if (named && IsAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
  } else if (named) {
    // The first call tells the server which host is wanted, so it can pick its certificate; the
    // second makes the check compare that certificate with the host. An address takes the other
    // branch, as the server name extension carries host names only.
    named = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1;
  }
  if (named && Handshake(SSL_connect, deadline)) return true;
  // The deadline is looked at first, then the certificate's result; a refusal of the protocol or a
  // dropped connection falls to the last message.
  if (timedOut_)
    error = "Connection timed out";
  else if (ssl_ && SSL_get_verify_result(ssl_) != X509_V_OK)
    error = "SSL server verification failed";
  else
    error = "SSL connection failed";
  return false;
}

#endif

bool Link::WaitReadable(Clock::time_point deadline) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // OpenSSL may already hold decrypted bytes from a record it has read. The socket then shows
  // nothing to read, and polling it could wait for data that is already here.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
#endif
  return Wait(POLLIN, deadline);
}

bool Link::WaitWritable(Clock::time_point deadline) { return Wait(POLLOUT, deadline); }

// Receives first and waits only when nothing is there, so bytes that have already arrived are
// returned even if the deadline has passed.
ssize_t Link::RawRead(char* data, size_t size, Clock::time_point deadline) {
  while (true) {
    ssize_t n = Recv(sock_, data, size);
    if (n >= 0) return n;
    if (!Retry(LastError()) || !Wait(POLLIN, deadline)) return -1;
  }
}

ssize_t Link::Read(char* data, size_t size, Clock::time_point deadline) {
  timedOut_ = false;
  // A peer that sends without pause must not keep a stopping sandbox reading.
  if (stopping_) return -1;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (ssl_) {
    while (true) {
      int n = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return n;
      int error = SSL_get_error(ssl_, n);
      // The peer ended TLS with its closing alert, which is reported as a plain socket's end of
      // stream is: 0.
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      bool waited = error == SSL_ERROR_WANT_READ    ? Wait(POLLIN, deadline)
                    : error == SSL_ERROR_WANT_WRITE ? Wait(POLLOUT, deadline)
                                                    : false;
      if (!waited) return -1;
    }
  }
#endif
  return RawRead(data, size, deadline);
}

ssize_t Link::Write(const char* data, size_t size, Clock::time_point deadline) {
  timedOut_ = false;
  if (stopping_) return -1;
  while (true) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (ssl_) {
      // After a want-read or want-write answer OpenSSL expects the same write again, so the loop
      // repeats it with data and size unchanged. A write can need incoming data too, hence the
      // wait for POLLIN.
      int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return n;
      int error = SSL_get_error(ssl_, n);
      bool waited = error == SSL_ERROR_WANT_READ    ? Wait(POLLIN, deadline)
                    : error == SSL_ERROR_WANT_WRITE ? Wait(POLLOUT, deadline)
                                                    : false;
      if (!waited) return -1;
      continue;
    }
#endif
    ssize_t n = Send(sock_, data, size);
    if (n >= 0) return n;
    if (!Retry(LastError()) || !Wait(POLLOUT, deadline)) return -1;
  }
}

// False may come after part of the bytes has gone out, so the caller cannot simply send them
// again. Empty input succeeds without touching the socket, and a count of 0 is a failure, which
// keeps the loop from spinning.
bool Link::WriteAll(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = Write(bytes.data(), bytes.size(), deadline);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Link::Linger(Clock::duration wait) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // Has to come before the sending side is shut, or the TLS closing alert could no longer be sent.
  if (ssl_) SSL_shutdown(ssl_);
#endif
  ShutdownSend(sock_);
  // Whatever still comes is not looked at (over TLS it is records that are never decrypted).
  char discard[16384];
  Clock::time_point until = Clock::now() + wait;
  while (!stopping_ && RawRead(discard, sizeof discard, until) > 0) {
  }
}

}  // namespace kestro::sandbox::net
