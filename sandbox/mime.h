// What a message an SMTP client sent becomes: the body of a POST /emails, read from its MIME
// structure by GMime (headers, encoded words, charsets, parts), never by hand. Linux only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

namespace kestro::sandbox {

struct MessageFromSmtp {
  // The members of a POST /emails body: from, to, cc, bcc, replyTo, subject, html, text and
  // attachments; each attachment may carry "content_id" and "inline" beside the API's members,
  // which the API's own check does not take (SendSmtpEmail sets them aside).
  json body;
  std::string problem;  // why the message cannot be read; body is null then
};

// `raw` is the message as DATA carried it (CRLF line ends, dots unstuffed). The recipients of the
// envelope decide who gets it: the To and Cc headers name them as the message shows them, and an
// envelope recipient neither names is a Bcc. A message with no From header is from the envelope's
// sender.
MessageFromSmtp ReadMessage(std::string_view raw, const std::string& envelopeSender,
                            const std::vector<std::string>& envelopeRecipients);

// The message's header section, lines unfolded, as it came (for the inbox).
std::string HeaderSection(std::string_view raw);

}  // namespace kestro::sandbox
