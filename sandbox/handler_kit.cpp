/*
 * Builds the replies, ids and list pages that the handlers share. Errors pass through ErrorBody,
 * which fixes their members, and Fail turns that text back into JSON for a Reply. Lists are paged
 * by reading the query into a Paging and cutting a range out of items that the caller has already
 * put newest first. The functions keep no state between calls; CurrentExceptionText and
 * ReportInternalError depend on running inside a catch block.
 */
#include "handler_kit.h"

#include <algorithm>
#include <cstdio>

#include "ascii.h"
#include "crypto.h"

namespace kestro::sandbox {

std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Requests name members in camelCase, answers in snake_case, as the platform does.
std::string Snake(std::string_view name) {
  // Each capital gets its own underscore: "replyTo" gives "reply_to", but "domainID" would give
  // "domain_i_d".
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += LowerASCII(c);
    } else {
      out += c;
    }
  }
  return out;
}

std::string NewId() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    // char may be signed, so the shift can bring in sign bits; the mask keeps the index between 0
    // and 15.
    id += hex[(b[i] >> 4) & 0xf];
    id += hex[b[i] & 0xf];
  }
  return id;
}

// A secret in a form that survives copy and paste: letters and digits only.
std::string NewSecret(size_t length) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string secret;
  // The bytes are read as unsigned char, since a negative remainder would index before the
  // alphabet.
  for (unsigned char c : RandomBytes(length)) secret += alphabet[c % 62];
  return secret;
}

Reply Fail(int status, const std::string& name, const std::string& message) {
  // Parsing cannot fail on stray bytes in the message, because Dump has already replaced them.
  return {status, json::parse(ErrorBody(status, name, message))};
}
Reply NotFound(const std::string& what) { return Fail(404, "not_found", what + " not found"); }
Reply Invalid(const std::string& message) { return Fail(422, "validation_error", message); }

Reply WrongStatus(const std::string& what, const std::string& action, const json& status) {
  // Any action other than "sent" is taken to need a scheduled item.
  const char* needed = action == "sent" ? "draft" : "scheduled";
  return Invalid(std::string("Only a ") + needed + " " + what + " can be " + action + "; this one is " +
                 (status.is_string() ? status.get<std::string>() : status.dump()) + ".");
}

// Cursor pagination over items given newest first.

std::variant<Paging, Reply> ReadPaging(const ApiRequest& request) {
  const auto& q = request.query;
  Paging p;
  if (auto it = q.find("limit"); it != q.end()) {
    const std::string& text = it->second;
    // Fewer than ten digits keeps std::stoul within range; the largest value it can meet is
    // 999999999.
    bool digits = !text.empty() && text.size() < 10 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(text) == 0)
      return Invalid("The `limit` parameter must be a whole number between 1 and 100.");
    p.limit = std::min<size_t>(std::stoul(text), 100);  // larger pages are cut, not refused
  }
  auto after = q.find("after");
  auto before = q.find("before");
  if (after != q.end() && before != q.end())
    return Invalid("The `after` and `before` parameters cannot be used together.");
  if (after != q.end()) p.cursor = after->second;
  if (before != q.end()) {
    p.cursor = before->second;
    p.before = true;
  }
  return p;
}

namespace {

// A page of a list of `count` items, the i-th of which is `at(i)`; `position` finds an item by
// its id for the cursors.
template <typename At, typename Position>
Reply PageOf(size_t count, At at, Position position, const ApiRequest& request) {
  // Both cursors exclude the item they name. With 50 items and a limit of 20, after item 9 gives
  // items 10 to 29, and before item 30 gives items 10 to 29 as well.
  auto page = ReadPaging(request);
  if (Reply* refused = std::get_if<Reply>(&page)) return *refused;
  const Paging& p = std::get<Paging>(page);
  const size_t limit = p.limit;
  size_t begin = 0, end = count;
  bool hasMore;
  if (p.cursor) {
    auto i = position(*p.cursor);
    if (!i) return Invalid("The cursor `" + *p.cursor + "` does not name an item of this list.");
    if (!p.before) {
      begin = *i + 1;
      end = std::min(count, begin + limit);
      hasMore = end < count;
    } else {
      // A page before the cursor ends right next to it, and has_more then tells of newer items in
      // front of the page.
      end = *i;
      begin = end > limit ? end - limit : 0;
      hasMore = begin > 0;
    }
  } else {
    end = std::min(count, limit);
    hasMore = end < count;
  }
  json data = json::array();
  for (size_t i = begin; i < end; ++i) data.push_back(at(i));
  return {200, {{"object", "list"}, {"has_more", hasMore}, {"data", std::move(data)}}};
}

}  // namespace

Reply Page(const std::vector<json>& items, const ApiRequest& request) {
  return PageOf(
      items.size(), [&](size_t i) -> const json& { return items[i]; },
      [&](const std::string& id) -> std::optional<size_t> {
        // Each item must be an object with an id: the library does not check for a missing key
        // when a const value is indexed.
        for (size_t i = 0; i < items.size(); ++i)
          if (items[i]["id"] == id) return i;
        return std::nullopt;
      },
      request);
}

std::vector<json> NewestFirst(const std::vector<json>& items) { return {items.rbegin(), items.rend()}; }

std::string ErrorBody(int status, const std::string& name, const std::string& message) {
  return Dump({{"statusCode", status}, {"name", name}, {"message", message}});
}

std::string CurrentExceptionText() {
  // Rethrows the exception being handled to learn its type. With none in flight, throw would end
  // the process.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

void ReportInternalError(const std::string& context) {
  const std::string what = CurrentExceptionText();
  // Standard error may be a terminal: the text may quote what a client sent.
  std::string line = "kestro-sandbox: internal error in " + context + ": " + what;
  if (line.size() > 500) line = line.substr(0, 500) + "...";
  // Control characters, line breaks and escape sequences included, become "?", so one report stays
  // one line.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace kestro::sandbox
