// The web inbox at /_sandbox/: the page and its files, the JSON routes it reads (the list of sent
// or received e-mails, one e-mail with its events and deliveries, the webhooks), each e-mail's HTML
// for the page's sandboxed frame, the stream of changes, and the refusal of cross-site changes.
//
// Everything an e-mail holds is the application's output and may be hostile: the page inserts it
// as text, and its HTML is only ever served under a policy that runs none of its scripts (only
// the inbox's own, which sizes the frame), submits no form and loads nothing from elsewhere.
#include "inbox.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "ascii.h"
#include "base64.h"
#include "clock.h"
#include "crypto.h"
#include "records.h"
#include "routes.h"
#include "ui_files.h"

namespace kestro::sandbox {

namespace {

// The page runs only its own script and style, is framed by nobody, and frames only its own
// routes (an e-mail's HTML).
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
// An e-mail's HTML: its own inline styles and embedded images, and of scripts only the inbox's
// sizing script (ui/frame-size.js), by its hash: no script of the e-mail's runs, neither a
// <script> nor a handler nor a javascript: URL. The `sandbox` directive gives the document an
// opaque origin even when the address is opened on its own, outside the frame.
constexpr std::string_view kMailPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'none'; base-uri 'none'; "
    "sandbox allow-scripts; script-src ";
constexpr std::string_view kMailPolicyWithImages =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data: http: https:; form-action 'none'; "
    "base-uri 'none'; sandbox allow-scripts; script-src ";

constexpr size_t kDefaultPage = 50;
constexpr size_t kMaxPage = 1000;
// A webhook's deliveries shown at once: the failed ones come first, so these are the ones that matter.
constexpr size_t kDeliveriesShown = 50;

using Headers = std::vector<std::pair<std::string, std::string>>;

// What every inbox answer carries: a page that changes every second must never come from a cache,
// and a browser must take each answer for the type it is given.
Headers Common() { return {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}; }

Reply Raw(ControlContext& context, int status, std::string bytes, std::string contentType, Headers headers) {
  context.raw = true;
  context.bytes = std::move(bytes);
  context.contentType = std::move(contentType);
  context.headers = std::move(headers);
  return {status, json()};
}

Reply Json(ControlContext& context, int status, json body) {
  context.headers = Common();
  return {status, std::move(body)};
}

std::string_view TypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

std::optional<Reply> PageFile(ControlContext& context, std::string_view name) {
  for (const UiFile& file : UiFiles()) {
    if (file.name != name) continue;
    Headers headers = Common();
    headers.emplace_back("Content-Security-Policy", kPagePolicy);
    headers.emplace_back("X-Frame-Options", "DENY");
    headers.emplace_back("Referrer-Policy", "no-referrer");
    return Raw(context, 200, std::string(file.bytes), std::string(TypeOf(name)), std::move(headers));
  }
  return std::nullopt;
}

// True when any address or the subject contains `needle` (lower case), ignoring ASCII case. It runs
// over every e-mail of the store at each keystroke in the filter, so it copies nothing.
bool Matches(const json& email, const std::string& needle) {
  if (needle.empty()) return true;
  auto has = [&](const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return LowerASCII(a) == b; }) != text.end();
  };
  for (const char* member : {"subject", "from", "to", "cc", "bcc"}) {
    auto it = email.find(member);
    if (it == email.end()) continue;
    if (has(*it)) return true;
    if (it->is_array() && std::any_of(it->begin(), it->end(), has)) return true;
  }
  return false;
}

json Summary(const json& email) {
  json row = json::object();
  for (const char* member : {"id", "from", "to", "subject", "created_at", "last_event", "tags"})
    row[member] = email.value(member, json());
  row["attachments"] = email.value("attachments", json::array()).size();
  return row;
}

std::optional<size_t> PageSize(const std::map<std::string, std::string>& query) {
  auto it = query.find("limit");
  if (it == query.end()) return kDefaultPage;
  const std::string& text = it->second;
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  size_t limit = std::stoul(text);
  if (limit == 0 || limit > kMaxPage) return std::nullopt;
  return limit;
}

// Newest first, filtered by `q`, one page after the cursor `after` (an e-mail id). `total` counts
// every match, so the page can say how many there are without fetching them.
Reply ListEmails(State& st, const ApiRequest& r, ControlContext& context) {
  std::string box = r.query.count("box") ? r.query.at("box") : "sent";
  if (box != "sent" && box != "received") return Invalid("The `box` parameter must be sent or received.");
  std::optional<size_t> limit = PageSize(r.query);
  if (!limit) return Invalid("The `limit` parameter must be a whole number between 1 and 1000.");
  const std::string needle = r.query.count("q") ? ToLowerASCII(r.query.at("q")) : "";
  const std::string after = r.query.count("after") ? r.query.at("after") : "";
  const std::string family = box == "sent" ? "emails" : "received-emails";
  // The filter is a query over the lower-case text kept beside each e-mail; a needle that
  // could run from one member into the next (a line break) is matched member by member.
  const bool byQuery = needle.find('\n') == std::string::npos;
  const size_t all = CountRecords(st, family);
  RecordRange range{.limit = *limit + 1, .needle = byQuery ? needle : ""};
  if (!after.empty()) {
    const json* cursor = Find(st, FamilyNamed(family), after);
    if (!cursor || !Matches(*cursor, needle))
      return Invalid("The cursor `" + after + "` names no e-mail of this list.");
    range.from = st.db->PosOf(family, (*cursor)["id"].get<std::string>());
  }
  json data = json::array();
  size_t total = all;
  bool more = false;
  if (byQuery) {
    if (!needle.empty()) total = st.db->CountRecords(family, needle);
    std::vector<json> page = RecordPage(st, family, range);
    more = page.size() > *limit;
    for (size_t i = 0; i < page.size() && i < *limit; ++i) data.push_back(Summary(page[i]));
  } else {
    total = 0;
    bool reached = !range.from;
    for (const json& email : NewestFirst(AllRecords(st, family))) {
      if (!Matches(email, needle)) continue;
      ++total;
      if (!reached)
        reached = email["id"] == after;
      else if (data.size() < *limit)
        data.push_back(Summary(email));
      else
        more = true;
    }
  }
  return Json(context, 200,
              {{"object", "list"},
               {"box", box},
               {"total", total},
               {"all", all},
               {"has_more", more},
               {"data", std::move(data)}});
}

// The e-mail and the family it was found in; nullptr when it is in neither.
std::pair<json*, std::string> FindEmail(State& st, const std::string& id) {
  for (const char* family : {"emails", "received-emails"})
    if (json* email = Find(st, FamilyNamed(family), id)) return {email, family};
  return {nullptr, ""};
}

json WithoutBody(json delivery) {
  delivery.erase("body");
  return delivery;
}

// A delivery as the webhooks tab lists it: with the subject and recipients of its e-mail, and
// when a retry is due, the time of its next attempt.
json Listed(State& st, const json& delivery) {
  json listed = WithoutBody(delivery);
  if (auto [email, family] = FindEmail(st, delivery.value("email_id", "")); email)
    listed["email"] = {{"subject", email->value("subject", json())}, {"to", email->value("to", json())}};
  auto due = delivery.find("next_due");
  if (delivery.value("status", "") == "retrying" && due != delivery.end() && due->is_number_integer())
    listed["next_attempt_at"] = IsoTime(due->get<std::int64_t>());
  return listed;
}

// The header fields of a message an SMTP client sent, unfolded, in their order: [[name, value]].
// Only the start of its blob is decoded: the headers come first, and the message may be 40 MB.
json MessageHeaders(State& st, const json& raw) {
  json fields = json::array();
  std::optional<std::string> blob = BlobOf(st, raw.value("id", ""));
  if (!blob) return fields;
  const size_t prefix = std::min<size_t>(blob->size(), 256 << 10) / 4 * 4;
  std::string text = DecodeBase64(std::string_view(*blob).substr(0, prefix)).value_or("");
  text = text.substr(0, text.find("\r\n\r\n"));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 2;
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back()[1] = fields.back()[1].get<std::string>() + line;
    } else if (size_t colon = line.find(':'); colon != std::string::npos) {
      size_t value = line.find_first_not_of(' ', colon + 1);
      fields.push_back({line.substr(0, colon), value == std::string::npos ? "" : line.substr(value)});
    }
  }
  return fields;
}

Reply OneEmail(State& st, const std::string& id, ControlContext& context) {
  auto [email, family] = FindEmail(st, id);
  if (!email) return NotFound("Email");
  json attachments = json::array();
  for (const json& a : email->value("attachments", json::array()))
    attachments.push_back({{"id", a.value("id", "")},
                           {"filename", a.value("filename", "")},
                           {"content_type", a.value("content_type", "")},
                           {"size", a.value("size", json())},
                           {"href", "/_sandbox/attachments/" + family + "/" + id + "/" + a.value("id", "")}});
  json deliveries = json::array();
  if (const std::vector<size_t>* mine = st.deliveryIndex.OfEmail(st.deliveries, id))
    for (size_t pos : *mine) deliveries.push_back(WithoutBody(st.deliveries[pos]));
  json answer = {{"object", "inbox_email"},
                 {"box", family == "emails" ? "sent" : "received"},
                 {"email", *email},
                 {"attachments", std::move(attachments)},
                 {"events", EventsOf(st, id)},
                 {"deliveries", std::move(deliveries)}};
  // A message that came over SMTP: the message itself to download, and its own headers.
  if (const auto raw = email->find("raw"); raw != email->end() && raw->is_object())
    answer["raw"] = {{"filename", raw->value("filename", "message.eml")},
                     {"size", raw->value("size", json())},
                     {"href", "/_sandbox/attachments/" + family + "/" + id + "/" + raw->value("id", "")},
                     {"headers", MessageHeaders(st, *raw)}};
  return Json(context, 200, std::move(answer));
}

std::string EscapeHtml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Some elements open a connection that no Content-Security-Policy governs, even in a sandboxed
// frame: resource hints (<link rel=preconnect>, dns-prefetch, prerender), nested frames, which
// the browser connects for before it checks the policy, and <meta http-equiv=refresh>, which
// navigates a frame that may run scripts. Enough for a sender to learn that the e-mail was
// opened. Mail clients act on none of them, so each becomes an unknown, inert element; so does
// <noscript>, whose content a client without scripts shows.
std::string Inert(std::string html) {
  static constexpr std::string_view kOpeners[] = {"link",   "iframe",      "frame", "object",  "embed",
                                                  "portal", "fencedframe", "meta",  "noscript"};
  auto delimiter = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
  };
  for (size_t at = 0; (at = html.find('<', at)) != std::string::npos; ++at) {
    for (std::string_view name : kOpeners) {
      size_t end = at + 1 + name.size();
      if (end < html.size() && ToLowerASCII(html.substr(at + 1, name.size())) == name &&
          delimiter(html[end])) {
        html.insert(at + 1, "x-");
        break;
      }
    }
  }
  return html;
}

// The HTML a client would render: the e-mail's own, its template's, or its text part as text.
std::string MailHtml(State& st, const json& email) {
  if (auto html = email.find("html"); html != email.end() && html->is_string()) return Inert(*html);
  if (auto tpl = email.find("template"); tpl != email.end() && tpl->is_object()) {
    const json id = tpl->value("id", json());
    json* found = id.is_string() ? Find(st, FamilyNamed("templates"), id.get<std::string>()) : nullptr;
    if (found && found->contains("html") && (*found)["html"].is_string()) return Inert((*found)["html"]);
  }
  std::string text = email.value("text", json()).is_string() ? email["text"].get<std::string>()
                                                             : "(This e-mail has no HTML part.)";
  return "<!DOCTYPE html><meta charset=\"utf-8\"><pre style=\"white-space:pre-wrap;font:14px monospace\">" +
         EscapeHtml(text) + "</pre>";
}

std::string_view SizingScript() {
  for (const UiFile& file : UiFiles())
    if (file.name == "frame-size.js") return file.bytes;
  return "";
}

// The sizing script goes first, so that no markup of the e-mail (an unclosed comment, a
// <plaintext>) can swallow it, but after a doctype, which must come first to keep the e-mail in
// the mode it was written for.
std::string WithSizingScript(std::string html) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  size_t at = html.starts_with(kBom) ? kBom.size() : 0;
  size_t start = html.find_first_not_of(" \t\r\n\f", at);
  if (start != std::string::npos && ToLowerASCII(html.substr(start, 9)) == "<!doctype") {
    size_t end = html.find('>', start);
    if (end != std::string::npos) at = end + 1;
  }
  html.insert(at, "<script>" + std::string(SizingScript()) + "</script>");
  return html;
}

Reply EmailHtml(State& st, const ApiRequest& r, const std::string& id, ControlContext& context) {
  auto [email, family] = FindEmail(st, id);
  if (!email) return Json(context, 404, NotFound("Email").body);
  bool images = r.query.count("images") && r.query.at("images") == "1";
  static const std::string kScriptHash = "'sha256-" + EncodeBase64(Sha256(SizingScript())) + "'";
  Headers headers = Common();
  headers.emplace_back("Content-Security-Policy",
                       std::string(images ? kMailPolicyWithImages : kMailPolicy) + kScriptHash);
  headers.emplace_back("Referrer-Policy", "no-referrer");
  return Raw(context, 200, WithSizingScript(MailHtml(st, *email)), "text/html; charset=utf-8",
             std::move(headers));
}

// Webhooks whose deliveries need a look first: those with failed deliveries, then those with
// some still retrying, and so on (a webhook ranks as its worst delivery), in the order they were
// made within each. One page after the cursor `after` (a webhook id), each webhook with how many
// deliveries it has by status and its first 50 (or `deliveries`), worst first and newest first
// within a status.
// Read from the deliveries' index: the time taken grows with what is shown, not with what is kept.
Reply ListWebhooks(State& st, const ApiRequest& r, ControlContext& context) {
  std::optional<size_t> limit = PageSize(r.query);
  if (!limit) return Invalid("The `limit` parameter must be a whole number between 1 and 1000.");
  const std::string after = r.query.count("after") ? r.query.at("after") : "";
  size_t shownEach = kDeliveriesShown;
  if (auto it = r.query.find("deliveries"); it != r.query.end()) {
    const std::string& text = it->second;
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) > kDeliveriesShown)
      return Invalid("The `deliveries` parameter must be a whole number between 0 and 50.");
    shownEach = std::stoul(text);
  }
  using ByRank = DeliveryIndex::ByRank;
  struct Row {
    const json* webhook;
    const ByRank* deliveries;
    size_t worst;
  };
  std::vector<Row> rows;
  const std::vector<json> webhooks = AllRecords(st, "webhooks");
  for (const json& w : webhooks) {
    auto id = w.find("id");
    if (id == w.end() || !id->is_string()) continue;
    const ByRank* mine = st.deliveryIndex.OfWebhook(st.deliveries, id->get<std::string>());
    size_t worst = DeliveryIndex::kRanks;
    for (size_t rank = 0; mine && rank < DeliveryIndex::kRanks && worst == DeliveryIndex::kRanks; ++rank)
      if (!(*mine)[rank].empty()) worst = rank;
    rows.push_back({&w, mine, worst});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.worst < b.worst; });
  auto from = rows.begin();
  if (!after.empty()) {
    from =
        std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return (*row.webhook)["id"] == after; });
    if (from == rows.end()) return Invalid("The cursor `" + after + "` names no webhook.");
    ++from;
  }
  json data = json::array();
  for (auto row = from; row != rows.end() && data.size() < *limit; ++row) {
    json counts = json::object();
    for (size_t rank = 0; rank < std::size(DeliveryIndex::kStatuses); ++rank)
      counts[DeliveryIndex::kStatuses[rank]] = row->deliveries ? (*row->deliveries)[rank].size() : 0;
    size_t total = 0;
    json shown = json::array();
    for (size_t rank = 0; row->deliveries && rank < DeliveryIndex::kRanks; ++rank) {
      const std::set<size_t>& at = (*row->deliveries)[rank];
      total += at.size();
      for (auto pos = at.rbegin(); pos != at.rend() && shown.size() < shownEach; ++pos)
        shown.push_back(Listed(st, st.deliveries[*pos]));
    }
    const json& w = *row->webhook;
    data.push_back({{"id", w["id"]},
                    {"endpoint", w.value("endpoint", json())},
                    {"events", w.value("events", json())},
                    {"status", w.value("status", json())},
                    {"created_at", w.value("created_at", json())},
                    {"counts", std::move(counts)},
                    {"total", total},
                    {"deliveries", std::move(shown)}});
  }
  const bool more = rows.end() - from > static_cast<std::ptrdiff_t>(data.size());
  return Json(context, 200,
              {{"object", "list"}, {"total", rows.size()}, {"has_more", more}, {"data", std::move(data)}});
}

// Media type of a Content-Type value, lower case: "Application/JSON; charset=utf-8" -> "application/json".
std::string MediaType(const std::string& value) {
  std::string type = ToLowerASCII(value.substr(0, value.find(';')));
  size_t first = type.find_first_not_of(" \t"), last = type.find_last_not_of(" \t");
  return first == std::string::npos ? "" : type.substr(first, last - first + 1);
}

constexpr std::string_view kStreamPath = "/_sandbox/events/stream";
// Open event streams; each holds one of the server's worker threads for as long as it is open.
constexpr int kMaxStreams = 4;
std::atomic<int> openStreams{0};
constexpr auto kStreamWait = std::chrono::milliseconds(250);  // how soon a stream notices a stop
// A reader that went away is found by the next write, which frees its place.
constexpr auto kKeepAlive = std::chrono::seconds(5);
// Changes closer together make one message: a reader that stops reading then fills its socket's
// buffer only after days, so a write never blocks a stop.
constexpr auto kMinGap = std::chrono::milliseconds(100);

// Takes a place for one more stream, within `cap` open ones.
bool TakePlace(int cap) {
  int open = openStreams.load();
  do {
    if (open >= cap) return false;
  } while (!openStreams.compare_exchange_weak(open, open + 1));
  return true;
}

}  // namespace

std::optional<Reply> RedirectToInbox(State&, const ApiRequest&, json*, ControlContext& context) {
  return Raw(context, 301, "", "text/plain", {{"Location", "/_sandbox/"}});
}

std::optional<Reply> InboxPage(State&, const ApiRequest&, json*, ControlContext& context) {
  return PageFile(context, "index.html");
}

std::optional<Reply> InboxFile(State&, const ApiRequest& r, json*, ControlContext& context) {
  return PageFile(context, r.segments[1]);
}

std::optional<Reply> InboxEmails(State& st, const ApiRequest& r, json*, ControlContext& context) {
  return ListEmails(st, r, context);
}

std::optional<Reply> InboxEmail(State& st, const ApiRequest& r, json*, ControlContext& context) {
  return OneEmail(st, r.segments[1], context);
}

std::optional<Reply> InboxEmailHtml(State& st, const ApiRequest& r, json*, ControlContext& context) {
  return EmailHtml(st, r, r.segments[1], context);
}

std::optional<Reply> InboxWebhooks(State& st, const ApiRequest& r, json*, ControlContext& context) {
  return ListWebhooks(st, r, context);
}

std::optional<std::string> RefuseCrossSite(const httplib::Request& req, bool tls) {
  // The stream of changes is read, not changed, but each reader holds one of its few places: a
  // page of another site (another port of this host included) could hold them all and leave the
  // inbox polling. Only the inbox's own page reads it from a browser.
  const std::string_view target = req.target;
  const bool stream = target.substr(0, target.find('?')) == kStreamPath;
  const bool reads = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  if (reads && !stream) return std::nullopt;
  const std::string origin = req.get_header_value("Origin");
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  // The Host header has passed the loopback check, so it names this sandbox as the browser sees it.
  const std::string own = (tls ? "https://" : "http://") + req.get_header_value("Host");
  if ((!origin.empty() && origin != own) || (origin.empty() && (site == "cross-site" || site == "same-site")))
    return ErrorBody(
        403, "cross_origin_refused",
        "Refused: this request comes from another site" +
            (origin.empty() ? std::string() : " (Origin " + origin + ")") +
            (reads ? ". Only the sandbox's own inbox page may read its stream of changes from a browser."
                   : ". Only the sandbox's own inbox page may change its state from a browser."));
  if (reads) return std::nullopt;
  if ((!origin.empty() || !site.empty()) &&
      MediaType(req.get_header_value("Content-Type")) != "application/json")
    return ErrorBody(403, "cross_origin_refused",
                     "Refused: a browser request that changes the sandbox must send Content-Type: "
                     "application/json.");
  return std::nullopt;
}

bool StreamChanges(const httplib::Request& req, const std::string& path, Api& api, httplib::Response& res) {
  if (path != kStreamPath || (req.method != "GET" && req.method != "HEAD")) return false;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  // Each open stream holds a worker thread: past the cap the API must still be answered, and the
  // page falls back to polling GET /_sandbox/state. The last place is kept for the inbox's own
  // page, which its browser marks (a same-origin EventSource carries Sec-Fetch-Site: same-origin
  // and no Origin; another origin was refused before this): readers without the mark (scripts,
  // older browsers, which send no such header from any page) cannot crowd it out.
  const bool ownPage = req.get_header_value("Sec-Fetch-Site") == "same-origin" || req.has_header("Origin");
  if (!TakePlace(ownPage ? kMaxStreams : kMaxStreams - 1)) {
    res.status = 503;
    res.set_content(ErrorBody(503, "too_many_streams",
                              "Too many open event streams (at most " + std::to_string(kMaxStreams) +
                                  "); poll GET /_sandbox/state and its changes counter instead."),
                    "application/json");
    return true;
  }
  struct Watch {
    std::optional<std::uint64_t> seen;
    std::chrono::steady_clock::time_point wrote = std::chrono::steady_clock::now();
    std::atomic<bool> released{false};
  };
  auto watch = std::make_shared<Watch>();
  res.set_chunked_content_provider(
      "text/event-stream",
      // httplib calls this again as long as it returns true and the server is not stopping: each
      // call waits a short while, so a stop or a SIGTERM is never held up by an open stream.
      [&api, watch](size_t, httplib::DataSink& sink) {
        std::string message;
        auto since = std::chrono::steady_clock::now() - watch->wrote;
        if (watch->seen && since < kMinGap) std::this_thread::sleep_for(kMinGap - since);
        if (!watch->seen) {
          watch->seen = api.WaitForChange(0, std::chrono::milliseconds(0));
          message = "retry: 1000\ndata: {\"changes\":" + std::to_string(*watch->seen) + "}\n\n";
        } else if (std::uint64_t now = api.WaitForChange(*watch->seen, kStreamWait); now != *watch->seen) {
          watch->seen = now;
          message = "data: {\"changes\":" + std::to_string(now) + "}\n\n";
        } else if (std::chrono::steady_clock::now() - watch->wrote >= kKeepAlive) {
          message = ": keep-alive\n\n";
        }
        if (message.empty()) return true;
        watch->wrote = std::chrono::steady_clock::now();
        return sink.write(message.data(), message.size());
      },
      [watch](bool) {
        if (!watch->released.exchange(true)) --openStreams;
      });
  return true;
}

}  // namespace kestro::sandbox
