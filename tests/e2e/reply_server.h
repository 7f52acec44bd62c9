// Servers for what a real HTTP server would not send: each request's head is read and answered
// with whatever bytes a test needs.
#pragma once

#include <functional>
#include <string>

#include "client/raw_server.h"

namespace kestro::e2e {

// A server on 127.0.0.1 that answers every request with the bytes `reply` gives.
class RawServer : public client::testing::RawServer {
 public:
  explicit RawServer(std::function<std::string()> reply)
      : client::testing::RawServer(Replying(std::move(reply))) {}
};

// A whole HTTP/1.1 answer with a JSON body and its Content-Length.
inline std::string Answer(int status, const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") +
         "\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace kestro::e2e
