// What bench/sandbox's load clients share: a loopback connection, a whole send, and the timed run
// of CONNECTIONS threads that share COUNT units of work.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A connection to 127.0.0.1:PORT, or -1 when it is refused or cannot be made within 5 seconds.
// The sandbox's server keeps 5 connections waiting to be accepted and ends a kept-alive connection
// after 5 requests, so on a busy machine a reconnection can find that queue full and its SYN is
// dropped; the kernel would send it again only after a second, and a timed round would measure
// that second rather than the server. A connection not made within 10 ms is tried again at once
// on a new socket.
inline int Connect(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) {
        ::close(fd);
        return -1;
      }
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, 10) != 1) {
        ::close(fd);
        continue;
      }
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        ::close(fd);
        return -1;
      }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return -1;
}

inline bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Runs `connection` on `connections` threads at once, each taking units of work while
// `next++ < count`; prints the units a second and the wall time in seconds, as bench/sandbox reads.
template <typename Connection>
void TimedRun(int connections, int count, std::atomic<int>& next, Connection connection) {
  next = 0;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) threads.emplace_back(connection);
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f %.4f\n", count / seconds, seconds);
}

}  // namespace bench
