/*
 * Turns the query parameters of a wait into a checked query and finds the earliest e-mail, event
 * or webhook delivery attempt that meets it. ParseWait gives either a WaitQuery or the Reply that
 * refuses it, and FindMatch runs that query once over the store or the deliveries in memory,
 * giving nothing when no record fits. Change numbers order the records: NoteEmail and NoteAttempt
 * write them into the State, and `after` leaves out those up to a given number. An e-mail that
 * matches is shown with the links and codes that DigOut reads from its bodies.
 */
#include "wait.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "ascii.h"
#include "events.h"
#include "html_text.h"
#include "records.h"

namespace kestro::sandbox {

namespace {

// Which parameters each kind of wait takes; a parameter of another kind contradicts it.
constexpr std::string_view kCommon[] = {"after", "timeout"};
constexpr std::string_view kEmailParams[] = {"box", "to", "from", "subject", "tag"};
constexpr std::string_view kEventParams[] = {"event", "email_id", "to", "from", "subject", "tag"};
constexpr std::string_view kDeliveryParams[] = {"delivery", "webhook_id", "event", "email_id"};

template <size_t N>
bool Has(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// "Ada <ada@example.com>" -> "ada@example.com".
std::string Bare(const json& address) {
  // ParseWait and Fits both bring addresses to this form, so they can be compared with plain
  // equality. Anything but a string gives "", which equals no address asked for.
  if (!address.is_string()) return "";
  std::string text = address;
  size_t open = text.rfind('<');
  if (open != std::string::npos) text = text.substr(open + 1, text.find('>', open) - open - 1);
  size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
  return first == std::string::npos ? "" : ToLowerASCII(text.substr(first, last - first + 1));
}

// Takes digits only, so a sign, a space or a decimal point gives nullopt. Any 19-digit number fits
// in 64 bits, so stoull cannot overflow and throw; longer texts are turned down before it runs.
std::optional<std::uint64_t> Number(const std::string& text, std::uint64_t max) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::uint64_t n = std::stoull(text);
  if (n > max) return std::nullopt;
  return n;
}

// An attempt with change 0 matches a wait without `after`, and comes before every numbered one,
// but any `after`, even 0, leaves it out.
std::uint64_t AppearedAt(const State& st, const std::string& key) {
  auto it = st.appeared.find(key);
  return it == st.appeared.end() ? 0 : it->second;  // kept from before a restart: change 0
}

// The second attempt of delivery d1 has the key "attempt/d1/2". FindMatch counts attempts from 1,
// so NoteAttempt must be given numbers counted the same way or its entries are not found.
std::string AttemptKey(const std::string& deliveryId, size_t number) {
  return "attempt/" + deliveryId + "/" + std::to_string(number);
}

// The filters by address, subject and tag, on an e-mail or an event's data.
bool Fits(const WaitQuery& q, const json& record) {
  // One matching recipient is enough, and the whole address must be equal. A record may hold a
  // list or a single address, which is wrapped in a list so that one loop serves both.
  if (!q.to.empty()) {
    const json to = record.value("to", json::array());
    bool found = false;
    for (const json& address : to.is_array() ? to : json::array({to})) found = found || Bare(address) == q.to;
    if (!found) return false;
  }
  if (!q.from.empty() && Bare(record.value("from", json())) != q.from) return false;
  // A part of the subject is enough, but upper and lower case must agree here, although the
  // needles given to the store are lower-cased.
  if (!q.subject.empty()) {
    const json subject = record.value("subject", json());
    if (!subject.is_string() || subject.get_ref<const std::string&>().find(q.subject) == std::string::npos)
      return false;
  }
  // Name and value must match within the same tag; a name from one tag and a value from another do
  // not count. A tag without a value reads as null, which differs even from an empty value asked
  // for.
  if (q.tag) {
    const json tags = record.value("tags", json::array());
    if (!tags.is_array()) return false;
    bool found = false;
    for (const json& tag : tags)
      found = found || (tag.is_object() && tag.value("name", json()) == q.tag->first &&
                        tag.value("value", json()) == q.tag->second);
    if (!found) return false;
  }
  return true;
}

std::string Text(const json& record, const char* member) {
  auto it = record.find(member);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- Reading an e-mail's bodies ----

// The common character references; a no-break space counts as a space, so that it parts codes.
std::string DecodeEntities(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    size_t semi = text.find(';', i);
    // A reference is looked for only when its ";" is at most ten characters on, so a lone "&" in
    // prose stays as it is and does not swallow the words up to some later semicolon.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    std::string_view name = text.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      // Seven digits at most keep the sum within 32 bits, even in hex. An empty number such as
      // "&#x;" is not decoded either.
      bool ok = !digits.empty() && digits.size() <= 7;
      for (char c : digits) {
        int d = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) ok = false;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(std::max(d, 0));
      }
      if (ok) {
        if (cp == 0xA0) cp = ' ';
        AppendUtf8(out, cp);
        done = true;
      }
    } else {
      for (const auto& [entity, value] : kNamed)
        if (name == entity) {
          out += value;
          done = true;
        }
    }
    // A decoded reference is skipped through its ";". Otherwise only the "&" is written and the
    // rest is read as plain text, so "&copy;" comes out unchanged. Decoded output is not read
    // again: "&amp;lt;" gives "&lt;", not "<".
    if (done)
      i = semi;
    else
      out += '&';
  }
  return out;
}

// Walks HTML as a browser would read it loosely: the href of every tag, in order, and the text,
// with every tag, comment, script and style taken for a space.
void ReadHtml(std::string_view html, std::vector<std::string>& hrefs, std::string& text) {
  // Names and end marks are sought in the lower-cased copy and values cut from the original, with
  // the same offsets, so lowering must not change the length.
  const std::string lower = ToLowerASCII(html);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  size_t i = 0, n = html.size();
  while (i < n) {
    size_t open = html.find('<', i);
    // Entities are decoded only after the text has been cut at a real "<", so an escaped "&lt;"
    // cannot open a tag.
    text += DecodeEntities(html.substr(i, open == std::string_view::npos ? n - i : open - i));
    if (open == std::string_view::npos) break;
    i = open;
    // A comment that is not closed takes the rest of the document with it.
    if (lower.compare(i, 4, "<!--") == 0) {
      size_t end = lower.find("-->", i + 4);
      i = end == std::string::npos ? n : end + 3;
      text += ' ';
      continue;
    }
    size_t j = i + 1;
    if (j < n && (html[j] == '!' || html[j] == '?')) {  // a doctype or processing instruction
      size_t end = html.find('>', j);
      i = end == std::string_view::npos ? n : end + 1;
      text += ' ';
      continue;
    }
    bool closing = j < n && html[j] == '/';
    if (closing) ++j;
    size_t nameStart = j;
    while (j < n && (std::isalnum(static_cast<unsigned char>(html[j])) || html[j] == '-' || html[j] == ':'))
      ++j;
    if (j == nameStart) {  // "<" that opens no tag is text
      text += '<';
      i = open + 1;
      continue;
    }
    const std::string name = lower.substr(nameStart, j - nameStart);
    std::vector<std::string> found;  // kept only when the tag ends: a browser drops one cut short
    while (j < n && html[j] != '>') {
      if (space(html[j]) || html[j] == '/') {
        ++j;
        continue;
      }
      size_t attrStart = j;
      while (j < n && !space(html[j]) && html[j] != '=' && html[j] != '>' && html[j] != '/') ++j;
      std::string attr = lower.substr(attrStart, j - attrStart);
      while (j < n && space(html[j])) ++j;
      // An attribute without a value ends here. A stray "=" gives an empty name and goes on to
      // have its value read and dropped, so each round moves j forward and the loop ends.
      if (j >= n || html[j] != '=') continue;
      ++j;
      while (j < n && space(html[j])) ++j;
      std::string_view value;
      // A quoted value may hold ">" without ending the tag. If the closing quote is missing, the
      // value runs to the end, j becomes n, and the links of this tag are dropped below.
      if (j < n && (html[j] == '"' || html[j] == '\'')) {
        size_t close = html.find(html[j], j + 1);
        if (close == std::string_view::npos) close = n;
        value = html.substr(j + 1, close - j - 1);
        j = std::min(n, close + 1);
      } else {
        // Slashes are part of an unquoted value, unlike between attributes, so href=/a/b is read
        // whole.
        size_t start = j;
        while (j < n && !space(html[j]) && html[j] != '>') ++j;
        value = html.substr(start, j - start);
      }
      if (!closing && attr == "href") {
        std::string href = DecodeEntities(value);
        size_t first = href.find_first_not_of(" \t\r\n"), last = href.find_last_not_of(" \t\r\n");
        if (first != std::string::npos) found.push_back(href.substr(first, last - first + 1));
      }
    }
    if (j < n) hrefs.insert(hrefs.end(), found.begin(), found.end());
    i = std::min(n, j + 1);
    // The space keeps neighbouring cells apart: "<td>1234</td><td>5678</td>" gives two codes, not
    // the single code 12345678.
    text += ' ';
    // Script and style bodies are jumped over, so a "<" or a number in them is read neither as a
    // tag nor as a code. i stops at the closing tag, which the next round reads like any other.
    if (!closing && (name == "script" || name == "style")) {
      size_t end = lower.find("</" + name, i);
      i = end == std::string::npos ? n : end;
    }
  }
}

// Every http(s) URL of a text, without the punctuation that ends the sentence around it.
void FindUrls(std::string_view text, std::vector<std::string>& urls) {
  const std::string lower = ToLowerASCII(text);
  size_t at = 0;
  while (true) {
    size_t http = lower.find("http://", at), https = lower.find("https://", at);
    // npos is the largest size_t, so min picks the earlier of the two schemes and gives npos only
    // when neither is found.
    size_t start = std::min(http, https);
    if (start == std::string::npos) return;
    size_t end = start;
    while (end < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[end]);
      if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\'' || c == '`') break;
      ++end;
    }
    std::string url(text.substr(start, end - start));
    while (!url.empty()) {
      char last = url.back();
      auto count = [&](char c) { return std::count(url.begin(), url.end(), c); };
      if (std::string_view(".,;:!?").find(last) != std::string_view::npos ||
          (last == ')' && count('(') < count(')')) || (last == ']' && count('[') < count(']')))
        url.pop_back();
      else
        break;
    }
    if (url.size() > lower.substr(start, 8).find("//") + 2) urls.push_back(url);
    // The search goes on after the untrimmed end, so a URL inside another one's query string is
    // not listed by itself.
    at = end > start ? end : start + 1;
  }
}

bool Alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A code is a whole run of letters and digits that has 4 to 8 characters, all digits. "AB1234"
// therefore gives nothing, "123-456" gives nothing as both halves are too short, and "2024-1234"
// gives two codes.
void FindCodes(std::string_view text, std::vector<std::string>& codes) {
  size_t i = 0;
  while (i < text.size()) {
    if (!Alnum(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && Alnum(text[i])) ++i;
    std::string_view run = text.substr(start, i - start);
    if (run.size() >= 4 && run.size() <= 8 && run.find_first_not_of("0123456789") == std::string_view::npos)
      codes.emplace_back(run);
  }
}

// Drops repeats but keeps the order in which items were first seen, which returning the sorted set
// would lose.
std::vector<std::string> Unique(std::vector<std::string> items) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& item : items)
    if (seen.insert(item).second) out.push_back(std::move(item));
  return out;
}

// Works on a copy, so links and codes are part of the answer only; members already bearing those
// names are replaced in it.
json EmailAnswer(const json& email) {
  json shown = email;
  Digest digest = DigOut(Text(email, "html"), Text(email, "text"));
  shown["links"] = digest.links;
  shown["codes"] = digest.codes;
  return shown;
}

Reply Refuse(const std::string& message) { return Invalid(message); }

}  // namespace

// The number is one past the counter at the time of the call, so a call made after the counter has
// moved records a later change. emplace keeps an existing entry: the first number noted for an id
// stands.
void NoteEmail(State& st, const std::string& emailId) { st.noted.emplace(emailId, st.changes + 1); }
void NoteAttempt(State& st, const std::string& deliveryId, size_t number) {
  st.appeared.emplace(AttemptKey(deliveryId, number), st.changes + 1);
}

// Links come from both bodies, the hrefs first and then the URLs of the plain text; a URL merely
// shown in the HTML text is not taken. Codes come from the plain text, and from the HTML only when
// the plain text is empty.
Digest DigOut(std::string_view html, std::string_view text) {
  Digest digest;
  std::string htmlText;
  ReadHtml(html, digest.links, htmlText);
  FindUrls(text, digest.links);
  FindCodes(text.empty() ? std::string_view(htmlText) : text, digest.codes);
  digest.links = Unique(std::move(digest.links));
  digest.codes = Unique(std::move(digest.codes));
  return digest;
}

std::variant<WaitQuery, Reply> ParseWait(const std::map<std::string, std::string>& query) {
  WaitQuery q;
  auto given = [&](const char* name) { return query.count(name) > 0; };
  // The kind is settled before any parameter is checked, because the checks depend on it.
  // `delivery` is tested first since `event` is also a filter on deliveries: with both given, the
  // wait is for a delivery.
  if (given("delivery"))
    q.kind = WaitQuery::kDelivery;
  else if (given("event"))
    q.kind = WaitQuery::kEvent;
  for (const auto& [name, value] : query) {
    if (Has(kCommon, name)) continue;
    bool known = Has(kEmailParams, name) || Has(kEventParams, name) || Has(kDeliveryParams, name);
    if (!known)
      return Refuse("Unknown parameter `" + name +
                    "`; a wait takes box, to, from, subject, tag (an e-mail), event, email_id (an "
                    "event), delivery, webhook_id (a webhook delivery), after and timeout.");
    const char* kind = q.kind == WaitQuery::kDelivery ? "delivery"
                       : q.kind == WaitQuery::kEvent  ? "event"
                                                      : "";
    bool fits = q.kind == WaitQuery::kDelivery ? Has(kDeliveryParams, name)
                : q.kind == WaitQuery::kEvent  ? Has(kEventParams, name)
                                               : Has(kEmailParams, name);
    // In a wait for an e-mail only email_id and webhook_id can get here, as `event` or `delivery`
    // would have changed the kind. The message then names the parameter that is lacking, and
    // otherwise the one that conflicts.
    if (!fits)
      return Refuse(*kind ? "The `" + name + "` parameter cannot be combined with `" + kind + "`."
                          : "The `" + name + "` parameter needs `" +
                                (name == "webhook_id" ? "delivery" : "event") + "`.");
  }
  auto value = [&](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  if (given("box")) {
    if (value("box") != "sent" && value("box") != "received")
      return Refuse("The `box` parameter must be sent or received.");
    q.received = value("box") == "received";
  }
  // An empty address has no "@" and is refused too, so an empty q.to or q.from can only mean that
  // no such filter was given.
  for (const char* name : {"to", "from"})
    if (given(name) && Bare(value(name)).find('@') == std::string::npos)
      return Refuse("The `" + std::string(name) + "` parameter must be an e-mail address.");
  q.to = given("to") ? Bare(value("to")) : "";
  q.from = given("from") ? Bare(value("from")) : "";
  q.subject = value("subject");
  if (given("tag")) {
    std::string tag = value("tag");
    // The first colon parts name from value, so "order:a:b" is the name "order" with the value
    // "a:b". The value may be empty, the name may not.
    size_t colon = tag.find(':');
    if (colon == std::string::npos || colon == 0) return Refuse("The `tag` parameter must read name:value.");
    // Relies on `box` having been read above.
    if (q.received)
      return Refuse(
          "The `tag` parameter cannot be combined with box=received: received e-mails have no tags.");
    q.tag = {tag.substr(0, colon), tag.substr(colon + 1)};
  }
  if (given("event")) {
    q.event = value("event");
    if (!Has(kEmailEventTypes, q.event))  // a name outside them would wait for nothing
      return Refuse("Unknown event `" + q.event +
                    "`; expected email.sent, email.delivered, email.delivery_delayed, email.bounced, "
                    "email.complained, email.opened, email.clicked, email.failed, email.suppressed, "
                    "email.canceled or email.received.");
  }
  // FindMatch takes an empty id as no filter, so an empty parameter would match records of any id
  // instead of none.
  for (const char* name : {"email_id", "webhook_id"})
    if (given(name) && value(name).empty())
      return Refuse("The `" + std::string(name) + "` parameter is empty.");
  q.emailId = value("email_id");
  q.webhookId = value("webhook_id");
  if (given("delivery")) {
    q.outcome = value("delivery");
    if (q.outcome != "succeeded" && q.outcome != "failed" && q.outcome != "any")
      return Refuse("The `delivery` parameter must be succeeded, failed or any.");
  }
  if (given("after")) {
    q.after = Number(value("after"), UINT64_MAX);
    if (!q.after) return Refuse("The `after` parameter must be a change number (a whole number, 0 or more).");
  }
  if (given("timeout")) {
    auto seconds = Number(value("timeout"), 60);
    if (!seconds || *seconds == 0)
      return Refuse("The `timeout` parameter must be a whole number of seconds from 1 to 60.");
    q.timeout = std::chrono::seconds(*seconds);
  }
  return q;
}

// Gives the matching record with the lowest change number above q.after, or nullopt if there is
// none at present.
std::optional<json> FindMatch(State& st, const WaitQuery& q) {
  std::optional<json> best;
  std::uint64_t bestChange = 0;
  // Keeps a candidate only if it is newer than `after` and older than the best so far. `make` is
  // called after both tests, so the bodies of an e-mail are not read for a candidate that is
  // turned down.
  auto consider = [&](std::uint64_t change, const char* member, auto make) {
    if (q.after && change <= *q.after) return;
    if (best && change >= bestChange) return;
    bestChange = change;
    best = json{{"object", "wait"}, {"change", change}, {member, make()}};
  };
  // The store finds the candidates in the order they appeared, the ones whose text holds the
  // addresses and subject asked for; Fits decides.
  std::vector<std::string> needles;
  // The tag is not among the needles, so it is left wholly to Fits.
  for (const std::string* text : {&q.to, &q.from, &q.subject})
    if (!text->empty()) needles.push_back(ToLowerASCII(*text));
  if (q.kind == WaitQuery::kEmail) {
    // The search reads st.db, so Flush is called first, for the same collection that is then
    // searched.
    Flush(st, q.received ? "received-emails" : "emails");
    st.db->EachAppeared(q.received ? "received-emails" : "emails", q.after, st.loadedAt, needles,
                        [&](const StoredRecord& row) {
                          json email = json::parse(row.body);
                          // Returning true asks for the next row and false ends the search: rows
                          // come in order of appearance, so the first that fits is the earliest.
                          if (!Fits(q, email)) return true;
                          consider(row.appeared, "email", [&] { return EmailAnswer(email); });
                          return false;
                        });
  } else if (q.kind == WaitQuery::kEvent) {
    st.db->EachEvent(q.event, q.emailId, q.after, st.loadedAt, needles, [&](const StoredEvent& row) {
      json event = json::parse(row.body);
      // The filters look at the event's `data`, not at the event itself. Without `data` an empty
      // object stands in, which fits only when no filter is set.
      if (!Fits(q, event.value("data", json::object()))) return true;
      consider(row.appeared, "event", [&] { return event; });
      return false;
    });
  } else {
    // Deliveries are not taken to be in order of change, so every attempt of each one that passes
    // the filters is looked at and the lowest number kept.
    for (const json& delivery : st.deliveries) {
      if (!q.webhookId.empty() && delivery.value("webhook_id", json()) != q.webhookId) continue;
      if (!q.event.empty() && delivery.value("event", json()) != q.event) continue;
      if (!q.emailId.empty() && delivery.value("email_id", json()) != q.emailId) continue;
      const json attempts = delivery.value("attempts", json::array());
      if (!attempts.is_array()) continue;
      for (size_t i = 0; i < attempts.size(); ++i) {
        const json code = attempts[i].is_object() ? attempts[i].value("status_code", json()) : json();
        // Only an integer status from 200 to 299 is a success. An attempt without a status code,
        // such as one that got no response, counts as failed; "any" takes both.
        bool ok = code.is_number_integer() && code.get<int>() >= 200 && code.get<int>() < 300;
        if ((q.outcome == "succeeded" && !ok) || (q.outcome == "failed" && ok)) continue;
        std::uint64_t change = AppearedAt(st, AttemptKey(Text(delivery, "id"), i + 1));
        // The same two tests as in `consider`, repeated because this answer also carries the
        // attempt. On equal numbers the first one found stays: of several attempts at change 0,
        // the first in st.deliveries wins.
        if (q.after && change <= *q.after) continue;
        if (best && change >= bestChange) continue;
        bestChange = change;
        json shown = delivery;
        best = json{{"object", "wait"}, {"change", change}, {"delivery", shown}, {"attempt", attempts[i]}};
      }
    }
  }
  return best;
}

}  // namespace kestro::sandbox
