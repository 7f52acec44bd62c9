#include "connections.h"

#ifndef _WIN32
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "net.h"

namespace kestro::sandbox {

namespace {

using net::Clock;

// No single read or write of a request waits longer than this (httplib's own default).
constexpr auto kPause = std::chrono::seconds(5);
// How long a connection whose request was not read whole takes in what is still coming before it
// closes, so that the client can read its answer first.
constexpr auto kLinger = std::chrono::seconds(1);
// Raw bytes of a body on the wire: its framing and compression stay far below, while a body that
// nothing else bounds (a method httplib reads without a handler) still ends.
constexpr std::size_t kMaxBodyWireBytes = 2 * kMaxBodyBytes;

void AddressOf(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(sock, raw, &size) : getsockname(sock, raw, &size)) != 0) return;
  char host[NI_MAXHOST];
  if (getnameinfo(raw, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) ip = host;
  if (address.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(raw)->sin_port);
  if (address.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(raw)->sin6_port);
}

// One connection's requests as httplib reads them: the head against its deadline and size, then
// the body against its own, each read waiting kPause at most.
class RequestStream final : public httplib::Stream {
 public:
  explicit RequestStream(net::Link& link) : link_(link) {}

  // Whether the next request begins before `until`.
  bool WaitForRequest(Clock::time_point until) { return held_ < filled_ || link_.WaitReadable(until); }

  void BeginHead() {
    deadline_ = Clock::now() + kHeadTime;
    budget_ = kMaxHeadBytes;
    body_ = false;
    unframed_ = false;
    problem_ = ReadProblem::kNone;
  }

  void BeginBody(const httplib::Request& req) {
    std::size_t declared = kMaxBodyBytes;
    if (req.has_header("Content-Length")) {
      unsigned long long length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      declared = static_cast<std::size_t>(std::min<unsigned long long>(length, kMaxBodyBytes + 1));
    }
    deadline_ = Clock::now() + kBodyTime + std::chrono::seconds(std::min(declared, kMaxBodyBytes) >> 20);
    // A body declared too large is refused before any of it is read.
    budget_ = declared > kMaxBodyBytes ? 0 : kMaxBodyWireBytes;
    body_ = true;
    // A request that declares neither has no body; httplib would wait for one until the client
    // closes the connection.
    unframed_ = !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
  }

  ReadProblem Problem() const { return problem_; }
  void CloseAfterAnswer() { closeAfter_ = true; }
  bool MustClose() const { return closeAfter_ || problem_ != ReadProblem::kNone; }

  bool is_readable() const override { return held_ < filled_ || link_.WaitReadable(ReadUntil()); }
  bool is_writable() const override { return link_.WaitWritable(Clock::now() + kPause); }

  ssize_t read(char* ptr, size_t size) override {
    if (body_ && unframed_) return 0;
    if (budget_ == 0) {
      problem_ = body_ ? ReadProblem::kBodyTooLarge : ReadProblem::kHeadTooLarge;
      return -1;
    }
    if (held_ == filled_) {
      ssize_t n = link_.Read(buffer_.data(), buffer_.size(), ReadUntil());
      if (n <= 0) {
        if (link_.TimedOut()) problem_ = ReadProblem::kTooSlow;
        return n;
      }
      held_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min({size, filled_ - held_, budget_});
    std::memcpy(ptr, buffer_.data() + held_, n);
    held_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    return link_.Write(ptr, size, Clock::now() + kPause);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(link_.Socket(), true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(link_.Socket(), false, ip, port);
  }
  socket_t socket() const override { return link_.Socket(); }

 private:
  Clock::time_point ReadUntil() const { return std::min(deadline_, Clock::now() + kPause); }

  net::Link& link_;
  // Bytes read ahead, so that httplib's line reader, which asks for one byte at a time, costs
  // one system call per buffer and not per byte.
  std::array<char, 4096> buffer_{};
  std::size_t held_ = 0, filled_ = 0;
  Clock::time_point deadline_;
  std::size_t budget_ = 0;  // bytes the request may still hand to httplib in its current part
  bool body_ = false;
  bool unframed_ = false;
  bool closeAfter_ = false;
  ReadProblem problem_ = ReadProblem::kNone;
};

thread_local RequestStream* current = nullptr;

// httplib's server (or its HTTPS server) with its connections read through RequestStream. httplib
// itself waits for each read with no deadline for a whole head or body, and its stop waits for
// every worker to finish the request it is reading, whatever the client does.
// The socket a server listens on, as its options saw it made.
class Listening {
 public:
  virtual ~Listening() = default;
  socket_t listening = INVALID_SOCKET;
};

template <typename Base>
class GuardedServer final : public Base, public Listening {
 public:
  template <typename... Args>
  explicit GuardedServer(const std::atomic<bool>& stopping, Args&&... args)
      : Base(std::forward<Args>(args)...), stopping_(stopping) {
    this->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    this->set_payload_max_length(kMaxBodyBytes);
    this->set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      listening = sock;  // the last one made is the one bound: an address that failed closes its own
    });
  }

 private:
  // The same loop as httplib's own: up to keep_alive_max_count_ requests, each begun within
  // keep_alive_timeout_sec_ of the last.
  bool process_and_close_socket(socket_t sock) override {
    net::Link link(sock, stopping_);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) {
      if (!link.AcceptTls(this->ssl_context(), Clock::now() + kHeadTime)) return false;
    }
#endif
    RequestStream stream(link);
    current = &stream;
    bool ok = false;
    for (std::size_t left = this->keep_alive_max_count_; left > 0 && !stopping_; --left) {
      if (!stream.WaitForRequest(Clock::now() + std::chrono::seconds(this->keep_alive_timeout_sec_))) break;
      stream.BeginHead();
      bool closed = false;
      ok = this->process_request(stream, left == 1, closed,
                                 [&stream](httplib::Request& req) { stream.BeginBody(req); });
      if (!ok || closed || stream.MustClose()) break;
    }
    if (stream.MustClose()) link.Linger(kLinger);
    current = nullptr;
    return ok;
  }

  const std::atomic<bool>& stopping_;
};

}  // namespace

std::unique_ptr<httplib::Server> MakeHttpServer(const std::string& cert, const std::string& key,
                                                const std::atomic<bool>& stopping) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (!cert.empty())
    return std::make_unique<GuardedServer<httplib::SSLServer>>(stopping, cert.c_str(), key.c_str());
#else
  (void)cert;
  (void)key;
#endif
  return std::make_unique<GuardedServer<httplib::Server>>(stopping);
}

void WidenListenQueue(httplib::Server& server) {
#ifndef _WIN32
  // Listening again on a listening socket sets its queue's length (Linux's listen(2)).
  if (auto* known = dynamic_cast<Listening*>(&server); known && known->listening != INVALID_SOCKET)
    ::listen(known->listening, kListenQueue);
#else
  (void)server;
#endif
}

ReadProblem CurrentReadProblem() { return current ? current->Problem() : ReadProblem::kNone; }

void CloseAfterAnswer() {
  if (current) current->CloseAfterAnswer();
}

bool ClosingAfterAnswer() { return current && current->MustClose(); }

}  // namespace kestro::sandbox
