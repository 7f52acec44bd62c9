#include "server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "connections.h"
#include "server_accounts.h"
#include "server_auth.h"
#include "server_control.h"
#include "server_faults.h"
#include "server_host.h"
#include "server_journal.h"
#include "server_rate.h"
#include "server_release.h"
#include "server_request.h"
#ifndef _WIN32
#include "smtp.h"
#endif

namespace kestro::sandbox {

// The order of the steps a request goes through, and what they share. Each step is a file of its
// own (server_*.cpp); the threads that run them are httplib's workers, one a request.
struct Server::Impl {
  Config config;
  std::atomic<bool> halting{false};  // ends every connection's waits at once
  std::unique_ptr<httplib::Server> server;
  httplib::Server& http;
  std::atomic<bool> served{false};

  // Its mutex is taken before mu, never while holding it.
  Accounts accounts;

  std::mutex mu;  // guards every account's journal and faults, the rate limit's windows, and what follows
  bool stopping = false;
  std::condition_variable stopSignal;
  RateLimit rate;
  const ReleaseServer release;
#ifndef _WIN32
  std::unique_ptr<SmtpServer> smtp;
#endif
  std::string smtpAddress;

  explicit Impl(Config c)
      : config(std::move(c)),
        server(MakeHttpServer(config.tlsCert, config.tlsKey, halting)),
        http(*server),
        accounts(config),
        rate(config.rateLimit, mu),
        release(config) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, req.body, res);
    };
    // httplib hands every POST, PUT, PATCH and DELETE to these, which read the body themselves.
    auto reading = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
      std::string body;
      if (ReadBody(req, res, reader, body)) Dispatch(req, body, res);
    };
    // Every path and method lands in Dispatch; "[\s\S]" also matches a decoded line break.
    const char* all = R"([\s\S]*)";
    http.Get(all, handler)
        .Post(all, reading)
        .Put(all, reading)
        .Patch(all, reading)
        .Delete(all, reading)
        .Options(all, handler);
    // A request that reached a handler has its path matched, and keeps its answer as made there,
    // even a scripted fault's empty body; httplib's own refusals get the API's error shape.
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
          if (req.matches.empty() && res.body.empty()) RefusalAnswer(res);
          return httplib::Server::HandlerResponse::Unhandled;
        }));
    http.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      // Answers made outside the API (the journal, faults, refusals, httplib's own) carry the
      // change counter too; the API's carry the one they were made at.
      if (!res.has_header(kChangeHeader))
        res.set_header(kChangeHeader, std::to_string(accounts.Primary().api.Changes()));
      // Every answer, httplib's own included, is to be taken as the type it names.
      if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
      // A connection whose request was not read whole closes after the answer, which says so.
      if (ClosingAfterAnswer() && !res.has_header("Connection")) {
        res.headers.erase("Keep-Alive");
        res.set_header("Connection", "close");
      }
    });
    // The last net under every handler: whatever escapes them is answered in the API's error shape
    // and told to standard error, never with httplib's default EXCEPTION_WHAT header, which
    // would carry the exception's text, and the client's, to the client.
    http.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (...) {
            ReportInternalError(req.method + " " + req.path);
          }
          res.headers.clear();
          Answer(res, 500, ErrorBody(500, "internal_error", kInternalErrorMessage));
        });
    http.set_keep_alive_timeout(1);
    // An answer goes out in several writes (over TLS, one record each); with Nagle's rule on, the
    // later ones wait for the client's delayed acknowledgement, 40 ms on Linux, on every request.
    http.set_tcp_nodelay(true);
  }

  // The pipeline: the Host check and the account, then for a /_sandbox/ route the control step,
  // for any other the journal, faults, release server, keys, rate limit and the API.
  void Dispatch(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    std::string_view target = req.target;
    size_t mark = target.find('?');
    std::string path(target.substr(0, mark));
    std::string query(mark == std::string_view::npos ? "" : target.substr(mark + 1));
    if (auto refusal = RefuseHost(req.get_header_value("Host"), config.host))
      return Answer(res, 403, *refusal);
    const bool control = path == "/_sandbox" || path.starts_with("/_sandbox/");
    std::map<std::string, std::string> params = Query(query);
    Account* account = accounts.Of(req, control, params, res);
    if (!account) return;
    if (control) {
      ServerCall call{req, body, path, res, *account, accounts, mu};
      AnswerControl(call, params, !config.tlsCert.empty());
    } else {
      Serve(*account, req, body, path, query, res);
    }
    // Answers made outside the account's API (its journal, its faults, a refusal) carry its
    // counter; the API's carry the one they were made at.
    if (!res.has_header(kChangeHeader)) res.set_header(kChangeHeader, std::to_string(account->api.Changes()));
  }

  // A request that is no /_sandbox/ route, through the rest of the steps in order; each may
  // answer it, which ends it there.
  void Serve(Account& account, const httplib::Request& req, const std::string& body, const std::string& path,
             const std::string& query, httplib::Response& res) {
    const std::uint64_t entry = Record(account, req, body, path, query);
    if (std::optional<Fault> fault = NextFault(account, req.method, path)) {
      if (fault->delayMs > 0) Pause(fault->delayMs);
      if (AnswerFault(*fault, req, res)) return;
    }
    if (req.method == "GET" && release.Serve(path, res)) return;
    if (!Authorized(req, res, config.apiKey)) return;
    if (!rate.Within(req, res)) return;
    AnswerApi(account, req, body, path, query, entry, res);
  }

  // The last step: the account's API, whose warning the journal's entry `entry` keeps.
  void AnswerApi(Account& account, const httplib::Request& req, const std::string& body,
                 const std::string& path, const std::string& query, std::uint64_t entry,
                 httplib::Response& res) {
    ApiRequest request{req.method, Segments(path), Query(query), body,
                       req.get_header_value("Idempotency-Key")};
    ApiAnswer answer = account.api.Handle(request);
    if (answer.status / 100 == 2 && request.method == "POST" && request.segments.size() == 1 &&
        request.segments[0] == "api-keys")
      accounts.BindKey(account, answer.body);
    for (const auto& [name, value] : answer.headers) {
      res.set_header(name, value);
      if (name == kWarningHeader) {
        std::lock_guard lock(mu);
        account.journal.NoteWarning(entry, value);
      }
    }
    Answer(res, answer.status, answer.body);
  }

  std::uint64_t Record(Account& account, const httplib::Request& req, const std::string& body,
                       const std::string& path, const std::string& query) {
    json entry = JournalEntry(req, body, path, query, config.apiKey);
    std::lock_guard lock(mu);
    return account.journal.Add(std::move(entry));
  }

  std::optional<Fault> NextFault(Account& account, const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    return account.faults.Next(method, path);
  }

  void Pause(int ms) {
    std::unique_lock lock(mu);
    stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }
};

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Server::~Server() = default;

std::string Server::Bind() {
  const Config& c = impl_->config;
  if (!impl_->http.is_valid()) return "";
  int port = c.port;
  if (port == 0)
    port = impl_->http.bind_to_any_port(c.host);
  else if (!impl_->http.bind_to_port(c.host, port))
    port = -1;
  if (port <= 0) return "";
  WidenListenQueue(impl_->http);
  std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  std::string url = (c.tlsCert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port);
  impl_->accounts.SetBaseUrl(url);
#ifndef _WIN32
  if (c.smtpPort >= 0) {
    // A session's AUTH password is a key as the API takes it, and picks its account the same way.
    Impl* m = impl_.get();
    impl_->smtp = std::make_unique<SmtpServer>(
        SmtpOptions{c.host, c.smtpPort, c.apiKey, c.tlsCert, c.tlsKey, c.smtpIdle},
        [m](const std::string& key, std::string& why) -> Api* {
          AccountRefusal refused;
          Account* account = m->accounts.ForKey(key, refused);
          if (!account) why = refused.message;
          return account ? &account->api : nullptr;
        });
    impl_->smtpAddress = impl_->smtp->Bind();
    if (impl_->smtpAddress.empty()) return "";
  }
#endif
  return url;
}

std::string Server::SmtpAddress() const { return impl_->smtpAddress; }

std::optional<StartFailure> Server::Open() {
  if (auto failure = impl_->accounts.Primary().api.Open()) return failure;
  if (auto failure = impl_->accounts.Open()) return failure;
  impl_->accounts.Primary().api.Start();
#ifndef _WIN32
  if (impl_->smtp) impl_->smtp->Start();
#endif
  return std::nullopt;
}

bool Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      impl_->served = true;
      return true;
    }
  }
  bool ok = impl_->http.listen_after_bind();
  impl_->served = true;
  return ok;
}

void Server::Stop() {
  // Waiting requests get their answer first; halting then ends every connection's waits and
  // writes, so their answers must be on their way before it.
  for (Account* account : impl_->accounts.Close()) account->api.EndWaits();
#ifndef _WIN32
  if (impl_->smtp) impl_->smtp->Stop();  // its sessions answer 421
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  impl_->halting = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopSignal.notify_all();
  // A stop that comes before the listening loop has started would be lost: httplib ignores it
  // then. Wait for the loop (Serve sees `stopping` if it has not called it yet).
  while (!impl_->served && !impl_->http.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!impl_->served) impl_->http.stop();
}

void Server::Close() { impl_->accounts.Stop(); }

}  // namespace kestro::sandbox
