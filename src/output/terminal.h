// Text from the server shown on a terminal: control characters in it could move the cursor,
// clear the screen, set the window title or plant links, and invisible ones could hide or reorder
// what is read. On a terminal, and only there, they are shown in an inert, visible form; pipes and
// files get the bytes unchanged. The same streams mask the key wherever the server's text goes.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace kestro::output {

// Appends `text` to `out` with every C0 control but line feed and tab, DEL and every C1 control
// (U+0080 to U+009F), and every zero-width or bidirectional control (U+200B-U+200F,
// U+202A-U+202E, U+2060-U+2064, U+2066-U+2069, U+FEFF) written as its JSON escape ("\u001b",
// "\u009b", "\u202e"), which is visible, inert,
// and keeps indented JSON valid with its values unchanged. A byte 0x80 to 0x9F that is not part
// of well-formed UTF-8 is written as "\x9b". Everything else is copied.
//
// Unless `final`, an unfinished UTF-8 sequence at the end is left unconsumed so that a character
// split across two writes is still recognised; returns the number of bytes consumed.
std::size_t AppendTerminalSafe(std::string& out, std::string_view text, bool final = true);

// Appends `text` with every occurrence of `secret` written as `shown` instead. Unless `final`, a
// tail that could be the start of the secret is left unconsumed; returns the bytes consumed.
std::size_t AppendMasked(std::string& out, std::string_view text, std::string_view secret,
                         std::string_view shown, bool final = true);

// A stream that writes to `target` through `filter`, which appends what it makes of the text and
// returns how many bytes it consumed: the rest waits for the next write, and goes with
// final = true when the stream does. Flushing it flushes the target.
class FilteredStream : public std::ostream {
 public:
  using Filter = std::function<std::size_t(std::string& out, std::string_view text, bool final)>;
  FilteredStream(std::ostream& target, Filter filter);
  ~FilteredStream() override;
  std::ostream& target() const { return target_; }

 private:
  class Buf;
  std::ostream& target_;
  std::unique_ptr<Buf> buf_;
};

// Through AppendTerminalSafe.
class TerminalSafeStream : public FilteredStream {
 public:
  explicit TerminalSafeStream(std::ostream& target);
};

// Through AppendMasked: the server's text may quote the key it was sent.
class MaskedStream : public FilteredStream {
 public:
  MaskedStream(std::ostream& target, std::string secret, std::string shown);
};

// The stream under a TerminalSafeStream, else the stream itself: for writers that must send
// their bytes unchanged (raw mode, the program's own progress line).
std::ostream& Unfiltered(std::ostream& s);

}  // namespace kestro::output
