// The pipeline's accounts: which account a request acts on. An `Account` is one `Api` with its
// journal and faults: the default one always, and with --accounts per-key one more for each
// bearer key, made when the key first comes and bound to the keys its POST /api-keys made; a
// /_sandbox/ route may name one by the `account` query parameter. With a data folder each has
// accounts/<id>.db, and accounts/accounts.json lists them with masked keys and the made keys'
// SHA-256.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "server.h"
#include "server_faults.h"
#include "server_journal.h"

namespace kestro::sandbox {

struct ServerCall;

// What one account holds: its platform (state, storage, timer thread, deliveries) and the journal
// and faults of the requests made with its key. The journal and faults are guarded by the
// server's `mu`.
struct Account {
  std::string id;   // "default", or the first 16 hex digits of its key's SHA-256
  std::string key;  // masked as the journal masks it; empty for the default account
  Api api;
  Journal journal;
  Faults faults;

  Account(std::string i, std::string k, ApiOptions options)
      : id(std::move(i)), key(std::move(k)), api(std::move(options)) {}
};

// Why no account could be had for a key: the answer's status, name and message.
struct AccountRefusal {
  int status = 0;
  std::string name, message;
};

// Every account, made under one mutex. Its mutex is taken before the server's `mu`, never while
// holding it. Accounts are made while it is held, so that clients arriving at once with a new key
// make one account, and are never removed before the server is destroyed: a pointer to one stays
// good.
class Accounts {
 public:
  explicit Accounts(const Config& config);

  Account& Primary() { return *primary_; }
  // The address clients reach the sandbox at, for every account's download links.
  void SetBaseUrl(const std::string& url);
  // Brings back the accounts the data folder's index lists, each with its timers and deliveries
  // running; why not when the index or an account's database cannot be used, with none running.
  // New accounts may be made from now on.
  std::optional<StartFailure> Open();
  // No account is made from now on; returns every account there is.
  std::vector<Account*> Close();
  // Stops every account's timers and deliveries and writes their states a last time.
  void Stop();

  // The account a request acts on. A /_sandbox/ route may name one by the `account` query
  // parameter (the inbox's page sends no key), which is then taken out of the query; otherwise
  // the bearer key names it, made when the key is new; without a key, the default account.
  // nullptr with the answer made when there is none.
  Account* Of(const httplib::Request& req, bool control, std::map<std::string, std::string>& params,
              httplib::Response& res);
  // The account of a key, made when the key is new (or the default account with one account for
  // all); nullptr and why not when no account can be made for it now.
  Account* ForKey(const std::string& key, AccountRefusal& refused);
  // The token of the key POST /api-keys made in this account, from the answer: the key belongs to
  // the account that made it, also after a restart with the same data folder.
  void BindKey(Account& account, const std::string& answer);

  // GET /_sandbox/accounts: each with its key masked as the journal masks it, for the inbox's
  // chooser.
  json List();

 private:
  bool PerKey() const { return config_.perKeyAccounts && config_.apiKey.empty(); }
  // With mu_ held: an account of its own state, opened (from its database when the data folder
  // holds one), listed in the data folder's index and running; nullptr and why not, with nothing
  // of it left running, when a step fails.
  Account* Make(const std::string& id, const std::string& maskedKey, std::string& failure);
  std::string IndexPath() const;
  // With mu_ held: writes the index of accounts and keys, replacing the file at once; the fault,
  // or empty. Keys are kept only as their SHA-256 and masked.
  std::string SaveIndex();

  const Config& config_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Account>> accounts_;  // by id
  std::map<std::string, std::string> keyAccounts_;  // SHA-256 of a key POST /api-keys made -> account id
  Account* primary_ = nullptr;                      // the default account
  std::string baseUrl_;
  bool open_ = false;  // after Open and before Close: new accounts may be made
};

// GET /_sandbox/accounts.
void ListAccounts(ServerCall& call);

}  // namespace kestro::sandbox
