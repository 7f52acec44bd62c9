// The text part an e-mail gets when it was sent with HTML only, as a mail client would show it to
// a reader without HTML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::sandbox {

// Readable text of an HTML document: block elements end lines (paragraphs, headings and lists
// with a blank line around them), entities decoded, script, style and head dropped, white space
// collapsed, and each link kept as "text (url)". Never fails: what is not well-formed is read
// as far as it goes.
std::string TextFromHtml(std::string_view html);

// Appends the code point as UTF-8; U+FFFD for one that is not a character (NUL, a surrogate).
void AppendUtf8(std::string& out, std::uint32_t cp);

}  // namespace kestro::sandbox
