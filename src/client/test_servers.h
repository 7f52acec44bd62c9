// Loopback servers for the client's tests: an HTTP server that records what it
// receives, and a bare socket server for connections that go wrong.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/raw_server.h"

namespace kestro::client::testing {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  // An absent header and one sent empty both give ""; Has tells them apart.
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Each request is recorded before the handler answers it, so a test can script replies by request
// number and afterwards check what arrived through seen().
class HttpServer {
 public:
  // n counts the requests received, from 1.
  using Handler = std::function<void(const Seen&, int n, httplib::Response&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.target, req.body, req.headers};
      // httplib adds these entries to a request's headers itself; without the erase they would
      // look like headers the client sent.
      for (const char* internal : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
        seen.headers.erase(internal);
      // The number is taken under the same lock as the push, so two requests handled at once
      // cannot get the same n.
      int n;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
        n = static_cast<int>(seen_.size());
      }
      // Called with the lock released: the mutex is not recursive, and a handler that calls seen()
      // would otherwise deadlock.
      handler_(seen, n, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    server_.Patch(".*", record);
    server_.Delete(".*", record);
    // Bound before the thread starts, so port_ is final before url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the listening thread, at most about a second (500 sleeps of 2 ms).
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~HttpServer() {
    // stop() makes the listening call return; the join must come before the members used by the
    // handlers are destroyed.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace kestro::client::testing
