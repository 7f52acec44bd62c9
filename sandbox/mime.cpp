#include "mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "ascii.h"
#include "base64.h"

namespace kestro::sandbox {

namespace {

template <typename T>
struct Unref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

struct Freed {
  void operator()(char* text) const { g_free(text); }
};
using GString_ = std::unique_ptr<char, Freed>;

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// What the parser met that loses part of the message: the first one is the refusal's reason.
struct Issues {
  std::string first;
};

void OnWarning(gint64 offset, GMimeParserWarning code, const gchar* item, gpointer data) {
  auto* issues = static_cast<Issues*>(data);
  if (!issues->first.empty()) return;
  std::string what;
  switch (code) {
    case GMIME_WARN_MALFORMED_MULTIPART:
      what = "a multipart part holds no parts: its boundary never appears";
      break;
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
      what = "a multipart part has no boundary parameter";
      break;
    case GMIME_CRIT_NESTING_OVERFLOW:
      what = "the parts are nested too deeply";
      break;
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
      what = "a part has neither headers nor content";
      break;
    case GMIME_CRIT_INVALID_HEADER_NAME:
      what = "a header has an invalid name";
      break;
    case GMIME_CRIT_CONFLICTING_HEADER:
      what = "a header that may appear once appears with different values";
      break;
    case GMIME_CRIT_CONFLICTING_PARAMETER:
      what = "a header parameter appears with different values";
      break;
    default:
      return;  // the rest GMime reads past without losing content
  }
  (void)item;
  issues->first = what + " (at octet " + std::to_string(offset) + ")";
}

// GMime hands back UTF-8; what a broken charset left over is replaced, never passed on.
std::string ValidUtf8(const char* text, gssize size = -1) {
  if (!text) return "";
  GString_ valid(g_utf8_make_valid(text, size));
  return valid.get();
}

// Line breaks and angle brackets would break the "Name <address>" form the API reads.
std::string CleanName(const char* name) {
  std::string out;
  for (char c : ValidUtf8(name))
    if (c != '<' && c != '>' && c != '"' && c != '\r' && c != '\n') out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

struct Mailbox {
  std::string address, shown;  // shown: "Name <address>" or the address
};

void Mailboxes(InternetAddressList* list, std::vector<Mailbox>& out) {
  if (!list) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      Mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
      continue;
    }
    std::string address = ValidUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    if (address.empty()) continue;
    std::string name = CleanName(internet_address_get_name(a));
    out.push_back({address, name.empty() ? address : name + " <" + address + ">"});
  }
}

// Texts keep the line ends an application gives the API: LF, not the wire's CRLF.
std::string LfLineEnds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// The decoded bytes of a leaf part; text turned to UTF-8 from its charset.
std::string PartContent(GMimePart* part, bool text) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return "";
  Owned<GMimeStream> memory(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, memory.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  std::string decoded(reinterpret_cast<const char*>(bytes->data), bytes->len);
  if (!text) return decoded;
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0) {
    GString_ converted(g_convert(decoded.data(), static_cast<gssize>(decoded.size()), "UTF-8",
                                 g_mime_charset_iconv_name(charset), nullptr, nullptr, nullptr));
    if (converted) return ValidUtf8(converted.get());
  }
  if (!g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr)) {
    // No charset, or one that does not convert: the parser's fallback charsets decide.
    GString_ guessed(g_mime_utils_decode_8bit(nullptr, decoded.data(), decoded.size()));
    if (guessed) return ValidUtf8(guessed.get());
  }
  return ValidUtf8(decoded.data(), static_cast<gssize>(decoded.size()));
}

struct Walk {
  std::optional<std::string> html, text;
  json attachments = json::array();
  int parts = 0;
  std::string problem;  // what makes the message unreadable

  void Visit(GMimeObject* object) {
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      // GMime keeps what it could not split as the multipart's preface: the content would be lost.
      if (g_mime_multipart_get_count(multipart) == 0 && problem.empty())
        problem = "a multipart part holds no parts: its boundary never appears";
      for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
        Visit(g_mime_multipart_get_part(multipart, i));
      return;
    }
    ++parts;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    GString_ mimeType(g_mime_content_type_get_mime_type(type));
    const char* disposition = g_mime_object_get_disposition(object);
    const char* contentId = g_mime_object_get_content_id(object);
    if (GMIME_IS_MESSAGE_PART(object)) {
      // A forwarded message stays whole, as the attachment it was sent as.
      Owned<GMimeStream> memory(g_mime_stream_mem_new());
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, memory.get());
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
      Attach(std::string(reinterpret_cast<const char*>(bytes->data), bytes->len), "message.eml",
             mimeType.get(), nullptr, disposition);
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    const char* filename = g_mime_part_get_filename(part);
    const bool attached = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
    const bool plain = g_mime_content_type_is_type(type, "text", "plain");
    const bool isHtml = g_mime_content_type_is_type(type, "text", "html");
    // The first text and HTML that are not files are the message's own; anything else is attached.
    if (!attached && !filename && plain && !text) {
      text = LfLineEnds(PartContent(part, true));
      return;
    }
    if (!attached && !filename && isHtml && !html) {
      html = LfLineEnds(PartContent(part, true));
      return;
    }
    std::string name = filename ? ValidUtf8(filename) : "part-" + std::to_string(parts);
    Attach(PartContent(part, false), name, mimeType.get(), contentId, disposition);
  }

  void Attach(const std::string& bytes, const std::string& filename, const char* mimeType,
              const char* contentId, const char* disposition) {
    json attachment = {{"filename", filename},
                       {"content", EncodeBase64(bytes)},
                       {"content_type", ToLowerASCII(mimeType ? mimeType : "application/octet-stream")}};
    if (contentId && *contentId) attachment["content_id"] = ValidUtf8(contentId);
    attachment["inline"] =
        (contentId && *contentId && !(disposition && g_ascii_strcasecmp(disposition, "attachment") == 0)) ||
        (disposition && g_ascii_strcasecmp(disposition, "inline") == 0);
    attachments.push_back(std::move(attachment));
  }
};

}  // namespace

std::string HeaderSection(std::string_view raw) {
  size_t end = raw.find("\r\n\r\n");
  if (raw.starts_with("\r\n")) return "";
  return std::string(raw.substr(0, end == std::string_view::npos ? raw.size() : end + 2));
}

MessageFromSmtp ReadMessage(std::string_view raw, const std::string& envelopeSender,
                            const std::vector<std::string>& envelopeRecipients) {
  InitOnce();
  // A NUL cannot be in a header (RFC 5322); GMime would cut the value there and hide the rest.
  if (HeaderSection(raw).find('\0') != std::string::npos)
    return {json(), "the header section holds a NUL octet"};
  if (HeaderSection(raw).empty()) return {json(), "the message has no header section"};

  Issues issues;
  std::unique_ptr<GMimeParserOptions, decltype(&g_mime_parser_options_free)> options(
      g_mime_parser_options_new(), g_mime_parser_options_free);
  g_mime_parser_options_set_rfc2047_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_warning_callback(options.get(), OnWarning, &issues);
  // Unencoded 8-bit headers: UTF-8 when they are, else the charset Western mail most often is.
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options.get(), fallback);

  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
  if (!message) return {json(), "the message cannot be read as MIME"};
  if (!issues.first.empty()) return {json(), issues.first};

  std::vector<Mailbox> from, to, cc, replyTo;
  Mailboxes(g_mime_message_get_from(message.get()), from);
  Mailboxes(g_mime_message_get_to(message.get()), to);
  Mailboxes(g_mime_message_get_cc(message.get()), cc);
  Mailboxes(g_mime_message_get_reply_to(message.get()), replyTo);

  // Who gets it is the envelope's business: a header address it does not list gets nothing.
  std::set<std::string> envelope;
  for (const std::string& r : envelopeRecipients) envelope.insert(ToLowerASCII(r));
  std::set<std::string> named;
  json toList = json::array(), ccList = json::array(), bccList = json::array();
  auto keep = [&](const std::vector<Mailbox>& list, json& into) {
    for (const Mailbox& m : list)
      if (envelope.count(ToLowerASCII(m.address)) && named.insert(ToLowerASCII(m.address)).second)
        into.push_back(m.shown);
  };
  keep(to, toList);
  keep(cc, ccList);
  for (const std::string& r : envelopeRecipients)
    if (named.insert(ToLowerASCII(r)).second) bccList.push_back(r);
  // Everyone blind (a To of "undisclosed-recipients:;"): the API needs a `to`, so they are it.
  if (toList.empty()) std::swap(toList, bccList);

  json body = {{"from", from.empty() ? envelopeSender : from.front().shown},
               {"to", std::move(toList)},
               {"subject", ValidUtf8(g_mime_message_get_subject(message.get()))}};
  if (!ccList.empty()) body["cc"] = std::move(ccList);
  if (!bccList.empty()) body["bcc"] = std::move(bccList);
  if (!replyTo.empty()) {
    json list = json::array();
    for (const Mailbox& m : replyTo) list.push_back(m.shown);
    body["replyTo"] = std::move(list);
  }

  Walk walk;
  if (GMimeObject* top = g_mime_message_get_mime_part(message.get())) walk.Visit(top);
  if (!issues.first.empty()) return {json(), issues.first};
  if (!walk.problem.empty()) return {json(), walk.problem};
  if (walk.html) body["html"] = *walk.html;
  if (walk.text) body["text"] = *walk.text;
  if (!walk.html && !walk.text) body["text"] = "";
  if (!walk.attachments.empty()) body["attachments"] = std::move(walk.attachments);
  return {std::move(body), ""};
}

}  // namespace kestro::sandbox
