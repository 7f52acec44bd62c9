// GET /_sandbox/wait: what a test waits for, what in the state matches it, and what a test would
// otherwise dig out of a matching e-mail by hand. The functions that take the State expect its
// mutex held; the waiting itself (the condition variable, the deadline, the cap) is Api's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state.h"

namespace kestro::sandbox {

// Each waiting request holds one of the server's workers: past this many the answer is 429.
inline constexpr int kMaxWaits = 64;

// Records that an e-mail or one attempt of a webhook delivery (its number) appears with the change
// being made (an event notes its own as it is added, records.h), so that a wait with
// `after=N` can tell whether it came after change N. Call it before the change's ++st.changes,
// under the same hold of the mutex. The first note of a thing stands.
void NoteEmail(State& st, const std::string& emailId);
void NoteAttempt(State& st, const std::string& deliveryId, size_t number);

struct WaitQuery {
  enum Kind { kEmail, kEvent, kDelivery } kind = kEmail;
  bool received = false;          // box=received
  std::string to, from, subject;  // to and from as bare lower-case addresses
  std::optional<std::pair<std::string, std::string>> tag;
  std::string event, emailId, webhookId;
  std::string outcome;                 // of a delivery attempt: succeeded, failed or any
  std::optional<std::uint64_t> after;  // only what appeared after this change
  std::chrono::seconds timeout{10};
};

// The query of a wait, or the answer refusing it (422, naming the parameter).
std::variant<WaitQuery, Reply> ParseWait(const std::map<std::string, std::string>& query);

// The answer to a wait that is over, {"object":"wait","change":N, "email"|"event"|"delivery":...},
// for the earliest thing that matches; nullopt while nothing does.
std::optional<json> FindMatch(State& st, const WaitQuery& query);

// What a test reads out of an e-mail: `links`, every href of its HTML then every http(s) URL of
// its text, in order and without repeats; `codes`, the standalone runs of 4 to 8 digits of its
// text (of the HTML's text when it has no text part), in order and without repeats.
struct Digest {
  std::vector<std::string> links, codes;
};
Digest DigOut(std::string_view html, std::string_view text);

}  // namespace kestro::sandbox
