#include "server_journal.h"

#include <algorithm>
#include <mutex>

#include "ascii.h"
#include "config/config.h"
#include "server_control.h"

namespace kestro::sandbox {

namespace {

// httplib adds these to the request headers itself; the journal shows only what the client sent.
constexpr std::string_view kServerHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

// Anything on another origin can make a browser send requests here, answered or not: the journal
// keeps the newest requests, and of each body its start.
constexpr size_t kJournalEntries = 10'000;
constexpr size_t kJournalBodyBytes = 64 << 10;

// Names a header that carries a credential, whatever the client called it.
bool SecretHeader(const std::string& name) {
  const std::string lower = ToLowerASCII(name);
  return lower == "authorization" || lower.find("key") != std::string::npos ||
         lower.find("token") != std::string::npos;
}

// "Bearer ks_live_1234" -> "Bearer ***********1234"; any other value masked whole.
std::string MaskCredential(const std::string& value) {
  size_t space = value.find(' ');
  if (space == std::string::npos) return config::MaskKey(value);
  return value.substr(0, space + 1) + config::MaskKey(value.substr(space + 1));
}

// Replaces every copy of the secret in the text by its masked form.
std::string MaskIn(std::string text, const std::string& secret) {
  if (secret.size() < 4) return text;
  std::string masked = config::MaskKey(secret);
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + masked.size()))
    text.replace(at, secret.size(), masked);
  return text;
}

// The first `limit` bytes of a text that goes on past them, less a UTF-8 sequence they would end
// inside of.
std::string_view Cut(std::string_view text, size_t limit) {
  text = text.substr(0, limit);
  // The last sequence begins at one of the last four bytes; anything else is no UTF-8 and is cut
  // where it is.
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return length > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

}  // namespace

std::uint64_t Journal::Add(json entry) {
  entries.push_back(std::move(entry));
  if (entries.size() > kJournalEntries) entries.pop_front();
  return recorded++;
}

void Journal::NoteWarning(std::uint64_t entry, const std::string& warning) {
  const std::uint64_t first = recorded - entries.size();
  if (entry >= first) entries[entry - first]["warning"] = warning;
}

json JournalEntry(const httplib::Request& req, const std::string& body, const std::string& path,
                  const std::string& query, const std::string& apiKey) {
  json headers = json::object();
  std::vector<std::string> secrets;
  for (const auto& [name, value] : req.headers) {
    if (std::find(std::begin(kServerHeaders), std::end(kServerHeaders), name) != std::end(kServerHeaders))
      continue;
    std::string shown = value;
    if (SecretHeader(name)) {
      shown = MaskCredential(value);
      size_t space = value.find(' ');
      secrets.push_back(space == std::string::npos ? value : value.substr(space + 1));
    }
    auto& slot = headers[name];
    slot =
        slot.is_string() ? slot.get<std::string>() + ", " + shown : shown;  // a repeated header stays visible
  }
  if (!apiKey.empty()) secrets.push_back(apiKey);
  // Masked a little past the cut, so that a key across it is masked too.
  size_t longest = 0;
  for (const std::string& secret : secrets) longest = std::max(longest, secret.size());
  const bool cut = body.size() > kJournalBodyBytes;
  std::string maskedPath = path, maskedQuery = query,
              maskedBody = body.substr(0, kJournalBodyBytes + longest);
  for (const std::string& secret : secrets) {
    maskedPath = MaskIn(maskedPath, secret);
    maskedQuery = MaskIn(maskedQuery, secret);
    maskedBody = MaskIn(maskedBody, secret);
  }
  if (cut) maskedBody = std::string(Cut(maskedBody, kJournalBodyBytes));
  json entry = {{"method", req.method},
                {"path", maskedPath},
                {"query", maskedQuery},
                {"headers", headers},
                {"body", maskedBody}};
  if (cut) entry["body_truncated"] = true;
  return entry;
}

void ListRequests(ServerCall& call) {
  std::lock_guard lock(call.mu);
  Answer(call.res, 200,
         json(call.account.journal.entries).dump(-1, ' ', false, json::error_handler_t::replace));
}

void ForgetRequests(ServerCall& call) {
  std::lock_guard lock(call.mu);
  call.account.journal.entries.clear();
  call.res.status = 204;
}

}  // namespace kestro::sandbox
