/*
 * Finds or makes the account that an HTTP request or an SMTP session works in. With an account per
 * key, a bearer key goes through ForKey, which looks up its hash and calls Make for one it has not
 * met; Open brings listed accounts back through the same Make. The maps, the base URL and open_
 * are shared by the worker threads under mu_. Make hands over the base URL stored at that moment,
 * so SetBaseUrl belongs before Open.
 */
#include "server_accounts.h"

#include "config/config.h"
#include "crypto.h"
#include "json_input.h"
#include "platform/platform.h"
#include "server_control.h"

namespace kestro::sandbox {

namespace {

// Each account runs a timer thread and four delivery workers: a stray key costs five threads, so
// the number of accounts is bounded.
constexpr size_t kMaxAccounts = 64;
constexpr const char* kDefaultAccount = "default";
// The data folder's subfolder of the accounts' databases, and its index: which accounts exist,
// each with its key masked, and which keys POST /api-keys made in which account (by SHA-256).
constexpr const char* kAccountsFolder = "accounts";
constexpr const char* kAccountsIndex = "accounts.json";
// The size limit Open gives when it reads the index: 16 << 20 is 16,777,216 bytes, 16 MiB.
constexpr std::uint64_t kAccountsIndexLimit = std::uint64_t{16} << 20;

// An id from the index becomes a file name in Make (id + ".db"), so nothing but lowercase hex may
// pass: a "/" or ".." would lead out of the folder. "default" fails too, which keeps the index
// from listing the primary account.
bool IsAccountId(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Keeps a reference to the config, which must outlive this object. The primary account sits in the
// same map as the others; its id cannot clash with theirs, which are 16 hex digits.
Accounts::Accounts(const Config& config) : config_(config) {
  auto made = std::make_unique<Account>(kDefaultAccount, "", config_.api);
  if (!config_.apiKey.empty()) made->key = config::MaskKey(config_.apiKey);
  primary_ = made.get();
  accounts_.emplace(kDefaultAccount, std::move(made));
}

// Updates the accounts that exist and keeps the URL for those Make adds later.
void Accounts::SetBaseUrl(const std::string& url) {
  std::lock_guard lock(mu_);
  baseUrl_ = url;
  for (auto& [id, account] : accounts_) account->api.SetBaseUrl(url);
}

std::vector<Account*> Accounts::Close() {
  std::vector<Account*> all;
  std::lock_guard lock(mu_);
  open_ = false;  // no account is made from now on, so these are all there are
  for (auto& [id, account] : accounts_) all.push_back(account.get());
  return all;
}

void Accounts::Stop() {
  std::lock_guard lock(mu_);
  open_ = false;
  for (auto& [id, account] : accounts_) account->api.Stop();
}

json Accounts::List() {
  json data = json::array();
  std::lock_guard lock(mu_);
  // The map is sorted by id, so "0a..." would come before "default"; the primary is skipped here
  // and put in front afterwards.
  for (const auto& [id, listed] : accounts_)
    if (listed.get() != primary_) data.push_back({{"id", id}, {"key", listed->key}});
  json first = {{"id", primary_->id}, {"key", primary_->key.empty() ? json() : json(primary_->key)}};
  data.insert(data.begin(), std::move(first));
  return {{"object", "list"}, {"data", std::move(data)}};
}

Account* Accounts::Of(const httplib::Request& req, bool control, std::map<std::string, std::string>& params,
                      httplib::Response& res) {
  // A named account is only looked up, never made, and this works without an account per key as
  // well.
  if (control) {
    if (auto named = params.find("account"); named != params.end()) {
      // Copied, because the erase below destroys the string that `named` points to.
      const std::string id = named->second;
      params.erase(named);
      std::lock_guard lock(mu_);
      if (auto it = accounts_.find(id); it != accounts_.end()) return it->second.get();
      Answer(res, 404,
             ErrorBody(404, "not_found", "No account has this id; GET /_sandbox/accounts lists them."));
      return nullptr;
    }
  }
  if (!PerKey()) return primary_;
  const std::string authorization = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // A missing or keyless header is not refused here: a control route then acts on the default
  // account, and an API request gets its 401 later, from Authorized.
  if (!authorization.starts_with(scheme) || authorization.size() == scheme.size()) return primary_;
  AccountRefusal refused;
  Account* account = ForKey(authorization.substr(scheme.size()), refused);
  if (!account) Answer(res, refused.status, ErrorBody(refused.status, refused.name, refused.message));
  return account;
}

Account* Accounts::ForKey(const std::string& key, AccountRefusal& refused) {
  if (!PerKey() || key.empty()) return primary_;
  const std::string hash = Sha256Hex(key);
  std::lock_guard lock(mu_);
  auto bound = keyAccounts_.find(hash);
  // A key that an account made leads back to that account; any other key gets the first 16 of its
  // hash's 64 hex digits as its id. Without the first lookup, a made key would get an account of
  // its own.
  const std::string id = bound != keyAccounts_.end() ? bound->second : hash.substr(0, 16);
  // Comes before the open_ check, so that keys with an account still reach it after Close.
  if (auto it = accounts_.find(id); it != accounts_.end()) return it->second.get();
  if (!open_) {
    refused = {503, "sandbox_stopping", "The sandbox is stopping; nothing more will happen."};
    return nullptr;
  }
  // The map also holds the default account, hence > and not >=: at size 64 (63 keys) one more is
  // made, at 65 (64 keys) a new key is refused.
  if (accounts_.size() > kMaxAccounts) {
    refused = {429, "too_many_accounts",
               "Too many accounts (at most " + std::to_string(kMaxAccounts) +
                   " keys besides the default account); use fewer keys, or restart the sandbox" +
                   (config_.api.dataDir.empty()
                        ? std::string(".")
                        : ", which keeps them, after removing " +
                              platform::JoinPath(config_.api.dataDir, kAccountsFolder) + ".")};
    return nullptr;
  }
  std::string failure;
  Account* made = Make(id, config::MaskKey(key), failure);
  if (!made)
    refused = {503, "account_unavailable", "The sandbox could not make this key's account: " + failure};
  return made;
}

Account* Accounts::Make(const std::string& id, const std::string& maskedKey, std::string& failure) {
  ApiOptions options = config_.api;
  options.account = id;
  // Without a data folder the options stay as configured, apart from the account's id.
  if (!options.dataDir.empty()) {
    options.dataDir = platform::JoinPath(config_.api.dataDir, kAccountsFolder);
    options.database = id + ".db";
  }
  auto account = std::make_unique<Account>(id, maskedKey, std::move(options));
  account->api.SetBaseUrl(baseUrl_);
  if (std::optional<StartFailure> refused = account->api.Open()) {
    failure = refused->message;
    return nullptr;
  }
  Account* made = account.get();
  // Goes into the map before SaveIndex, which writes what the map holds; a failed write therefore
  // has to take it out again.
  accounts_.emplace(id, std::move(account));
  if (std::string fault = SaveIndex(); !fault.empty()) {
    accounts_.erase(id);  // its database stays, unlisted, and is taken up again by its key
    failure = fault;
    return nullptr;
  }
  // Started last, so that the failure returns above have no timers or deliveries to end.
  made->api.Start();
  return made;
}

void Accounts::BindKey(Account& account, const std::string& answer) {
  if (!PerKey()) return;
  // With exceptions off, text that is not JSON gives a discarded value, which the is_object test
  // below turns away.
  const json made = json::parse(answer, nullptr, false);
  if (!made.is_object() || !made.contains("token") || !made["token"].is_string()) return;
  const std::string hash = Sha256Hex(made["token"].get<std::string>());
  std::lock_guard lock(mu_);
  // emplace leaves an existing binding as it is, and the index is then not written again.
  auto [it, added] = keyAccounts_.emplace(hash, account.id);
  if (!added) return;
  if (std::string fault = SaveIndex(); !fault.empty())
    std::fprintf(stderr, "kestro-sandbox: %s: the new key reaches its account until the sandbox stops\n",
                 fault.c_str());
}

std::string Accounts::IndexPath() const {
  return platform::JoinPath(platform::JoinPath(config_.api.dataDir, kAccountsFolder), kAccountsIndex);
}

std::string Accounts::SaveIndex() {
  if (config_.api.dataDir.empty()) return "";
  json listed = json::object(), keys = json::object();
  for (const auto& [id, account] : accounts_)
    if (account.get() != primary_) listed[id] = {{"key", account->key}};
  for (const auto& [hash, id] : keyAccounts_) keys[hash] = id;
  const json index = {{"version", 1}, {"accounts", listed}, {"keys", keys}};
  const std::string folder = platform::JoinPath(config_.api.dataDir, kAccountsFolder);
  if (!platform::IsDirectory(folder))
    if (Status made = platform::MakeDirs(folder, 0700); !made)
      return "cannot write " + folder + ": " + made.message();
  // A masked key may hold bytes that are not UTF-8. The replace handler writes a substitute for
  // them, where a strict dump would throw.
  if (Status written = platform::WriteFileAtomic(
          IndexPath(), index.dump(1, ' ', false, json::error_handler_t::replace) + "\n", 0600);
      !written)
    return "cannot write " + IndexPath() + ": " + written.message();
  return "";
}

std::optional<StartFailure> Accounts::Open() {
  std::lock_guard lock(mu_);
  // Set ahead of the early return, so that new keys get accounts even when there is no data folder
  // to load from.
  open_ = true;
  if (!PerKey() || config_.api.dataDir.empty()) return std::nullopt;
  const std::string path = IndexPath();
  // Undoes a partial load: accounts already made are running, so each is stopped before it is
  // erased, and only the primary remains.
  auto refused = [&](const std::string& why) {
    for (auto& [id, account] : accounts_)
      if (account.get() != primary_) account->api.Stop();
    std::erase_if(accounts_, [&](const auto& entry) { return entry.second.get() != primary_; });
    keyAccounts_.clear();
    open_ = false;
    return StartFailure{"cannot load the accounts in " + path + ": " + why, 2};
  };
  if (Status own = platform::CheckPrivate(path, false); !own) {
    // No index means that no account was listed yet, which is a normal start; any other failure of
    // the check refuses it.
    if (own.kind() == ErrorKind::kNotFound) return std::nullopt;
    return refused(own.message());
  }
  Result<std::string> bytes = platform::ReadRegularFile(path, kAccountsIndexLimit);
  if (!bytes) return refused(bytes.status().message());
  ParsedJson parsed = ParseJson(*bytes);
  if (!parsed.ok()) return refused("not valid JSON: " + parsed.message);
  const json& index = parsed.value;
  // A missing version reads as null and so differs from 1. Each contains comes before its [],
  // because [] on a const json must not be given an absent key.
  if (!index.is_object() || index.value("version", json()) != 1 || !index.contains("accounts") ||
      !index["accounts"].is_object() || !index.contains("keys") || !index["keys"].is_object())
    return refused("not an index of accounts (version 1, accounts, keys)");
  for (const auto& [id, entry] : index["accounts"].items()) {
    if (!IsAccountId(id) || !entry.is_object() || !entry.contains("key") || !entry["key"].is_string())
      return refused("account " + id + " is not 16 hexadecimal digits with a masked key");
    std::string failure;
    if (!Make(id, entry["key"].get<std::string>(), failure)) return refused(failure);
  }
  // Runs after the accounts are made, because each key must name an id already in the map.
  for (const auto& [hash, id] : index["keys"].items()) {
    if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos ||
        !id.is_string() || !accounts_.count(id.get<std::string>()))
      return refused("key " + hash + " is not a SHA-256 naming a listed account");
    keyAccounts_[hash] = id.get<std::string>();
  }
  return std::nullopt;
}

void ListAccounts(ServerCall& call) {
  // A key is any bytes a client sent: its masked end may not be UTF-8.
  Answer(call.res, 200, Dump(call.accounts.List()));
}

}  // namespace kestro::sandbox
