// The pipeline's journal: every request that reaches an account is recorded, credentials masked,
// before any fault or the API answers it; GET /_sandbox/requests lists the newest.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "server_request.h"
#include "state.h"

namespace kestro::sandbox {

struct ServerCall;

// One account's; guarded by the server's `mu`, as its callers hold it.
struct Journal {
  std::deque<json> entries;  // the newest kJournalEntries requests
  // Requests ever recorded: the journal holds the last entries.size() of them, so that an entry
  // named by its number is found, or known to be gone, whatever was dropped or cleared since.
  std::uint64_t recorded = 0;

  // Keeps the entry, the oldest dropped past the limit; returns its number.
  std::uint64_t Add(json entry);
  // The journal shows what the sandbox ignored of a request beside the request itself.
  void NoteWarning(std::uint64_t entry, const std::string& warning);
};

// The journal may be read by anything on this machine: credentials are masked wherever they
// appear, as `configure --show` masks them, and so is `apiKey` (--api-key).
json JournalEntry(const httplib::Request& req, const std::string& body, const std::string& path,
                  const std::string& query, const std::string& apiKey);

// GET and DELETE /_sandbox/requests.
void ListRequests(ServerCall& call);
void ForgetRequests(ServerCall& call);

}  // namespace kestro::sandbox
