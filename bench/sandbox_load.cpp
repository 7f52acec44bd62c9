// A small load client for bench/sandbox: CONNECTIONS kept-alive HTTP/1.1 connections to
// 127.0.0.1:PORT share COUNT requests and send them as fast as the sandbox answers. Prints the
// requests per second and the wall time in seconds; exits 1 when an answer is not a 2xx.
//
//   sandbox_load PORT CONNECTIONS COUNT METHOD PATH [BODY-FILE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "load.h"

namespace {

using bench::Connect;
using bench::SendAll;

// The status of one answer, read whole (Content-Length bodies only, as the sandbox sends); 0 when
// the connection failed.
int Exchange(int fd, const std::string& request, std::string& buffer) {
  if (!SendAll(fd, request)) return 0;
  buffer.clear();
  char chunk[65536];
  size_t headerEnd = std::string::npos, total = 0;
  while (true) {
    if (headerEnd == std::string::npos) {
      headerEnd = buffer.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        size_t at = buffer.find("Content-Length:");
        if (at == std::string::npos || at > headerEnd) at = buffer.find("content-length:");
        size_t length = at == std::string::npos || at > headerEnd
                            ? 0
                            : std::strtoul(buffer.c_str() + at + 15, nullptr, 10);
        total = headerEnd + 4 + length;
      }
    }
    if (headerEnd != std::string::npos && buffer.size() >= total) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return std::atoi(buffer.c_str() + 9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: sandbox_load PORT CONNECTIONS COUNT METHOD PATH [BODY-FILE]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), connections = std::atoi(argv[2]), count = std::atoi(argv[3]);
  const std::string method = argv[4], path = argv[5];
  std::string body;
  if (argc > 6) {
    std::ifstream in(argv[6], std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer ks_bench\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;

  std::atomic<int> next = 0, failed = 0;
  bench::TimedRun(connections, count, next, [&] {
    int fd = Connect(port);
    std::string buffer;
    while (next++ < count) {
      int status = fd < 0 ? 0 : Exchange(fd, request, buffer);
      if (status == 0) {  // the server closed a kept-alive connection: once more on a new one
        if (fd >= 0) ::close(fd);
        fd = Connect(port);
        status = fd < 0 ? 0 : Exchange(fd, request, buffer);
      }
      if (status < 200 || status > 299) {
        if (failed++ == 0)
          std::fprintf(stderr, "sandbox_load: %s %s: %.300s\n", method.c_str(), path.c_str(), buffer.c_str());
      }
    }
    if (fd >= 0) ::close(fd);
  });
  return failed ? 1 : 0;
}
