// bench/sandbox's SMTP client: CONNECTIONS sessions to 127.0.0.1:PORT share COUNT messages, each
// session sending one after the other (MAIL, RCPT and DATA pipelined, then the message) as fast
// as the listener answers. Prints the messages per second and the wall time in seconds; exits 1
// when a message is not taken (250).
//
//   smtp_load PORT CONNECTIONS COUNT MESSAGE-FILE   (the file: headers and body, CRLF line ends)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "load.h"

namespace {

using bench::Connect;
using bench::SendAll;

// Reads `count` whole replies (a multi-line one counts once); the last reply's first line.
std::string Replies(int fd, std::string& buffer, int count) {
  std::string last;
  while (count > 0) {
    size_t end = buffer.find("\r\n");
    if (end == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    if (line.size() > 3 && line[3] == '-') continue;
    last = line;
    --count;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: smtp_load PORT CONNECTIONS COUNT MESSAGE-FILE\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), connections = std::atoi(argv[2]), count = std::atoi(argv[3]);
  std::ifstream in(argv[4], std::ios::binary);
  const std::string message(std::istreambuf_iterator<char>(in), {});
  const std::string envelope = "MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nDATA\r\n";

  std::atomic<int> next = 0, failed = 0;
  bench::TimedRun(connections, count, next, [&] {
    int fd = Connect(port);
    std::string buffer;
    bool ok = fd >= 0 && Replies(fd, buffer, 1).starts_with("220") && SendAll(fd, "EHLO bench\r\n") &&
              Replies(fd, buffer, 1).starts_with("250");
    while (next++ < count) {
      std::string reply;
      if (ok && SendAll(fd, envelope) && Replies(fd, buffer, 3).starts_with("354") &&
          SendAll(fd, message + ".\r\n"))
        reply = Replies(fd, buffer, 1);
      if (!reply.starts_with("250") && failed++ == 0) std::fprintf(stderr, "smtp_load: %s\n", reply.c_str());
    }
    if (fd >= 0) {
      SendAll(fd, "QUIT\r\n");
      ::close(fd);
    }
  });
  return failed ? 1 : 0;
}
