/*
 * Turns the HTML of an e-mail into readable plain text in one pass, without building a tree.
 * TextFromHtml splits the input into text and tags: text goes through DecodeEntities into a
 * Writer, and tags become line breaks, list dashes or the address of a link. The Writer holds
 * spaces and breaks back until visible text follows, which is why the tag handling can ask for
 * breaks freely. Unfinished markup ends the text early instead of raising an error.
 */
#include "html_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "ascii.h"

namespace kestro::sandbox {

void AppendUtf8(std::string& out, std::uint32_t cp) {
  // Zero, surrogates and values past the Unicode range become the replacement character, so the
  // output stays valid UTF-8. Of the rest, 0xE9 takes two bytes (C3 A9) and 0x20AC three (E2 82
  // AC).
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The entity at `at` ("&amp;", "&#233;", "&#x2014;") decoded, and its length; none when it is
// not one this knows, and the "&" is then text.
std::pair<std::string, size_t> Entity(std::string_view html, size_t at) {
  size_t semi = html.find(';', at);
  // A semicolon further off belongs to the text, not to this "&". The limit leaves room for names
  // of up to nine characters.
  if (semi == std::string_view::npos || semi - at > 10) return {"", 0};
  std::string_view name = html.substr(at + 1, semi - at - 1);
  std::string out;
  if (name.size() > 1 && name[0] == '#') {
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return {"", 0};
    std::uint32_t cp = 0;
    for (char c : digits) {
      int v = c >= '0' && c <= '9'          ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      if (v < 0) return {"", 0};
      // Capping at 0x110000, one past the last code point, keeps the next multiplication within 32
      // bits. AppendUtf8 then writes the replacement character for it.
      cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v), 0x110000);
    }
    // A no-break space becomes a plain one, as in the table below, so the Writer can collapse it.
    AppendUtf8(out, cp == 0xA0 ? ' ' : cp);
    return {out, semi - at + 1};
  }
  static constexpr std::pair<std::string_view, std::uint32_t> kNamed[] = {
      {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
      {"nbsp", ' '},     {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
      {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
      {"rdquo", 0x201D}, {"euro", 0x20AC},  {"bull", 0x2022},  {"middot", 0xB7},
  };
  // Names are compared with their case, so "&AMP;" stays as written.
  for (auto [known, cp] : kNamed)
    if (name == known) {
      AppendUtf8(out, cp);
      return {out, semi - at + 1};
    }
  return {"", 0};
}

std::string DecodeEntities(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&')
      if (auto [decoded, length] = Entity(text, i); length) {
        out += decoded;
        // The loop adds the last step itself. Decoded text is not read again, so "&amp;lt;" gives
        // "&lt;" and not "<".
        i += length - 1;
        continue;
      }
    out += text[i];
  }
  return out;
}

// A tag's name, lower case, and whether it closes; `inside` is what lies between "<" and ">".
struct Tag {
  std::string name;
  bool closing = false;
  std::string_view inside;
};

Tag ReadTag(std::string_view inside) {
  Tag tag;
  tag.inside = inside;
  size_t i = 0;
  if (i < inside.size() && inside[i] == '/') {
    tag.closing = true;
    ++i;
  }
  size_t start = i;
  while (i < inside.size() && !Space(inside[i]) && inside[i] != '/' && inside[i] != '>') ++i;
  tag.name = ToLowerASCII(inside.substr(start, i - start));
  return tag;
}

// The value of an attribute of a tag, entities decoded; empty when it has none.
std::string Attribute(std::string_view inside, std::string_view name) {
  std::string lower = ToLowerASCII(inside);
  // A hit counts only after white space and before "=", so that data-href and hreflang are passed
  // over when href is wanted. The name must be given in lower case, as it is sought in the lowered
  // copy; the value is cut from the original and keeps its case.
  for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
    if (at == 0 || !Space(lower[at - 1])) continue;
    size_t i = at + name.size();
    while (i < inside.size() && Space(inside[i])) ++i;
    if (i >= inside.size() || inside[i] != '=') continue;
    ++i;
    while (i < inside.size() && Space(inside[i])) ++i;
    if (i >= inside.size()) return "";
    size_t end;
    if (inside[i] == '"' || inside[i] == '\'') {
      end = inside.find(inside[i], i + 1);
      ++i;
    } else {
      end = i;
      while (end < inside.size() && !Space(inside[end]) && inside[end] != '>') ++end;
    }
    return DecodeEntities(inside.substr(i, (end == std::string_view::npos ? inside.size() : end) - i));
  }
  return "";
}

// The end of the tag that starts at `at` ("<"), quotes respected: the position of its ">".
size_t TagEnd(std::string_view html, size_t at) {
  // A ">" inside quotes does not end the tag, as in a title of "a > b". Either kind of quote is
  // closed only by its own kind.
  char quote = 0;
  for (size_t i = at + 1; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Lines and spaces as the text grows: breaks and spaces wait until the next visible character, so
// that none is left at the start, the end, or doubled.
class Writer {
 public:
  void Text(std::string_view text) {
    for (char c : text) {
      if (Space(c)) {
        // A run of white space leaves one pending space, and none before the first visible
        // character.
        space_ = !out_.empty();
        continue;
      }
      // Pending breaks take the place of a pending space, so a new line does not start with one.
      if (!out_.empty() && breaks_) {
        out_.append(breaks_, '\n');
      } else if (space_ && !out_.empty() && out_.back() != '\n') {
        out_ += ' ';
      }
      breaks_ = 0;
      space_ = false;
      out_ += c;
    }
  }
  void Break(int lines) {
    // The larger request wins instead of the sum: the end of one paragraph and the start of the
    // next ask for 2 each and get 2, which is one blank line.
    breaks_ = std::max(breaks_, lines);
    space_ = false;
  }
  // Counts what is written, without pending spaces and breaks. A later Since from this point can
  // therefore begin with them.
  size_t size() const { return out_.size(); }
  // The view points into the growing text, so it must not be used after the next call of Text.
  std::string_view Since(size_t at) const { return std::string_view(out_).substr(at); }
  // Moves the text out and drops pending spaces and breaks. Call it last.
  std::string Done() { return std::move(out_); }

 private:
  std::string out_;
  int breaks_ = 0;
  bool space_ = false;
};

// The number of line feeds a tag asks for: 2 leaves a blank line, 1 starts a new line, and 0 means
// the tag runs on within its line.
int BreakOf(const std::string& name) {
  static constexpr std::string_view kParagraphs[] = {"p",  "h1",         "h2",      "h3",    "h4",  "h5",
                                                     "h6", "ul",         "ol",      "table", "pre", "hr",
                                                     "dl", "blockquote", "address", "figure"};
  static constexpr std::string_view kLines[] = {
      "br",      "div", "li",    "tr",   "dt",      "dd",   "header",   "footer", "section",
      "article", "nav", "aside", "main", "caption", "form", "fieldset", "title",  "center"};
  if (std::find(std::begin(kParagraphs), std::end(kParagraphs), name) != std::end(kParagraphs)) return 2;
  if (std::find(std::begin(kLines), std::end(kLines), name) != std::end(kLines)) return 1;
  return 0;
}

}  // namespace

std::string TextFromHtml(std::string_view html) {
  Writer w;
  std::string href;      // of the link being read
  size_t linkStart = 0;  // where its text began
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      size_t next = std::min(html.find('<', i), html.size());
      w.Text(DecodeEntities(html.substr(i, next - i)));
      i = next;
      continue;
    }
    // A "<" at the very end is given a space as its successor and so is written as text.
    const char after = i + 1 < html.size() ? html[i + 1] : ' ';
    if (!std::isalpha(static_cast<unsigned char>(after)) && after != '/' && after != '!' && after != '?') {
      w.Text("<");  // "a < b", written loosely, is text
      ++i;
      continue;
    }
    // Comments come before TagEnd, which would stop at a ">" inside one or take an apostrophe for
    // an opening quote.
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    size_t end = TagEnd(html, i);
    if (end == std::string_view::npos) break;  // an unfinished tag: nothing after it is text
    Tag tag = ReadTag(html.substr(i + 1, end - i - 1));
    i = end + 1;
    if (tag.name.empty() || tag.name[0] == '!' || tag.name[0] == '?') continue;
    if (!tag.closing && (tag.name == "script" || tag.name == "style" || tag.name == "head")) {
      // Their content is not text: skip to their end tag, whatever it holds.
      std::string lower = ToLowerASCII(html.substr(i));
      // The lowered copy starts at i, so close is an offset from there and i is added to return to
      // a position in html. Without an end tag the rest is dropped.
      size_t close = lower.find("</" + tag.name);
      if (close == std::string::npos) break;
      size_t after = html.find('>', i + close);
      i = after == std::string_view::npos ? html.size() : after + 1;
      continue;
    }
    if (tag.name == "a") {
      if (!tag.closing) {
        href = Attribute(tag.inside, "href");
        // A link without an address leaves href empty, and its end tag then adds nothing.
        linkStart = w.size();
      } else if (!href.empty()) {
        std::string_view text = w.Since(linkStart);
        while (!text.empty() && Space(text.front())) text.remove_prefix(1);
        // A link whose text is its address, or a page's own anchor, says nothing more with it.
        bool same = text == href || "mailto:" + std::string(text) == href;
        // A mail address that links to itself is covered by the mailto comparison. Otherwise the
        // address follows the text, as in "Docs (/docs)", or stands alone when the link has no
        // text, such as one around an image.
        if (!same && !href.starts_with("#") && !ToLowerASCII(href).starts_with("javascript:")) {
          if (text.empty())
            w.Text(href);
          else
            w.Text(" (" + href + ")");
        }
        href.clear();
      }
      continue;
    }
    if (tag.name == "li" && !tag.closing) {
      w.Break(1);
      // The space after the dash stays pending and is written with the item's first word, so an
      // empty item leaves no trailing space.
      w.Text("- ");
      continue;
    }
    // Start and end tags ask for the same breaks; the Writer merges those that meet.
    if (int lines = BreakOf(tag.name)) w.Break(lines);
  }
  return w.Done();
}

}  // namespace kestro::sandbox
